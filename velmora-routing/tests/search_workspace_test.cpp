// One workspace serving many searches on graphs of every kind and size, and
// cancellation of searches and EV plans.

#include "velmora_routing/search_workspace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "../src/search_labels.hpp"
#include "ev_test_support.hpp"
#include "fixtures/road_lattice.hpp"
#include "test_graphs.hpp"
#include "vantrel/common/cancellation.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing {
namespace {

using vantrel::common::CancellationToken;
using Found = std::expected<RouteSearchResult, RouteFindError>;

constexpr std::size_t kBudget = 10'000'000;

MappedGraph lattice(std::uint32_t side, bool triples, std::uint64_t seed = 1) {
  vantrel::fixtures::RoadLatticeOptions options;
  options.rows = side;
  options.cols = side;
  options.seed = seed;
  options.secondary_every = 3;
  options.primary_every = 4;
  options.motorway_every = 15;
  options.link_every = 5;
  auto model = vantrel::fixtures::make_road_lattice(options);
  if (!triples) model.triples.clear();
  model.pairs.clear();
  return test::open_model(model);
}

void expect_same(const Found& a, const Found& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) {
    EXPECT_EQ(a.error(), b.error());
    return;
  }
  EXPECT_EQ(a->path, b->path);
  EXPECT_EQ(a->cost, b->cost);
  EXPECT_EQ(a->pops, b->pops);
}

// Labels and state tables left behind by a search on a larger graph, or by a
// search of another kind, must not leak into the next one: interleaved on one
// workspace, every search answers as on a fresh workspace.
TEST(SearchWorkspaceTest, InterleavedSearchesAnswerAsOnAFreshWorkspace) {
  const MappedGraph big = lattice(40, false);
  const MappedGraph small = lattice(12, false);
  const MappedGraph with_triples = lattice(20, true);
  ASSERT_FALSE(with_triples.restriction_triples().empty());
  const auto corridor = ev_test::corridor_of(small);
  const RoutingProfile fast = CarProfile::car_fast();
  const RoutingProfile ev = RoutingProfile::by_name_with_config("ev-default", {});

  std::mt19937_64 rng(11);
  SearchWorkspace shared;
  for (int q = 0; q < 30; ++q) {
    const RoutingProfile& p = q % 2 == 0 ? fast : ev;
    for (const MappedGraph* g : {&big, &small, &with_triples}) {
      std::uniform_int_distribution<std::uint32_t> node(0, g->node_count() - 1);
      const std::uint32_t s = node(rng);
      const std::uint32_t t = node(rng);
      SearchWorkspace fresh;
      expect_same(find_route_with_approach(*g, s, t, p, kBudget, std::nullopt, shared),
                  find_route_with_approach(*g, s, t, p, kBudget, std::nullopt, fresh));
    }
    std::uniform_int_distribution<std::uint32_t> node(0, corridor->node_count() - 1);
    const std::uint32_t s = node(rng);
    const std::uint32_t t = node(rng);
    SearchWorkspace fresh;
    expect_same(corridor->find_route(s, t, p, kBudget, shared), corridor->find_route(s, t, p, kBudget, fresh));
    if (s != t) {
      expect_same(corridor->find_leg(s, t, CorridorGraph::kNoPreviousNode, p, kBudget, shared),
                  corridor->find_leg(s, t, CorridorGraph::kNoPreviousNode, p, kBudget, fresh));
    }
  }
}

// A state search first releases a heap far larger than the labels of the last
// one; a heap that searches over a graph's numbered states needed stays with
// their labels, rather than be freed and grown again at every search.
TEST(SearchWorkspaceTest, StateHeapsStayAsLongAsTheirLabelsNeedThem) {
  using namespace search_detail;
  const struct {
    const char* name;
    std::uint32_t sparse_states;  // what the last search labelled in the sparse table
    std::uint32_t dense_states;   // the numbered states of the last dense search's graph
    bool turn_heap_kept;
    bool triple_heap_kept;
  } cases[] = {
      {"small sparse search", 100, 0, false, false},
      {"large sparse search", 200'000, 0, true, true},
      {"dense search on a large graph", 0, 1'000'000, false, true},
      {"dense search on a small graph", 0, 10'000, false, false},
  };
  for (const auto& c : cases) {
    Workspace w;
    for (std::uint32_t i = 0; i < c.sparse_states; ++i) w.states.insert({i, 0}, 0.0, 0.0, kNoIndex);
    if (c.dense_states > 0) w.dense_states.reset(c.dense_states);
    for (std::uint32_t i = 0; i < 300'000; ++i) {
      w.turn_heap.push({1.0, 0.0, i});
      w.triple_heap.push({1.0, 0.0, 0, i, i});
    }
    const std::size_t turn_bytes = w.turn_heap.capacity_bytes();
    const std::size_t triple_bytes = w.triple_heap.capacity_bytes();
    w.trim_state_heaps();
    EXPECT_EQ(w.turn_heap.capacity_bytes(), c.turn_heap_kept ? turn_bytes : 0) << c.name;
    EXPECT_EQ(w.triple_heap.capacity_bytes(), c.triple_heap_kept ? triple_bytes : 0) << c.name;
  }
}

// A raised token stops every search with a cancelled error that the service
// can tell from a failed search.
// A workspace keeps the answers of recent turn-aware searches for a search that
// asks again; a search on another graph, even one opened where a closed graph
// was, must not get them.
TEST(SearchWorkspaceTest, KeptAnswersServeOnlyTheirOwnGraph) {
  const RoutingProfile ev = RoutingProfile::by_name_with_config("ev-default", {});
  SearchWorkspace shared;
  std::optional<MappedGraph> first = lattice(20, true, 1);
  const Found before = find_route_with_approach(*first, 3, 350, ev, kBudget, std::nullopt, shared);
  expect_same(find_route_with_approach(*first, 3, 350, ev, kBudget, std::nullopt, shared), before);
  first.reset();
  for (const std::uint64_t seed : {2, 3}) {
    const MappedGraph other = lattice(20, true, seed);
    SearchWorkspace fresh;
    const Found expected = find_route_with_approach(other, 3, 350, ev, kBudget, std::nullopt, fresh);
    ASSERT_TRUE(expected && before);
    EXPECT_NE(expected->cost, before->cost);
    expect_same(find_route_with_approach(other, 3, 350, ev, kBudget, std::nullopt, shared), expected);
  }
}

TEST(SearchWorkspaceTest, ACancelledTokenStopsEverySearch) {
  const CancellationToken cancel = CancellationToken::make();
  cancel.cancel();
  const RoutingProfile p = CarProfile::car_fast();
  SearchWorkspace w;

  vantrel::fixtures::RoadLatticeOptions options;
  options.rows = options.cols = 10;
  auto pairs = vantrel::fixtures::make_road_lattice(options);
  pairs.pairs = {{0, 1}};
  const MappedGraph modes[] = {lattice(10, false), lattice(10, true), test::open_model(pairs)};
  for (const MappedGraph& g : modes) {
    const auto r = find_route_with_approach(g, 0, g.node_count() - 1, p, kBudget, std::nullopt, w, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RouteFindError::Kind::Cancelled);
    EXPECT_TRUE(vantrel::common::is_cancelled_error(r.error().to_error()));
    EXPECT_EQ(r.error().to_error().message(), "Route search cancelled");
    // The same search without the token still finds its route in the same workspace.
    EXPECT_TRUE(find_route_with_approach(g, 0, g.node_count() - 1, p, kBudget, std::nullopt, w));
  }
  const auto corridor = ev_test::corridor_of(modes[0]);
  EXPECT_TRUE(corridor->find_route(0, 99, p, kBudget, w, cancel).error().is_cancelled());
  EXPECT_TRUE(corridor->find_leg(0, 99, CorridorGraph::kNoPreviousNode, p, kBudget, w, cancel).error().is_cancelled());
  EXPECT_FALSE(vantrel::common::is_cancelled_error(RouteFindError::unreachable().to_error()));
}

TEST(SearchWorkspaceTest, ACancelledTokenStopsEvPlans) {
  const CancellationToken cancel = CancellationToken::make();
  cancel.cancel();
  const ev_test::LineGraph line(30);
  const MappedGraph g = line.open();
  const ev_test::Profiles profiles;
  const std::vector<ChargingStation> stations = {ev_test::station_on(line, 10, 1), ev_test::station_on(line, 20, 2)};
  const EvPlanParams params = ev_test::params(30.0, 6.0, 3.0, 25.0);
  SearchWorkspace w;

  const auto mapped = plan_ev_route(g, 0, 29, profiles.routing, profiles.ev(), params, stations, kBudget, w, cancel);
  ASSERT_FALSE(mapped);
  EXPECT_TRUE(mapped.error().is_cancelled());

  const EvReferencePath reference = ev_test::reference_along(g, ev_test::line_path(0, 29));
  const auto along = plan_ev_route_from_reference_path(g, reference, profiles.routing, profiles.ev(), params, stations,
                                                       kBudget, w, cancel);
  ASSERT_FALSE(along);
  EXPECT_TRUE(along.error().is_cancelled());
  const auto corridor = plan_ev_route_from_reference_path_corridor(ev_test::corridor_of(g), reference, profiles.routing,
                                                                   profiles.ev(), params, stations, kBudget, w, cancel);
  ASSERT_FALSE(corridor);
  EXPECT_TRUE(corridor.error().is_cancelled());

  // Not cancelled, the same plan goes through in the same workspace.
  EXPECT_TRUE(plan_ev_route(g, 0, 29, profiles.routing, profiles.ev(), params, stations, kBudget, w));
}

}  // namespace
}  // namespace velmora_routing
