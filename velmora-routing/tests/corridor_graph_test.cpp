// The in-memory corridor graph: searches, budgets, turn bans, snaps, edge lookup
// and construction checks.

#include "velmora_routing/corridor_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>

#include "vantrel/common/geo.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/profile.hpp"

namespace velmora_routing {
namespace {

// Builds small corridor graphs from lists of nodes and edges and checks searches, snaps, edge
// lookup and construction on them. Expected answers are either worked out by hand or come from a
// slow reference: a plain Dijkstra for route costs and a scan of all nodes for snaps. The
// `corridor` helper turns the lists into the parallel arrays that the constructor takes. Several
// tests run the same search on a graph without turn bans and on one whose only ban names OSM ids
// that no node has; both must give the same result.
struct Node {
  double lat;
  double lon;
  std::int64_t osm;
};

// The ends are indices into the node list, whereas turn bans name nodes by OSM id; in most graphs
// here the two numbers differ for the same node.
struct Edge {
  std::uint32_t from;
  std::uint32_t to;
  float length_m;
  std::uint8_t highway_code = 11;  // residential
};

GraphEdge make_edge(std::uint32_t to, float length_m, std::uint8_t highway_code) {
  GraphEdge e;
  e.target = to;
  e.length_m = length_m;
  e.highway_code = highway_code;
  // The name is derived from the code so that the two agree; the edge lookup test relies on this
  // when it stores code 4 and reads "primary".
  e.highway = highway_name(highway_code);
  return e;
}

// A corridor graph from nodes and an edge list (edges keep their list order per node).
CorridorGraph corridor(const std::vector<Node>& nodes, const std::vector<Edge>& edges,
                       std::vector<RestrictionTriple> triples = {}) {
  std::vector<std::int64_t> osm;
  std::vector<float> lat;
  std::vector<float> lon;
  for (const Node& n : nodes) {
    osm.push_back(n.osm);
    // Coordinates are narrowed to float here, so a test that recomputes a distance must use the
    // float value of the node's position, as the station snap test does with 47.0027f.
    lat.push_back(static_cast<float>(n.lat));
    lon.push_back(static_cast<float>(n.lon));
  }
  std::vector<std::vector<GraphEdge>> out(nodes.size());
  // Incoming edges are passed as a count per node, not as a list. A node without edges still needs
  // its entry, because the constructor refuses arrays of unequal length.
  std::vector<std::uint32_t> in(nodes.size(), 0);
  for (const Edge& e : edges) {
    out[e.from].push_back(make_edge(e.to, e.length_m, e.highway_code));
    ++in[e.to];
  }
  return CorridorGraph(std::move(osm), std::move(lat), std::move(lon), std::move(out), std::move(in),
                       std::move(triples));
}

// Nodes 0.001° apart eastwards from (47, 8), OSM ids 100, 101, ...
std::vector<Node> row_of(std::size_t n) {
  std::vector<Node> nodes;
  for (std::size_t i = 0; i < n; ++i) nodes.push_back({47.0, 8.0 + 0.001 * i, static_cast<std::int64_t>(100 + i)});
  return nodes;
}

// With this profile a path costs the sum of its edge lengths, which lets the tests write expected
// costs directly, such as 160 for two edges of 80. The static is built on first use and shared by
// all tests.
const RoutingProfile& shortest() {
  static const RoutingProfile profile(CarProfile::car_short());
  return profile;
}

TEST(CorridorGraphTest, BudgetIsClampedAndNamedInTheError) {
  const auto g = corridor(row_of(3), {{0, 1, 100}, {1, 2, 100}});
  // A budget of 0 is raised to 1, which is spent on the start node, and the error reports the
  // raised value.
  const auto exhausted = g.find_route(0, 2, shortest(), 0);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind(), RouteFindError::Kind::StepsExhausted);
  EXPECT_EQ(exhausted.error().max_steps(), 1u);
  EXPECT_TRUE(exhausted.error().message().starts_with("Route search hit the step budget (1). "));

  // Start and end being equal takes a single pop, so the same clamped budget is enough here.
  const auto same = g.find_route(1, 1, shortest(), 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, std::vector<std::uint32_t>{1});
  EXPECT_EQ(same->cost, 0.0);
  EXPECT_EQ(same->pops, 1u);

  // Three pops reach the end; two run out, and a budget above the cap still finds it.
  EXPECT_FALSE(g.find_route(0, 2, shortest(), 2));
  const auto found = g.find_route(0, 2, shortest(), 50'000'000);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pops, 3u);
}

TEST(CorridorGraphTest, StartEqualsEndInBothSearches) {
  const auto plain = corridor(row_of(2), {{0, 1, 100}, {1, 0, 100}});
  const auto restricted = corridor(row_of(2), {{0, 1, 100}, {1, 0, 100}}, {{1, 2, 3}});
  // The edges form a loop of length 200 from node 1 back to itself; the answer must be the bare
  // node at cost 0, not that loop.
  for (const CorridorGraph* g : {&plain, &restricted}) {
    const auto r = g->find_route(1, 1, shortest(), 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, std::vector<std::uint32_t>{1});
    EXPECT_EQ(r->cost, 0.0);
    EXPECT_EQ(r->pops, 1u);
  }
}

TEST(CorridorGraphTest, BannedTripleForcesADetour) {
  // A(0) → B(1) → C(2) is short; A → D(3) → C is the detour.
  const std::vector<Node> nodes = {{47.0, 8.0, 10}, {47.0, 8.001, 11}, {47.0, 8.002, 12}, {47.001, 8.001, 13}};
  // The direct way costs 80 + 80 = 160 and the detour 150 + 150 = 300, so the chosen path shows
  // whether the ban took effect.
  const std::vector<Edge> edges = {{0, 1, 80}, {1, 2, 80}, {0, 3, 150}, {3, 2, 150}};
  const auto free = corridor(nodes, edges).find_route(0, 2, shortest(), 100);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->path, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_DOUBLE_EQ(free->cost, 160.0);

  // The ban names OSM ids 10, 11 and 12, which are nodes 0, 1 and 2: whoever came from 0 to 1 may
  // not go on to 2, though each edge stays usable by itself.
  const auto banned = corridor(nodes, edges, {{10, 11, 12}}).find_route(0, 2, shortest(), 100);
  ASSERT_TRUE(banned);
  EXPECT_EQ(banned->path, (std::vector<std::uint32_t>{0, 3, 2}));
  EXPECT_DOUBLE_EQ(banned->cost, 300.0);

  // With the detour gone the ban leaves no way, and the budget is spent on
  // expansions: after two, the pop that follows reports the exhausted budget.
  const auto stuck = corridor(nodes, {{0, 1, 80}, {1, 2, 80}}, {{10, 11, 12}});
  // The search runs out of states well within 100 steps, and that must be told apart from running
  // out of budget.
  const auto none = stuck.find_route(0, 2, shortest(), 100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), RouteFindError::Kind::Unreachable);
  const auto out = corridor(nodes, edges, {{10, 11, 12}}).find_route(0, 2, shortest(), 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), RouteFindError::Kind::StepsExhausted);
  EXPECT_EQ(out.error().max_steps(), 2u);
}

// An edge priced at −∞ or NaN (here a length the shortest profile takes as its
// cost) is never used: taking it would make every cost after it meaningless.
TEST(CorridorGraphTest, EdgesWithoutAFiniteCostAreSkipped) {
  const std::vector<Node> nodes = {{47.0, 8.0, 10}, {47.0, 8.001, 11}, {47.0, 8.002, 12}};
  SearchWorkspace workspace;
  // The bad edge leads straight from start to end, so a search that took minus infinity as a cost
  // would prefer it to the finite 160. NaN needs its own round because every ordered comparison
  // with it is false.
  for (const float bad : {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    const std::vector<Edge> edges = {{0, 1, 80}, {1, 2, 80}, {0, 2, bad}};
    for (const auto& triples : {std::vector<RestrictionTriple>{}, std::vector<RestrictionTriple>{{1, 2, 3}}}) {
      const auto g = corridor(nodes, edges, triples);
      const auto r = g.find_route(0, 2, shortest(), 100);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->path, (std::vector<std::uint32_t>{0, 1, 2}));
      EXPECT_DOUBLE_EQ(r->cost, 160.0);
      // One workspace serves the four graphs of these loops in turn, so labels left over from an
      // earlier leg would show up as a wrong path or cost.
      const auto leg = g.find_leg(0, 2, CorridorGraph::kNoPreviousNode, shortest(), 100, workspace);
      ASSERT_TRUE(leg);
      EXPECT_EQ(leg->path, (std::vector<std::uint32_t>{0, 1, 2}));
      EXPECT_DOUBLE_EQ(leg->cost, 160.0);
      // Without the finite way there is no way at all.
      const auto only_bad = corridor(nodes, {{0, 2, bad}}, triples);
      EXPECT_EQ(only_bad.find_route(0, 2, shortest(), 100).error().kind(), RouteFindError::Kind::Unreachable);
    }
  }
}

TEST(CorridorGraphTest, UnreachableAndOutOfRange) {
  const std::vector<std::vector<GraphEdge>> no_edges;
  const CorridorGraph empty({}, {}, {}, no_edges, {}, {});
  // In a graph without nodes, index 0 gives Unreachable, not NodeOutOfRange, even though start and
  // end are equal.
  EXPECT_EQ(empty.find_route(0, 0, shortest(), 10).error().kind(), RouteFindError::Kind::Unreachable);

  const auto g = corridor(row_of(3), {{0, 1, 100}});
  EXPECT_EQ(g.find_route(0, 2, shortest(), 10).error().kind(), RouteFindError::Kind::Unreachable);
  // With three nodes, 3 is the first invalid index; the next line checks the start in the same
  // way.
  EXPECT_EQ(g.find_route(0, 3, shortest(), 10).error().kind(), RouteFindError::Kind::NodeOutOfRange);
  EXPECT_EQ(g.find_route(7, 0, shortest(), 10).error().kind(), RouteFindError::Kind::NodeOutOfRange);
}

// Plain Dijkstra over the corridor's edges, for comparison.
double reference_cost(const std::vector<Edge>& edges, std::size_t n, std::uint32_t s, std::uint32_t t) {
  std::vector<double> dist(n, std::numeric_limits<double>::infinity());
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
  dist[s] = 0;
  q.push({0, s});
  while (!q.empty()) {
    const auto [d, u] = q.top();
    q.pop();
    // A node is pushed again each time its distance drops, and the older entries stay in the
    // queue; they are recognised here by their larger distance.
    if (d > dist[u]) continue;
    for (const Edge& e : edges) {
      if (e.from == u && d + e.length_m < dist[e.to]) {
        dist[e.to] = d + e.length_m;
        q.push({dist[e.to], e.to});
      }
    }
  }
  // Infinity is returned for a node that was never reached, and the caller takes it to mean that
  // the search has to fail.
  return dist[t];
}

TEST(CorridorGraphTest, BothSearchesFindTheCheapestPathOnRandomGraphs) {
  // The fixed seed starts the generator in the same state on each run.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::uniform_real_distribution<double> pos(0.0, 0.02);
    std::vector<Node> nodes;
    for (std::int64_t i = 0; i < 40; ++i) nodes.push_back({47.0 + pos(rng), 8.0 + pos(rng), 1000 + i});
    std::vector<Edge> edges;
    std::uniform_int_distribution<std::uint32_t> pick(0, 39);
    for (int k = 0; k < 120; ++k) {
      const std::uint32_t a = pick(rng);
      const std::uint32_t b = pick(rng);
      const double d = vantrel::common::haversine_m(static_cast<float>(nodes[a].lat), static_cast<float>(nodes[a].lon),
                                                    static_cast<float>(nodes[b].lat), static_cast<float>(nodes[b].lon));
      // Lengths are at least 1.3 times the straight distance, rounded up, plus 1: 250.5 m gives
      // 325.65, then 326, then 327. No edge is thus shorter than the straight line between its
      // ends, which a search guided by that distance needs to stay exact. Whole metres also add up
      // without rounding error in double.
      edges.push_back({a, b, static_cast<float>(std::ceil(d * 1.3) + 1)});
    }
    const auto plain = corridor(nodes, edges);
    const auto restricted = corridor(nodes, edges, {{1, 2, 3}});  // bans nothing that exists
    for (std::uint32_t t = 1; t < 40; ++t) {
      const double want = reference_cost(edges, nodes.size(), 0, t);
      for (const CorridorGraph* g : {&plain, &restricted}) {
        const auto r = g->find_route(0, t, shortest(), 100'000);
        if (std::isinf(want)) {
          ASSERT_FALSE(r);
          continue;
        }
        ASSERT_TRUE(r) << "round " << round << " target " << t;
        // Only the cost and the two ends are compared, since different paths may share the lowest
        // cost.
        EXPECT_NEAR(r->cost, want, 1e-6);
        EXPECT_EQ(r->path.front(), 0u);
        EXPECT_EQ(r->path.back(), t);
      }
    }
  }
}

TEST(CorridorGraphTest, StationSnapPrefersASideRoadOverAMotorwayJunction) {
  // 0: junction next to the station, touching only motorway (0) and trunk (2) edges.
  // 1, 2: motorway nodes; 3: a side-road node about 300 m away.
  const std::vector<Node> nodes = {
      {47.0, 8.0, 1}, {47.0, 7.99, 2}, {47.0, 8.01, 3}, {47.0027, 8.0, 4}, {47.0054, 8.0, 5}};
  // The three edges form a loop, so each of the nodes 0, 1 and 2 has an edge in and an edge out
  // and can be snapped to.
  const std::vector<Edge> highway = {{1, 0, 760, 0}, {0, 2, 760, 2}, {2, 1, 1600, 0}};
  ChargingStation station;
  station.lat = 47.0;
  station.lon = 8.0001;

  auto with_side_road = highway;
  with_side_road.push_back({3, 4, 300, 11});
  with_side_road.push_back({4, 3, 300, 11});
  const auto snapped = corridor(nodes, with_side_road).snap_station(station, 1000);
  ASSERT_TRUE(snapped);
  // Node 0 is only about 8 m from the station, yet the side-road node at about 300 m is chosen.
  EXPECT_EQ(snapped->node, 3u);
  EXPECT_NEAR(snapped->distance_m, vantrel::common::haversine_m(47.0, 8.0001, 47.0027f, 8.0), 1e-9);

  const auto junction = corridor(nodes, highway).snap_station(station, 1000);
  // Without the side road, nodes 3 and 4 have no edges at all, so the snap falls back to the
  // nearest usable node.
  ASSERT_TRUE(junction);
  EXPECT_EQ(junction->node, 0u);

  // A mainline node entered from a side road counts as reachable off the mainline.
  auto entered = highway;
  // Node 3 gets an edge out but none in, so it cannot be the answer itself; its edge only changes
  // what touches node 0.
  entered.push_back({3, 0, 300, 11});
  const auto entry = corridor(nodes, entered).snap_station(station, 1000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->node, 0u);
}

TEST(CorridorGraphTest, SnapsSkipNodesWithoutBothDirections) {
  // 0: out-edges only; 1: in-edges only; 2 and 3: usable but farther.
  const std::vector<Node> nodes = {{47.0, 8.0, 1}, {47.0, 8.0001, 2}, {47.0, 8.002, 3}, {47.0, 8.003, 4}};
  const auto g = corridor(nodes, {{0, 2, 200}, {0, 1, 10}, {2, 3, 100}, {3, 2, 100}});
  // Node 2 lies about 150 m away, inside a radius of 1000 m but outside the 100 m tried below,
  // where nothing usable is left.
  EXPECT_EQ(g.snap_coord_routable(47.0, 8.0, 1000), 2u);
  ChargingStation station;
  station.lat = 47.0;
  station.lon = 8.0;
  ASSERT_TRUE(g.snap_station(station, 1000));
  EXPECT_EQ(g.snap_station(station, 1000)->node, 2u);
  EXPECT_FALSE(g.snap_coord_routable(47.0, 8.0, 100));
  EXPECT_FALSE(g.snap_station(station, 100));
  // Equal distances: the lower index.
  const std::vector<Node> twins = {{47.0, 8.0078125, 1}, {47.0, 7.9921875, 2}};  // exact in f32
  // Both nodes are 1/128 of a degree from longitude 8, about 590 m away, and floats hold these
  // values exactly, so the distances tie.
  EXPECT_EQ(corridor(twins, {{0, 1, 200}, {1, 0, 200}}).snap_coord_routable(47.0, 8.0, 1000), 0u);
}

// The snaps read only the nodes near their point: they must answer exactly as a
// scan of every node in index order would, ties and nodes right at the radius
// included.
TEST(CorridorGraphTest, SnapsAnswerAsAScanOfEveryNode) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::vector<Node> nodes;
  for (std::int64_t i = 0; i < 3000; ++i) {
    // Clusters of nodes on one point, so that distances tie.
    const double lat = 47.0 + (i % 7 == 0 && i > 0 ? nodes.back().lat - 47.0 : jitter(rng));
    // Nodes 7, 14, 21 and so on repeat the position of the node before them; index 0 is left out
    // because it has none to copy.
    const double lon = 10.0 + (i % 7 == 0 && i > 0 ? nodes.back().lon - 10.0 : jitter(rng));
    nodes.push_back({lat, lon, 100 + i});
  }
  std::vector<Edge> edges;
  std::uniform_int_distribution<std::uint32_t> pick(0, 2999);
  std::uniform_int_distribution<int> road(0, 13);
  for (int i = 0; i < 9000; ++i) {
    // Draws 0 to 8 become codes 0 to 3 and draws 9 to 13 become 11: a 6 gives 2, a 10 gives 11.
    // Mainline edges are the larger share, so nodes with and without a side road can both turn up.
    edges.push_back({pick(rng), pick(rng), 100.0f, static_cast<std::uint8_t>(road(rng) < 9 ? road(rng) % 4 : 11)});
  }
  const CorridorGraph g = corridor(nodes, edges);
  const auto distance = [&](std::uint32_t v, double lat, double lon) {
    return vantrel::common::haversine_m(lat, lon, g.lat()[v], g.lon()[v]);
  };
  const auto scan_coord = [&](double lat, double lon, double r) {
    std::optional<std::uint32_t> best;
    double best_d = 0.0;
    for (std::uint32_t v = 0; v < g.node_count(); ++v) {
      const double d = distance(v, lat, lon);
      // The strict comparison keeps the lower index on a tie, and a node exactly at the radius
      // counts.
      if (g.is_usable(v) && d <= r && (!best || d < best_d)) {
        best = v;
        best_d = d;
      }
    }
    return best;
  };
  const auto side_road = [&](std::uint32_t v) {
    for (const CorridorEdge& e : g.out_edges(v)) {
      if (e.highway_code > 3) return true;
    }
    // The graph is read through its outgoing edges here, so finding the edges into a node means
    // walking those of every node.
    for (std::uint32_t u = 0; u < g.node_count(); ++u) {
      for (const CorridorEdge& e : g.out_edges(u)) {
        if (e.target == v && u != v && e.highway_code > 3) return true;
      }
    }
    return false;
  };
  // Query points range over 0.25° while nodes stay within 0.2°, so some fall outside the area that
  // holds nodes.
  std::uniform_real_distribution<double> where(-0.25, 0.25);
  for (int q = 0; q < 60; ++q) {
    const double lat = 47.0 + where(rng);
    const double lon = 10.0 + where(rng);
    // Radii of 5 km and 20 km, and the exact distance of some node.
    for (const double r : {5000.0, 20000.0, distance(pick(rng), lat, lon)}) {
      EXPECT_EQ(g.snap_coord_routable(lat, lon, r), scan_coord(lat, lon, r)) << q << " " << r;
      std::optional<NodeDistance> any;
      std::optional<NodeDistance> access;
      for (std::uint32_t v = 0; v < g.node_count(); ++v) {
        const double d = distance(v, lat, lon);
        if (!g.is_usable(v) || !(d <= r)) continue;
        if (!any || d < any->distance_m) any = NodeDistance{v, d};
        // The side-road check comes last because it may scan the whole graph; it runs only for a
        // node that would improve the result.
        if ((!access || d < access->distance_m) && side_road(v)) access = NodeDistance{v, d};
      }
      ChargingStation station;
      station.lat = lat;
      station.lon = lon;
      EXPECT_EQ(g.snap_station(station, r), access ? access : any) << q << " " << r;
    }
  }
}

TEST(CorridorGraphTest, FindOutEdgeReturnsTheFirstStored) {
  // The two edges from 0 to 1 differ in length and code, and the first one is expected although
  // the later one is shorter.
  const auto g = corridor(row_of(3), {{0, 1, 100, 4}, {0, 2, 50}, {0, 1, 70, 6}});
  const auto first = g.find_out_edge(0, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->length_m, 100.0f);
  EXPECT_EQ(first->highway, "primary");
  EXPECT_FALSE(g.find_out_edge(1, 0));
  // An unknown start index gives an empty result, not an error.
  EXPECT_FALSE(g.find_out_edge(9, 0));
}

TEST(CorridorGraphTest, UnequalLengthsFailTheCallNamingBothLengths) {
  try {
    // The latitudes are one short. The FAIL after this is reached only if the constructor accepts
    // them.
    CorridorGraph g({1, 2, 3, 4}, {47, 47, 47}, {8, 8, 8, 8}, std::vector<std::vector<GraphEdge>>(4), {0, 0, 0, 0}, {});
    FAIL() << "constructed";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "corridor graph: lat length 3 != osm_ids length 4");
  }
  // Here the count of incoming edges is the odd one out, with two entries for one node.
  EXPECT_THROW(CorridorGraph({1}, {47}, {8}, std::vector<std::vector<GraphEdge>>(1), {0, 0}, {}), std::logic_error);
}

}  // namespace
}  // namespace velmora_routing
