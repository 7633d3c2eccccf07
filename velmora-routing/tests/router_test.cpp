// Route search: error texts, budgets, mode choice, turn rules, tolls, and
// optimality against a plain Dijkstra on random, generated and real networks.

#include "velmora_routing/router.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fixtures/reference_dijkstra.hpp"
#include "fixtures/road_lattice.hpp"
#include "test_graphs.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/profile.hpp"

namespace velmora_routing {
namespace {

using vantrel::common::log::Level;
using vantrel::common::log::ScopedCapture;
using vantrel::fixtures::EdgeSpec;
using vantrel::fixtures::GraphModel;
using vantrel::fixtures::NodeSpec;
using vantrel::fixtures::reference_dijkstra;
using Path = std::vector<std::uint32_t>;

constexpr std::size_t kBudget = 10'000'000;
constexpr double kStep = 0.001;  // about 111 m

RoutingProfile car_short() { return CarProfile::car_short(); }

// A small network built by hand. Edge indices follow the grouping by source.
struct Net {
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::array<std::int64_t, 3>> triples;

  static std::int64_t osm(std::uint32_t v) { return 500 + v; }

  std::uint32_t node(double lat, double lon) {
    nodes.push_back({static_cast<float>(lat), static_cast<float>(lon), osm(static_cast<std::uint32_t>(nodes.size()))});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  void edge(std::uint32_t a, std::uint32_t b, std::uint8_t flags = 0, std::uint8_t country = 0) {
    edges.push_back({.source = a, .target = b, .length_dm = test::length_dm_at_least(nodes[a], nodes[b]),
                     .highway_code = 11, .flags = flags, .country_code = country});
  }
  void both(std::uint32_t a, std::uint32_t b) {
    edge(a, b);
    edge(b, a);
  }
  std::vector<EdgeSpec> grouped() const {
    auto sorted = edges;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.source < y.source; });
    return sorted;
  }
  std::uint32_t edge_index(std::uint32_t a, std::uint32_t b) const {
    const auto sorted = grouped();
    for (std::uint32_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].source == a && sorted[i].target == b) return i;
    }
    throw std::logic_error("no such edge");
  }
  void ban_pair(std::uint32_t a, std::uint32_t b, std::uint32_t c) { pairs.emplace_back(edge_index(a, b), edge_index(b, c)); }
  void ban_triple(std::uint32_t a, std::uint32_t b, std::uint32_t c) { triples.push_back({osm(a), osm(b), osm(c)}); }

  MappedGraph open() const {
    GraphModel model;
    model.version = 5;
    model.nodes = nodes;
    model.edges = grouped();
    model.pairs = pairs;
    model.triples = triples;
    model.grid_min_lat = -0.05f;
    model.grid_min_lon = -0.05f;
    model.grid_rows = model.grid_cols = 10;
    model.main_component = std::vector<bool>(nodes.size(), true);
    return test::open_model(model);
  }
};

enum class Mode { A, B, C };
const char* name(Mode m) { return m == Mode::A ? "turn states" : m == Mode::B ? "bidirectional" : "OSM triples"; }

// Restrictions that pick a mode without touching the routes of a test: a ban of
// a move through `via` that no route uses (from `from`, back to `from`).
void pick_mode(Net& net, Mode mode, std::uint32_t from, std::uint32_t via) {
  if (mode == Mode::A) net.ban_pair(from, via, from);
  if (mode == Mode::C) net.ban_triple(from, via, from);
}

// The cheapest edge a → b under the profile, if any.
std::optional<float> edge_cost(const MappedGraph& g, const RoutingProfile& p, std::uint32_t a, std::uint32_t b) {
  std::optional<float> best;
  const EdgeRange r = g.out_edge_range(a);
  for (std::uint32_t e = r.first; e < r.end; ++e) {
    const GraphEdge edge = g.edge(e);
    if (edge.target != b) continue;
    const float c = p.compute_cost_inline(edge);
    if (c < kImpassableCost && (!best || c < *best)) best = c;
  }
  return best;
}

// The path's cost as the plain search prices it; none when an edge is missing.
std::optional<double> price(const MappedGraph& g, const RoutingProfile& p, const Path& path) {
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const auto c = edge_cost(g, p, path[i], path[i + 1]);
    if (!c) return std::nullopt;
    total += *c;
  }
  return total;
}

// The same with the U-turn costs of the OSM-triple search.
std::optional<double> price_with_uturns(const MappedGraph& g, const RoutingProfile& p, const Path& path,
                                        std::optional<std::int64_t> approach) {
  auto total = price(g, p, path);
  if (!total) return std::nullopt;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    std::optional<std::int64_t> previous = approach;
    if (i > 0) previous = g.node_osm_id(path[i - 1]);
    if (!previous) continue;
    if (auto e = g.incoming_edge_idx_from_source_osm(path[i], *previous)) *total += uturn_cost(g, *e, path[i], path[i + 1]);
  }
  return total;
}

bool has_triple(const Path& path, std::int64_t a, std::int64_t b, std::int64_t c, const MappedGraph& g) {
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (g.node_osm_id(path[i]) == a && g.node_osm_id(path[i + 1]) == b && g.node_osm_id(path[i + 2]) == c) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

TEST(RouterTest, ErrorTexts) {
  EXPECT_EQ(RouteFindError::unreachable().message(),
            "No drivable route found between these points on the loaded map (disconnected network or impassable "
            "roads).");
  EXPECT_EQ(RouteFindError::steps_exhausted(1000).message(),
            "Route search hit the step budget (1000). The trip may be too long for this limit\xE2\x80\x94try "
            "increasing MaxSteps or splitting into shorter legs.");
  EXPECT_TRUE(RouteFindError::steps_exhausted(12345678901).message().starts_with(
      "Route search hit the step budget (12345678901). "));
  EXPECT_EQ(RouteFindError::steps_exhausted(7).to_error().message(), RouteFindError::steps_exhausted(7).message());
}

// A line 0 – 1 – 2 driven both ways.
Net line(Mode mode) {
  Net net;
  for (int i = 0; i < 3; ++i) net.node(0, i * kStep);
  net.both(0, 1);
  net.both(1, 2);
  pick_mode(net, mode, 0, 1);
  return net;
}

TEST(RouterTest, BudgetTable) {
  struct Case {
    Mode mode;
    std::uint32_t end;
    std::size_t budget;
    bool found;  // else StepsExhausted(budget)
  };
  const Case cases[] = {
      {Mode::A, 0, 0, false},       {Mode::A, 2, 0, false},       {Mode::C, 0, 0, false},
      {Mode::C, 2, 0, false},       {Mode::B, 0, 0, true},        {Mode::B, 2, 0, false},
      {Mode::A, 0, 1'000'000, true}, {Mode::B, 0, 1'000'000, true}, {Mode::C, 0, 1'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << name(c.mode) << " end " << c.end << " budget " << c.budget);
    const MappedGraph g = line(c.mode).open();
    const auto r = find_route_with_approach(g, 0, c.end, car_short(), c.budget, std::nullopt);
    if (c.found) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->path, Path{0});
      EXPECT_EQ(r->cost, 0.0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), RouteFindError::steps_exhausted(c.budget));
    }
  }
}

TEST(RouterTest, NodesOutsideTheGraphAreRejected) {
  for (Mode mode : {Mode::A, Mode::B, Mode::C}) {
    const MappedGraph g = line(mode).open();
    const auto r = find_route_with_approach(g, 0, 3, car_short(), kBudget, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RouteFindError::Kind::NodeOutOfRange);
    EXPECT_EQ(r.error().message(), "Route search node 3 is outside the graph (3 nodes)");
    EXPECT_FALSE(find_route_with_approach(g, 0xFFFFFFFFu, 0, car_short(), kBudget, std::nullopt));
  }
}

// A 3 × 3 block grid, all streets both ways:
//   6 7 8
//   3 4 5
//   0 1 2
Net blocks() {
  Net net;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) net.node(r * kStep, c * kStep);
  }
  for (std::uint32_t r = 0; r < 3; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      const std::uint32_t v = r * 3 + c;
      if (c < 2) net.both(v, v + 1);
      if (r < 2) net.both(v, v + 3);
    }
  }
  return net;
}

TEST(RouterTest, RestrictionsPickTheSearch) {
  const RoutingProfile p = car_short();
  // Straight through 4 from 3 to 5 is banned by a pair, by a triple, by a
  // triple next to an unrelated pair, or not at all.
  struct Case {
    const char* what;
    bool pair, triple, other_pair;
  };
  const Case cases[] = {{"edge pair", true, false, false},
                        {"OSM triple", false, true, false},
                        {"triple honoured by the turn-state search", false, true, true},
                        {"none", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Net net = blocks();
    if (c.pair) net.ban_pair(3, 4, 5);
    if (c.triple) net.ban_triple(3, 4, 5);
    if (c.other_pair) net.ban_pair(0, 1, 0);
    const MappedGraph g = net.open();
    const auto r = find_route_with_approach(g, 3, 5, p, kBudget, std::nullopt);
    ASSERT_TRUE(r);
    const bool banned = c.pair || c.triple;
    EXPECT_EQ(has_triple(r->path, Net::osm(3), Net::osm(4), Net::osm(5), g), !banned);
    EXPECT_EQ(r->path.size(), banned ? 5u : 3u);
    EXPECT_NEAR(r->cost, *price(g, p, r->path), 1e-9);
  }

  // Arriving at 4 from 3 and heading back to 3: the bidirectional search
  // ignores the approach, the OSM-triple search charges the U-turn and drives
  // round the block instead.
  Net plain = blocks();
  const auto back = find_route_with_approach(plain.open(), 4, 3, p, kBudget, Net::osm(3));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, (Path{4, 3}));
  Net triples = blocks();
  triples.ban_triple(0, 1, 0);
  const MappedGraph g = triples.open();
  const auto around = find_route_with_approach(g, 4, 3, p, kBudget, Net::osm(3));
  ASSERT_TRUE(around);
  EXPECT_EQ(around->path.size(), 4u);
  EXPECT_LT(around->cost, 1e6);
  EXPECT_NEAR(around->cost, *price_with_uturns(g, p, around->path, Net::osm(3)), 1e-9);
}

TEST(RouterTest, UturnCost) {
  // Leaving a node that was entered heading east (90°), at several turn angles.
  struct Case {
    double turn_deg;
    bool second_exit;
    double expected;
  };
  const Case cases[] = {{180, true, 1e6}, {155, true, 1e6}, {145, true, 0}, {90, true, 0}, {0, true, 0},
                        {180, false, 0},  {-155, true, 1e6}, {-145, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.turn_deg << (c.second_exit ? " with" : " without") << " a second exit");
    Net net;
    const auto a = net.node(0, 0);
    const auto via = net.node(0, kStep);
    // Heading east is bearing 90°; the new heading is 90° + turn.
    const double heading = (90.0 + c.turn_deg) * vantrel::common::kDegToRad;
    const auto next = net.node(kStep * std::cos(heading), kStep + kStep * std::sin(heading));
    const auto other = net.node(kStep, kStep);
    net.edge(a, via);
    net.edge(via, next);
    if (c.second_exit) net.edge(via, other);
    const MappedGraph g = net.open();
    EXPECT_EQ(uturn_cost(g, net.edge_index(a, via), via, next), c.expected);
  }
}

// A node entered from A with two ways on: back to A, or on to a dead end D.
// Going back is a U-turn unless the node has a single way out.
TEST(RouterTest, ReversingCostsAMillionWhereThereIsAChoice) {
  const RoutingProfile p = car_short();
  for (Mode mode : {Mode::A, Mode::C}) {
    for (bool dead_end : {true, false}) {
      SCOPED_TRACE(testing::Message() << name(mode) << (dead_end ? " with" : " without") << " a dead end");
      Net net;
      // D comes first and has no way out, so it shares A's first-edge index:
      // the tail of A's edge is A, not D.
      const auto d = net.node(kStep, kStep);
      const auto a = net.node(0, 0);
      const auto b = net.node(0, kStep);
      net.both(a, b);
      if (dead_end) net.edge(b, d);
      pick_mode(net, mode, b, a);
      const MappedGraph g = net.open();
      const auto r = find_route_with_approach(g, b, a, p, kBudget, Net::osm(a));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->path, (Path{b, a}));
      EXPECT_EQ(r->cost, *price(g, p, r->path) + (dead_end ? 1e6 : 0.0));
    }
  }
}

// The turn-state search also charges coming back within 60 m of a node left
// a few edges ago (P0 → P1 → P2 → P3 turns left twice, 90° each, and ends
// 35 m from P0); the OSM-triple search does not.
TEST(RouterTest, NearUturnOnlyInTheTurnStateSearch) {
  const RoutingProfile p = car_short();
  for (Mode mode : {Mode::A, Mode::C}) {
    SCOPED_TRACE(name(mode));
    Net net;
    const auto p0 = net.node(0, 0);
    const auto p1 = net.node(0, 0.0004);
    const auto p2 = net.node(0.0003, 0.0004);
    const auto p3 = net.node(0.0003, 0.0001);
    const auto x = net.node(0.0006, 0.0001);
    const auto y = net.node(-0.002, 0.0);  // the long way round
    net.edge(p0, p1);
    net.edge(p1, p2);
    net.edge(p2, p3);
    net.edge(p3, x);
    net.edge(p0, y);
    net.edge(y, x);
    net.edge(x, p3);
    pick_mode(net, mode, x, p3);
    const MappedGraph g = net.open();
    const auto r = find_route_with_approach(g, p0, x, p, kBudget, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, mode == Mode::A ? (Path{p0, y, x}) : (Path{p0, p1, p2, p3, x}));
    EXPECT_NEAR(r->cost, *price(g, p, r->path), 1e-9);
  }
}

// Arriving at S from A, the straight way on to T is banned and going back to A
// is a U-turn, so the best route loops round the block S → B → C → S first.
// The path must show that loop and add up to its cost.
TEST(RouterTest, TurnStatePathKeepsALoopThroughTheStart) {
  Net net;
  const auto s = net.node(0, 0);
  const auto a = net.node(0, -kStep);
  const auto t = net.node(0, kStep);
  const auto e = net.node(0, 2 * kStep);
  const auto b = net.node(kStep, 0);
  const auto c = net.node(kStep, -kStep);
  net.both(a, s);
  net.edge(s, t);
  net.edge(t, e);
  net.edge(s, b);
  net.edge(b, c);
  net.edge(c, s);
  net.ban_pair(a, s, t);
  const MappedGraph g = net.open();
  const RoutingProfile p = car_short();
  const auto r = find_route_with_approach(g, s, e, p, kBudget, Net::osm(a));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, (Path{s, b, c, s, t, e}));
  EXPECT_NEAR(r->cost, *price(g, p, r->path), 1e-9);
}

// Two mirror-image ways of exactly equal cost: on equal f the OSM-triple search
// pops the larger node, then the larger previous OSM id, so the route passes the
// node with the larger OSM id (here the one with the smaller index).
TEST(RouterTest, OsmTripleSearchBreaksTiesByNodeThenPrevious) {
  for (bool swap : {false, true}) {
    Net net;
    const auto s = net.node(0, 0);
    const auto a = net.node(kStep, kStep);
    const auto b = net.node(-kStep, kStep);
    const auto t = net.node(0, 2 * kStep);
    net.nodes[a].osm_id = swap ? 600 : 900;
    net.nodes[b].osm_id = swap ? 900 : 600;
    net.edge(s, a);
    net.edge(s, b);
    net.edge(a, t);
    net.edge(b, t);
    net.triples.push_back({1, 2, 3});  // unrelated ids: picks the search
    const MappedGraph g = net.open();
    const auto r = find_route_with_approach(g, s, t, car_short(), kBudget, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, (Path{s, swap ? b : a, t}));
  }
}

TEST(RouterTest, AvoidedTollLinkMakesTheRouteUnreachable) {
  for (Mode mode : {Mode::A, Mode::B, Mode::C}) {
    SCOPED_TRACE(name(mode));
    Net net;
    const auto w0 = net.node(0, 0);
    const auto w1 = net.node(0, kStep);
    const auto e0 = net.node(0, 2 * kStep);
    const auto e1 = net.node(0, 3 * kStep);
    net.both(w0, w1);
    net.both(e0, e1);
    net.edge(w1, e0, vantrel::fixtures::kFlagToll, 5 /* DE */);
    pick_mode(net, mode, w1, w0);
    const MappedGraph g = net.open();
    const std::vector<std::string> de{"de"};
    for (const char* profile : {"car-fast", "car-short", "ev-default"}) {
      const RoutingProfile plain = RoutingProfile::by_name_with_config(profile, {});
      const RoutingProfile avoid = RoutingProfile::with_toll_overrides(plain, de, std::nullopt, false);
      const auto blocked = find_route_with_approach(g, w0, e1, avoid, kBudget, std::nullopt);
      ASSERT_FALSE(blocked);
      EXPECT_EQ(blocked.error(), RouteFindError::unreachable());
      const RoutingProfile cleared = RoutingProfile::with_toll_overrides(avoid, std::nullopt, std::nullopt, true);
      const auto open = find_route_with_approach(g, w0, e1, cleared, kBudget, std::nullopt);
      ASSERT_TRUE(open);
      EXPECT_EQ(open->path, (Path{w0, w1, e0, e1}));
    }
  }
}

// Ten nodes on one spot (no help from the estimate) in a line: the two
// frontiers meet in the middle well before the search could prove the best.
TEST(RouterTest, BidirectionalBudgetAfterMeetingReturnsTheMeetingPath) {
  Net net;
  for (int i = 0; i < 10; ++i) net.node(0, 0);
  for (std::uint32_t i = 0; i + 1 < 10; ++i) {
    net.edges.push_back({.source = i, .target = i + 1, .length_dm = 1000});
  }
  const MappedGraph g = net.open();
  const RoutingProfile p = car_short();
  const auto full = find_route_with_approach(g, 0, 9, p, kBudget, std::nullopt);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cost, 900.0);
  ASSERT_GT(full->pops, 12u);

  ScopedCapture capture("info");
  const auto cut = find_route_with_approach(g, 0, 9, p, 12, std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->path, (Path{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(cut->cost, 900.0);
  EXPECT_EQ(cut->pops, 12u);
  EXPECT_EQ(capture.messages(Level::Info), std::vector<std::string>{"Route search hit step limit (12 steps)"});
  EXPECT_EQ(capture.events().at(0).target, "velmora_routing::router");

  const auto early = find_route_with_approach(g, 0, 9, p, 4, std::nullopt);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), RouteFindError::steps_exhausted(4));
}

TEST(RouterTest, BidirectionalStartEqualsEndWithoutBudgetUsesTheForwardPath) {
  const MappedGraph g = line(Mode::B).open();
  ScopedCapture capture("info");
  const auto r = find_route_with_approach(g, 1, 1, car_short(), 0, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, Path{1});
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Route search hit step limit (0 steps)",
                                      "Forward search DID reach end node with cost=0, using forward-only path"}));
}

// ---------------------------------------------------------------------------
// Optimality and pricing against a plain Dijkstra.

struct Checked {
  int found = 0;
  int unreachable = 0;
};

// Mode B on (start, end) against Dijkstra; true when a path was found.
void expect_optimal(const MappedGraph& g, const RoutingProfile& p, std::uint32_t s, std::uint32_t t, double rel,
                    Checked& checked) {
  SCOPED_TRACE(testing::Message() << p.name() << " " << s << " -> " << t);
  const auto reference = reference_dijkstra(g, p, s, t);
  const auto r = find_route_bidirectional(g, s, t, p, kBudget);
  ASSERT_EQ(r.has_value(), reference.has_value()) << (r ? "" : r.error().message());
  if (!r) {
    EXPECT_EQ(r.error(), RouteFindError::unreachable());
    ++checked.unreachable;
    return;
  }
  ++checked.found;
  EXPECT_NEAR(r->cost, *reference, rel * *reference);
  ASSERT_EQ(r->path.front(), s);
  ASSERT_EQ(r->path.back(), t);
  const auto priced = price(g, p, r->path);
  ASSERT_TRUE(priced) << "path uses a missing edge";
  EXPECT_NEAR(*priced, r->cost, 1e-9 * r->cost);
}

TEST(RouterTest, BidirectionalIsOptimalOnRandomGraphs) {
  std::mt19937_64 rng(11);
  Checked checked;
  for (int round = 0; round < 20; ++round) {
    test::RandomGraphOptions options;
    options.nodes = 30 + 10 * (round % 5);
    options.edges = options.nodes * (2 + round % 3);
    const MappedGraph g = test::open_model(test::random_graph(rng, options));
    std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
    for (int q = 0; q < 15; ++q) {
      const auto s = node(rng);
      const auto t = q == 0 ? s : node(rng);
      for (const RoutingProfile& p : {car_short(), RoutingProfile(CarProfile::car_fast())}) {
        expect_optimal(g, p, s, t, 1e-9, checked);
      }
      // EV estimates are not consistent, so only the pricing is checked.
      const RoutingProfile ev = EvProfile::from_config({});
      if (const auto r = find_route_with_approach(g, s, t, ev, kBudget, std::nullopt)) {
        EXPECT_NEAR(*price(g, ev, r->path), r->cost, 1e-9 * r->cost);
        EXPECT_GE(r->cost, *reference_dijkstra(g, ev, s, t) * (1 - 1e-9));
      }
    }
  }
  EXPECT_GT(checked.found, 300);
  EXPECT_GT(checked.unreachable, 0);
}

// The turn-aware searches never beat the plain optimum, never use a banned
// triple, and (OSM triples) cost what their path and U-turns add up to.
TEST(RouterTest, TurnAwareSearchesOnRandomGraphs) {
  std::mt19937_64 rng(5);
  const RoutingProfile p = CarProfile::car_fast();
  for (int round = 0; round < 16; ++round) {
    GraphModel model = test::random_graph(rng, {.nodes = 40, .edges = 120});
    std::uniform_int_distribution<std::uint32_t> node(0, 39);
    std::uniform_int_distribution<std::uint32_t> edge(0, 119);
    for (int k = 0; k < 30; ++k) {
      const auto& e = model.edges[edge(rng)];
      model.triples.push_back({model.nodes[node(rng)].osm_id, model.nodes[e.source].osm_id, model.nodes[e.target].osm_id});
    }
    if (round % 2 == 0) {
      for (int k = 0; k < 30; ++k) model.pairs.emplace_back(edge(rng), edge(rng));
    }
    std::sort(model.triples.begin(), model.triples.end());
    const MappedGraph g = test::open_model(model);
    for (int q = 0; q < 12; ++q) {
      const auto s = node(rng);
      const auto t = node(rng);
      const std::optional<std::int64_t> approach =
          q % 2 == 0 ? std::optional<std::int64_t>(model.nodes[node(rng)].osm_id) : std::nullopt;
      SCOPED_TRACE(testing::Message() << "round " << round << " " << s << " -> " << t);
      const auto r = find_route_with_approach(g, s, t, p, kBudget, approach);
      const auto reference = reference_dijkstra(g, p, s, t);
      if (!reference) {
        ASSERT_FALSE(r);
        continue;
      }
      if (!r) continue;  // restrictions may cut every way
      EXPECT_GE(r->cost, *reference * (1 - 1e-9));
      EXPECT_EQ(r->path.front(), s);
      EXPECT_EQ(r->path.back(), t);
      ASSERT_TRUE(price(g, p, r->path));
      for (const auto& [a, b, c] : model.triples) EXPECT_FALSE(has_triple(r->path, a, b, c, g));
      if (model.pairs.empty()) {
        EXPECT_NEAR(r->cost, *price_with_uturns(g, p, r->path, approach), 1e-9 * r->cost);
      }
    }
  }
}

TEST(RouterTest, BidirectionalIsOptimalOnTheGeneratedLattice) {
  vantrel::fixtures::RoadLatticeOptions options;
  options.rows = 48;
  options.cols = 48;
  options.secondary_every = 6;
  options.primary_every = 12;
  options.motorway_every = 20;
  options.link_every = 10;
  const MappedGraph g = test::open_model(vantrel::fixtures::make_road_lattice(options));
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
  Checked checked;
  for (int q = 0; q < 25; ++q) {
    const auto s = node(rng);
    const auto t = node(rng);
    for (const RoutingProfile& p : {car_short(), RoutingProfile(CarProfile::car_fast())}) {
      expect_optimal(g, p, s, t, 1e-9, checked);
    }
  }
  EXPECT_GT(checked.found, 40);
}

// Real road networks, when present beside the project. Some carry OSM-triple
// bans, so find_route_with_approach takes the OSM-triple search there; the
// bidirectional search is checked directly on all of them.
TEST(RouterTest, RealNetworks) {
  int networks = 0;
  for (const char* file : {"monaco.vlmr", "monaco-v6.vlmr", "krems.vlmr", "north-bayreuth.vlmr", "andorra.vlmr"}) {
    const auto path = test::shared_graph(file);
    if (!path) continue;
    ++networks;
    SCOPED_TRACE(file);
    auto opened = MappedGraph::open(*path);
    ASSERT_TRUE(opened) << opened.error().debug();
    const MappedGraph& g = *opened;
    std::vector<std::uint32_t> routable;
    for (std::uint32_t v = 0; v < g.node_count(); ++v) {
      if (g.is_routable_both_directions(v)) routable.push_back(v);
    }
    ASSERT_GT(routable.size(), 100u);
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<std::size_t> pick(0, routable.size() - 1);
    Checked checked;
    for (int q = 0; q < 8; ++q) {
      const auto s = routable[pick(rng)];
      const auto t = routable[pick(rng)];
      for (const RoutingProfile& p : {car_short(), RoutingProfile(CarProfile::car_fast())}) {
        // Stored lengths are rounded to decimetres and positions to 32-bit
        // floats, so the distance estimate can overshoot an edge by a few
        // centimetres: allow that much.
        expect_optimal(g, p, s, t, 1e-6, checked);
        if (g.restriction_triples().empty()) continue;
        const auto turn_aware = find_route_with_approach(g, s, t, p, kBudget, std::nullopt);
        ASSERT_TRUE(turn_aware) << turn_aware.error().message();
        EXPECT_GE(turn_aware->cost, *reference_dijkstra(g, p, s, t) * (1 - 1e-6));
        EXPECT_NEAR(turn_aware->cost, *price_with_uturns(g, p, turn_aware->path, std::nullopt),
                    1e-9 * turn_aware->cost);
      }
    }
    EXPECT_EQ(checked.unreachable, 0);
  }
  if (networks == 0) GTEST_SKIP() << "no road networks in VANTREL_SHARED_DATA";
}

}  // namespace
}  // namespace velmora_routing
