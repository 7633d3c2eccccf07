// Merged corridor graphs: merging partition files, snapping within 12 km, and
// both leg searches (checked against a plain Dijkstra where the estimate is
// consistent), budgets and turn bans across waypoints.

#include "routing/merged_corridor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <queue>
#include <random>

#include <fmt/format.h>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "vantrel/common/geo.hpp"

namespace vantrel::routing {
namespace {

using test::model_with_grid;
using velmora_routing::CarProfile;
using velmora_routing::RestrictionTriple;
using velmora_routing::RoutingProfile;

// With this profile the cost of a route is its length in metres, which lets the tests compare
// costs with sums of edge lengths. The profile is built once, on first use.
const RoutingProfile& shortest() {
  static const RoutingProfile profile(CarProfile::car_short());
  return profile;
}

MergedEdge edge_to(std::uint32_t target, float length_m) {
  MergedEdge e;
  e.highway_code = 11;
  e.target = target;
  e.length_m = length_m;
  return e;
}

// Metres of latitude per degree on the haversine sphere.
constexpr double kMetresPerDegree = common::kEarthRadiusM * common::kDegToRad;

// ---------------------------------------------------------------------------
// Building from partition files.

class MergedBuildTest : public ::testing::Test {
protected:
  // Writes the model to a file and describes it with one fixed box, 46.9 to 47.1 by 7.9 to 8.1,
  // which holds the nodes of the models passed here.
  CorridorPartition partition(const std::string& name, const fixtures::GraphModel& model) {
    const auto path = test::save(dir_.path() / (name + ".vlmr"), model);
    return {name, path, 46.9, 7.9, 47.1, 8.1};
  }

  // Declared before the manager, so that the partition files' directory is destroyed after it.
  fixtures::ScratchDir dir_;
  GraphManager manager_;
};

TEST_F(MergedBuildTest, MergesNodesEdgesAndTriplesOfOverlappingPartitions) {
  using fixtures::EdgeSpec;
  const std::uint8_t elev = fixtures::kFlagElevation;
  // Partition 1: A(1), X(2). A→X twice, differing only in the speed limit; X→A with elevation.
  auto p1 = model_with_grid({{47.0f, 8.0f, 1}, {47.0f, 8.001f, 2}},
                           {{.source = 0, .target = 1, .length_dm = 760, .maxspeed_kmh = 50},
                            {.source = 0, .target = 1, .length_dm = 760, .maxspeed_kmh = 70},
                            {.source = 1, .target = 0, .length_dm = 760, .flags = elev, .elev_from_dm = 5000,
                             .elev_to_dm = 4990}});
  // Triples name OSM ids, not node indices, so this one can mention node 3, which only the second
  // partition has.
  p1.triples = {{1, 2, 3}};
  // Partition 2 lists X first with other coordinates, repeats A→X, repeats X→A
  // without the elevation flag, and adds B(3) with X→B.
  auto p2 = model_with_grid({{47.0001f, 8.001f, 2}, {47.0f, 8.0f, 1}, {47.0f, 8.002f, 3}},
                           {{.source = 0, .target = 1, .length_dm = 760, .elev_from_dm = 5000, .elev_to_dm = 4990},
                            {.source = 0, .target = 2, .length_dm = 770},
                            {.source = 1, .target = 0, .length_dm = 760, .maxspeed_kmh = 50},
                            {.source = 2, .target = 0, .length_dm = 770}});
  p2.triples = {{2, 3, 4}, {1, 2, 3}};
  // The order matters: where both files describe the same node or edge, the first one's version is
  // kept.
  const std::vector<CorridorPartition> parts = {partition("p1", p1), partition("p2", p2)};

  auto built = build_merged_corridor_graph(manager_, parts);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(built->graph.has_value());
  EXPECT_FALSE(built->missing);
  const MergedCorridorGraph& g = *built->graph;

  // X keeps the latitude 47.0 of the first partition, not 47.0001, and B, new in the second, takes
  // the next index, 2.
  const std::vector<MergedNode> nodes = {{1, 47.0f, 8.0f}, {2, 47.0f, 8.001f}, {3, 47.0f, 8.002f}};
  EXPECT_EQ(g.nodes(), nodes);

  // The speed limit tells parallel edges apart, so 50 and 70 both stay. The second partition's A→X
  // at 50 equals the first and is dropped.
  const auto a_out = g.out_edges(0);
  ASSERT_EQ(a_out.size(), 2u);
  EXPECT_EQ(a_out[0].maxspeed_kmh, 50);
  EXPECT_EQ(a_out[1].maxspeed_kmh, 70);
  const auto x_out = g.out_edges(1);
  ASSERT_EQ(x_out.size(), 2u);
  EXPECT_EQ(x_out[0].target, 0u);
  // The elevation flag does not tell edges apart: the second X→A, without it, counts as a repeat
  // and is dropped.
  EXPECT_TRUE(x_out[0].has_elevation);  // the first partition's edge
  // Files hold decimetres and the merged edge metres: 4990 becomes 499.0.
  EXPECT_FLOAT_EQ(x_out[0].elev_to_m, 499.0f);
  EXPECT_EQ(x_out[1].target, 2u);
  ASSERT_EQ(g.out_edges(2).size(), 1u);
  // The files hold 3 + 4 edges; the repeated A→X and X→A leave 5.
  EXPECT_EQ(g.edge_count(), 5u);

  // Incoming copies carry their source as target, by ascending source.
  EXPECT_EQ(g.in_degree(), (std::vector<std::uint32_t>{1, 3, 1}));
  // X is entered by both parallel edges from A and by the one from B, hence three incoming copies.
  const auto x_in = g.in_edges(1);
  ASSERT_EQ(x_in.size(), 3u);
  EXPECT_EQ(x_in[0].target, 0u);
  EXPECT_EQ(x_in[0].maxspeed_kmh, 50);
  EXPECT_EQ(x_in[1].maxspeed_kmh, 70);
  EXPECT_EQ(x_in[2].target, 2u);
  EXPECT_EQ(g.in_edges(0)[0].target, 1u);

  // {1, 2, 3} stands in both files and is kept once.
  EXPECT_EQ(g.turn_restrictions(), (std::vector<RestrictionTriple>{{1, 2, 3}, {2, 3, 4}}));
}

// Ids of any size and sign, repeated within a partition and across partitions:
// each gives one merged node, in the order of its first appearance.
TEST_F(MergedBuildTest, NodesKeepTheirFirstAppearanceWhateverTheirIds) {
  // Chosen to collide if ids were shortened: 2^40, 3·2^48 and -2^50 have the same low 32 bits, all
  // zero, and 1, 65,537 and 131,073 share their low 16 bits.
  const std::vector<std::int64_t> first_ids = {std::int64_t{1} << 40, -5, 65'537, 1, std::int64_t{3} << 48,
                                               -(std::int64_t{1} << 50), 65'537, 2};
  const std::vector<std::int64_t> second_ids = {2, 7, -5, std::int64_t{1} << 40, 131'073, 7};
  // Chains the nodes by edges i-1 → i. Each entry gets its own longitude, so a repeated id must
  // merge by id and not by position.
  const auto model = [](const std::vector<std::int64_t>& ids) {
    std::vector<fixtures::NodeSpec> nodes;
    std::vector<fixtures::EdgeSpec> edges;
    for (std::uint32_t i = 0; i < ids.size(); ++i) {
      nodes.push_back({47.0f, 8.0f + 0.0001f * static_cast<float>(i), ids[i]});
      if (i > 0) edges.push_back({.source = i - 1, .target = i, .length_dm = 100});
    }
    return model_with_grid(std::move(nodes), std::move(edges));
  };
  const std::vector<CorridorPartition> parts = {partition("a", model(first_ids)), partition("b", model(second_ids))};
  auto built = build_merged_corridor_graph(manager_, parts);
  ASSERT_TRUE(built && built->graph) << (built ? "no graph" : built.error().message());
  std::vector<std::int64_t> merged;
  for (const MergedNode& n : built->graph->nodes()) merged.push_back(n.osm_id);
  // The first file gives indices 0 to 5, its second 65,537 adding none; the other file then adds
  // only 2, 7 and 131,073 as 6, 7 and 8.
  const std::vector<std::int64_t> expected = {std::int64_t{1} << 40, -5, 65'537, 1, std::int64_t{3} << 48,
                                              -(std::int64_t{1} << 50), 2, 7, 131'073};
  EXPECT_EQ(merged, expected);
  // The second partition's 7 → -5 edge joins the first appearances of both ids.
  const auto from_seven = built->graph->out_edges(7);
  // The argument 7 above is a merged index, at which id 7 happens to stand; target 1 is the index
  // of id -5.
  ASSERT_FALSE(from_seven.empty());
  EXPECT_EQ(from_seven[0].target, 1u);
}

TEST_F(MergedBuildTest, NoGraphForNothingToMergeAndAnErrorForABrokenFile) {
  // No partitions is a success with neither a graph nor a missing file, so callers must check both
  // fields and not just the result.
  auto empty = build_merged_corridor_graph(manager_, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->graph.has_value());
  EXPECT_FALSE(empty->missing);

  const auto broken = dir_.write("broken.vlmr", "not a road graph");
  // The unreadable file comes before the absent one, and its error ends the build; a file that
  // exists but cannot be opened as a graph is not reported as missing.
  const std::vector<CorridorPartition> parts = {{"b", broken, 0, 0, 1, 1}, {"m", dir_.path() / "m.vlmr", 0, 0, 1, 1}};
  auto failed = build_merged_corridor_graph(manager_, parts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fmt::format("Failed to open partition graph {}", broken.string()));
}

// A corridor without one of its partitions is not merged: the first partition
// whose file is missing is named instead, with what the file system said.
TEST_F(MergedBuildTest, AMissingPartitionIsNamedInsteadOfMergedAround) {
  // This partition could be merged alone, so an absent graph below shows that no partial result is
  // handed out.
  const auto p1 = model_with_grid({{47.0f, 8.0f, 1}, {47.0f, 8.001f, 2}},
                                  {{.source = 0, .target = 1, .length_dm = 760}, {.source = 1, .target = 0, .length_dm = 760}});
  const std::vector<CorridorPartition> parts = {partition("p1", p1),
                                                {"m1", dir_.path() / "m1.vlmr", 0, 0, 1, 1},
                                                {"m2", dir_.path() / "m2.vlmr", 0, 0, 1, 1}};
  auto built = build_merged_corridor_graph(manager_, parts);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->graph.has_value());
  ASSERT_TRUE(built->missing);
  // Both m1 and m2 are absent; the first in list order is reported.
  EXPECT_EQ(built->missing->id, "m1");
  EXPECT_EQ(built->missing->path, dir_.path() / "m1.vlmr");
  EXPECT_EQ(built->missing->error, "No such file or directory");
}

// ---------------------------------------------------------------------------
// Snapping.

TEST(MergedSnapTest, SnapsWithinTwelveKilometres) {
  const MergedCorridorGraph g({{1, 47.0f, 8.0f}, {2, 47.0f, 8.001f}}, {{edge_to(1, 80)}, {edge_to(0, 80)}}, {});
  // Turns metres into degrees of latitude due north of node 1: 12,001 m is about 0.108°. Node 2
  // lies some 76 m to the east and is therefore slightly farther away.
  const auto north = [](double metres) { return LatLon{47.0 + metres / kMetresPerDegree, 8.0}; };
  const std::vector<LatLon> near = {north(11'999.5), {47.0, 8.001}};
  // Half a metre inside the limit here and one metre beyond it below, so the two cases enclose 12
  // km closely.
  EXPECT_TRUE(calculate_route_on_merged_graph(g, near, shortest(), 100));

  const std::vector<LatLon> far0 = {north(12'001), {47.0, 8.001}};
  auto failed = calculate_route_on_merged_graph(g, far0, shortest(), 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            fmt::format("No merged routable node within 12km of waypoint 0 ({}, {})",
                        common::log::plain(far0[0].lat), "8"));
  // The limit holds for later waypoints too, and the message carries the index of the one that
  // failed.
  const std::vector<LatLon> far1 = {{47.0, 8.0}, north(12'001)};
  EXPECT_TRUE(calculate_route_on_merged_graph(g, far1, shortest(), 100).error().message().starts_with(
      "No merged routable node within 12km of waypoint 1 ("));
}

TEST(MergedSnapTest, LaterWaypointsPreferNodesInTheDirectionOfTravel) {
  // A lies behind the first waypoint and nearer to the second; B ahead.
  const MergedCorridorGraph g({{1, 46.9999f, 8.0f}, {2, 47.0004f, 8.0f}}, {{edge_to(1, 60)}, {edge_to(0, 60)}}, {});
  common::log::ScopedCapture capture("info");
  // Waypoint 1 is about 22 m from A and 33 m from B, yet takes B, which lies ahead. Waypoint 0
  // takes A, 11 m away, over B at 44 m.
  const std::vector<LatLon> wps = {{47.0, 8.0}, {47.0001, 8.0}};
  auto route = calculate_route_on_merged_graph(g, wps, shortest(), 100);
  ASSERT_TRUE(route) << route.error().message();
  // Had both waypoints snapped to A, the path would be node 0 alone.
  EXPECT_EQ(route->path, (std::vector<std::uint32_t>{0, 1}));
  const auto lines = capture.messages(common::log::Level::Info);
  ASSERT_EQ(lines.size(), 2u);
  // The log names nodes by OSM id, 1 and 2, while the path above holds indices, 0 and 1.
  EXPECT_EQ(lines[0], "  [merged] Waypoint 0 (47, 8) -> node 1 (snap 11m)");
  EXPECT_EQ(lines[1], "  [merged] Waypoint 1 (47.0001, 8) -> node 2 (snap 33m (corridor-aligned))");
}

// ---------------------------------------------------------------------------
// Legs.

// Nodes 0.001° apart eastwards, joined both ways with edges a little longer than the gap.
MergedCorridorGraph line(std::uint32_t n, std::vector<RestrictionTriple> triples = {}) {
  // Node i has OSM id 100 + i. The gap is about 76 m and the edge 80 m, so a straight-line
  // estimate does not exceed the real cost.
  std::vector<MergedNode> nodes;
  std::vector<std::vector<MergedEdge>> out(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    nodes.push_back({100 + i, 47.0f, static_cast<float>(8.0 + 0.001 * i)});
    if (i > 0) {
      out[i - 1].push_back(edge_to(i, 80));
      out[i].push_back(edge_to(i - 1, 80));
    }
  }
  return MergedCorridorGraph(std::move(nodes), out, std::move(triples));
}

// The exact position of a node, so a waypoint placed there snaps to it at distance zero.
LatLon at(const MergedCorridorGraph& g, std::uint32_t v) { return {g.nodes()[v].lat, g.nodes()[v].lon}; }

TEST(MergedLegTest, ZeroBudgetFailsBothSearches) {
  const auto plain = line(3);
  // The ids in this line are 100 to 102, so the triple bans nothing; its presence is what selects
  // the search that tracks turns.
  const auto restricted = line(3, {{1, 2, 3}});
  for (const auto* g : {&plain, &restricted}) {
    const std::vector<LatLon> wps = {at(*g, 0), at(*g, 2)};
    // With no exploration allowed the leg fails with the same message as an unreachable goal.
    auto r = calculate_route_on_merged_graph(*g, wps, shortest(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No merged route found between waypoints 0 and 1");
  }
}

TEST(MergedLegTest, WaypointsOnOneNodeGiveAOneNodeLeg) {
  const auto g = line(3);
  // The middle leg starts and ends on node 1. Joined legs share their common node, so the path is
  // 0, 1, 2 without repeats, and the cost is 2 × 80.
  const std::vector<LatLon> wps = {at(g, 0), at(g, 1), at(g, 1), at(g, 2)};
  auto r = calculate_route_on_merged_graph(g, wps, shortest(), 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(r->osm_node_ids, (std::vector<std::int64_t>{100, 101, 102}));
  EXPECT_DOUBLE_EQ(r->cost, 160.0);
  EXPECT_DOUBLE_EQ(r->distance_m, 160.0);
}

TEST(MergedLegTest, BanHoldsAcrossAnIntermediateWaypoint) {
  // p(0) → w(1) → q(2) is banned; w → r(3) → q is the detour.
  std::vector<MergedNode> nodes = {{10, 47.0f, 8.0f}, {11, 47.0f, 8.001f}, {12, 47.0f, 8.002f}, {13, 47.001f, 8.0015f}};
  // Passing straight through w would cost 80 + 80 = 160, the detour 80 + 90 + 90 = 260. The second
  // leg must know that the first arrived from p; started afresh at w, it would take the banned
  // turn.
  std::vector<std::vector<MergedEdge>> out = {{edge_to(1, 80)}, {edge_to(2, 80), edge_to(3, 90)}, {}, {edge_to(2, 90)}};
  const MergedCorridorGraph g(nodes, out, {{10, 11, 12}});
  const std::vector<LatLon> wps = {at(g, 0), at(g, 1), at(g, 2)};
  auto r = calculate_route_on_merged_graph(g, wps, shortest(), 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, (std::vector<std::uint32_t>{0, 1, 3, 2}));

  // Only the banned w → q remains. The first leg still succeeds, so the error names waypoints 1
  // and 2.
  out[1].pop_back();  // no detour left
  const MergedCorridorGraph stuck(nodes, out, {{10, 11, 12}});
  auto none = calculate_route_on_merged_graph(stuck, wps, shortest(), 100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No merged route found between waypoints 1 and 2");
}

TEST(MergedLegTest, BidirectionalSearchKeepsAMeetingFoundBeforeTheBudgetRanOut) {
  const auto g = line(30);
  const std::vector<LatLon> wps = {at(g, 0), at(g, 29)};
  // The generous budget gives the count of an unhindered search, which bounds the budgets tried
  // below.
  auto full = calculate_route_on_merged_graph(g, wps, shortest(), 1'000'000);
  ASSERT_TRUE(full);
  bool cut_short = false;
  for (std::size_t budget = 1; budget < full->explored; ++budget) {
    auto r = calculate_route_on_merged_graph(g, wps, shortest(), budget);
    // Budgets too small for the two sides to meet fail, which is allowed here.
    if (!r) continue;
    EXPECT_EQ(r->path, full->path);
    // A smaller budget that succeeds must be used up completely. The path equals the full one
    // because a line has only one simple way through.
    EXPECT_EQ(r->explored, budget);
    cut_short = true;
  }
  // Without at least one success under a reduced budget, the loop above would have checked
  // nothing.
  EXPECT_TRUE(cut_short);
}

// Plain Dijkstra over the merged edges.
double reference_cost(const MergedCorridorGraph& g, std::uint32_t s, std::uint32_t t) {
  // Infinity stays for nodes that cannot be reached, and the caller tests for it.
  std::vector<double> dist(g.node_count(), std::numeric_limits<double>::infinity());
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
  dist[s] = 0;
  q.push({0, s});
  while (!q.empty()) {
    // A copy, not a reference, so it stays valid after the pop.
    const auto [d, u] = q.top();
    q.pop();
    // A node is pushed again whenever its distance improves, and the older entries stay queued. If
    // it was pushed at 200 and then at 150, the entry of 200 is skipped here.
    if (d > dist[u]) continue;
    for (const MergedEdge& e : g.out_edges(u)) {
      if (d + e.length_m < dist[e.target]) {
        dist[e.target] = d + e.length_m;
        q.push({dist[e.target], e.target});
      }
    }
  }
  return dist[t];
}

TEST(MergedLegTest, BothSearchesMatchDijkstraOnRandomGraphs) {
  // The fixed seed repeats the same graphs from run to run, so a reported round and target can be
  // reproduced.
  std::mt19937_64 rng(11);
  // 0.03° is some 3.3 km north and 2.3 km east, well within the snapping limit.
  std::uniform_real_distribution<double> pos(0.0, 0.03);
  for (int round = 0; round < 15; ++round) {
    std::vector<MergedNode> nodes;
    for (std::int64_t i = 0; i < 50; ++i) {
      nodes.push_back({500 + i, static_cast<float>(47.0 + pos(rng)), static_cast<float>(8.0 + pos(rng))});
    }
    std::vector<std::vector<MergedEdge>> out(nodes.size());
    std::uniform_int_distribution<std::uint32_t> pick(0, 49);
    // Edges go one way between random nodes, so loops, parallel edges, unreachable goals and nodes
    // without any edge can occur.
    for (int k = 0; k < 160; ++k) {
      const std::uint32_t a = pick(rng);
      const std::uint32_t b = pick(rng);
      const double d = common::haversine_m(nodes[a].lat, nodes[a].lon, nodes[b].lat, nodes[b].lon);
      // Longer than the straight line, which keeps the estimate consistent: 250.5 m gives
      // ceil(300.6) + 1 = 302 m. Whole metres of this size are exact in a float.
      out[a].push_back(edge_to(b, static_cast<float>(std::ceil(d * 1.2) + 1)));
    }
    const MergedCorridorGraph plain(nodes, out, {});
    const MergedCorridorGraph restricted(nodes, out, {{1, 2, 3}});  // bans nothing that exists
    // One edge in either direction is enough for a node to be snapped to.
    const auto usable = [&](std::uint32_t v) { return !plain.out_edges(v).empty() || plain.in_degree()[v] > 0; };
    for (std::uint32_t t = 1; t < nodes.size(); ++t) {
      if (!usable(0) || !usable(t)) continue;  // the waypoint would snap elsewhere
      // The reference ignores turn bans, so it serves both graphs only because the triple matches
      // no node.
      const double want = reference_cost(plain, 0, t);
      const std::vector<LatLon> wps = {at(plain, 0), at(plain, t)};
      for (const auto* g : {&plain, &restricted}) {
        auto r = calculate_route_on_merged_graph(*g, wps, shortest(), 1'000'000);
        // An unreachable goal must fail in both searches.
        if (std::isinf(want)) {
          EXPECT_FALSE(r);
          continue;
        }
        ASSERT_TRUE(r) << "round " << round << " target " << t << ": " << r.error().message();
        // Cost and end nodes are compared, not the whole path, since different paths can cost the
        // same.
        EXPECT_NEAR(r->cost, want, 1e-6);
        EXPECT_EQ(r->path.front(), 0u);
        EXPECT_EQ(r->path.back(), t);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::routing
