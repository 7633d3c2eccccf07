// Grid queries: home cell, pruning, tie rules, corridor scoring, OSM-id lookup,
// damaged grids, and brute-force cross-checks on random graphs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "test_graphs.hpp"
#include "vantrel/common/geo.hpp"

namespace velmora_routing {
namespace {

using vantrel::common::haversine_m;
using vantrel::fixtures::EdgeSpec;
using vantrel::fixtures::GraphModel;
using vantrel::fixtures::NodeSpec;

// A power of two, so cell bounds, centres and mirrored positions are exact.
constexpr double kCell = 0.015625;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

NodeSpec at(double row_cells, double col_cells, std::int64_t osm_id = 0) {
  return {static_cast<float>(row_cells * kCell), static_cast<float>(col_cells * kCell), osm_id};
}

// A 3 × 3 grid at (0, 0); every node is in the main component and has one edge
// out and one in (a ring), unless edges are given.
GraphModel grid3(std::vector<NodeSpec> nodes, std::optional<std::vector<EdgeSpec>> edges = std::nullopt) {
  GraphModel model;
  model.version = 5;
  model.cell_size_deg = static_cast<float>(kCell);
  model.grid_rows = 3;
  model.grid_cols = 3;
  const auto n = static_cast<std::uint32_t>(nodes.size());
  if (edges) {
    model.edges = *edges;
  } else {
    for (std::uint32_t i = 0; i < n; ++i) model.edges.push_back({.source = i, .target = (i + 1) % n, .length_dm = 10});
  }
  model.nodes = std::move(nodes);
  model.main_component = std::vector<bool>(n, true);
  return model;
}

// Cell listing with explicit order: `cells[k]` lists the nodes of cell k.
void list_cells(GraphModel& model, const std::vector<std::vector<std::uint32_t>>& cells) {
  std::vector<std::uint32_t> starts{0};
  std::vector<std::uint32_t> members;
  for (const auto& cell : cells) {
    members.insert(members.end(), cell.begin(), cell.end());
    starts.push_back(static_cast<std::uint32_t>(members.size()));
  }
  model.cell_starts = starts;
  model.cell_nodes = members;
}

const auto kAcceptAll = [](std::uint32_t) { return true; };

double dist_to(const MappedGraph& g, double lat, double lon, std::uint32_t v) {
  return haversine_m(lat, lon, g.node_lat(v), g.node_lon(v));
}

TEST(SpatialTest, PointsOffTheGridFindNothing) {
  const MappedGraph g = test::open_model(grid3({at(0.001, 0.5), at(0.5, 2.999), at(1.5, 1.5)}));
  struct Case {
    double lat, lon;
  };
  // About 1 m beyond the south and east edges, and NaN (row/col 0, every distance NaN).
  const Case cases[] = {{-0.00001, 0.5 * kCell}, {0.5 * kCell, 3 * kCell + 0.00001}, {kNan, 0.5 * kCell},
                        {0.5 * kCell, kNan}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon);
    EXPECT_FALSE(g.find_nearest(c.lat, c.lon, 1e7, kAcceptAll));
    EXPECT_TRUE(g.find_within(c.lat, c.lon, 1e7).empty());
    EXPECT_FALSE(g.find_nearest_corridor_aligned(c.lat, c.lon, 1e7, 0.0, 0.0, 1.0));
  }
  EXPECT_EQ(g.find_nearest(0.00001, 0.5 * kCell, 10, kAcceptAll)->node, 0u);
}

TEST(SpatialTest, RadiusIsInclusive) {
  const MappedGraph g = test::open_model(grid3({at(1.3, 1.4), at(0.2, 0.2)}));
  const double lat = 1.5 * kCell, lon = 1.5 * kCell;
  const double d = dist_to(g, lat, lon, 0);
  const auto found = g.find_nearest(lat, lon, d, kAcceptAll);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (NodeDistance{0, d}));
  EXPECT_FALSE(g.find_nearest(lat, lon, d - 0.001, kAcceptAll));
  EXPECT_EQ(g.find_within(lat, lon, d), (std::vector<NodeDistance>{{0, d}}));
  EXPECT_TRUE(g.find_within(lat, lon, d - 0.001).empty());
}

TEST(SpatialTest, EqualDistancesKeepStoredOrder) {
  const double lat = 1.5 * kCell, lon = 1.5 * kCell;
  GraphModel model = grid3({at(1.5, 1.25), at(1.5, 1.75)});
  {
    const MappedGraph g = test::open_model(model);
    ASSERT_EQ(dist_to(g, lat, lon, 0), dist_to(g, lat, lon, 1));
    EXPECT_EQ(g.find_nearest(lat, lon, 1e4, kAcceptAll)->node, 0u);
  }
  // The same nodes stored the other way round in their cell.
  list_cells(model, {{}, {}, {}, {}, {1, 0}, {}, {}, {}, {}});
  const MappedGraph g = test::open_model(model);
  EXPECT_EQ(g.find_nearest(lat, lon, 1e4, kAcceptAll)->node, 1u);
  EXPECT_EQ(g.find_nearest_corridor_aligned(lat, lon, 1e4, 0, 0, 0)->node, 1u);
  const auto within = g.find_within(lat, lon, 1e4);
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[0].node, 1u);
  EXPECT_EQ(within[1].node, 0u);
}

TEST(SpatialTest, CellsWithEqualBoundPopByRowThenColumn) {
  const double lat = 1.5 * kCell, lon = 1.5 * kCell;
  // West (1,0) and east (1,2) neighbours, equally far; the east node has the lower index.
  {
    const MappedGraph g = test::open_model(grid3({at(1.5, 2.5), at(1.5, 0.5)}));
    ASSERT_EQ(dist_to(g, lat, lon, 0), dist_to(g, lat, lon, 1));
    EXPECT_EQ(g.find_nearest(lat, lon, 1e5, kAcceptAll)->node, 1u);
  }
  // North (2,1) and south (0,1) neighbours; the north node has the lower index.
  {
    const MappedGraph g = test::open_model(grid3({at(2.5, 1.5), at(0.5, 1.5)}));
    ASSERT_EQ(dist_to(g, lat, lon, 0), dist_to(g, lat, lon, 1));
    EXPECT_EQ(g.find_nearest(lat, lon, 1e5, kAcceptAll)->node, 1u);
  }
}

TEST(SpatialTest, HomeCellAnswersOnlyWhenCloserThanItsSides) {
  // Near the north side: the home node is farther than that side, the node
  // across it is closer and wins.
  {
    const MappedGraph g = test::open_model(grid3({at(1.1, 1.5), at(2.1, 1.5)}));
    EXPECT_EQ(g.find_nearest(1.9 * kCell, 1.5 * kCell, 1e5, kAcceptAll)->node, 1u);
  }
  // At the centre with a home node closer than every side, only the home cell
  // is scanned: a node listed in the neighbouring cell is not seen, even one
  // lying exactly at the query point.
  GraphModel model = grid3({at(1.45, 1.5), at(1.5, 1.5)});
  list_cells(model, {{}, {}, {}, {}, {0}, {1}, {}, {}, {}});
  const MappedGraph g = test::open_model(model);
  EXPECT_EQ(g.find_nearest(1.5 * kCell, 1.5 * kCell, 1e5, kAcceptAll)->node, 0u);
  // The full walk (radius query) does see it.
  EXPECT_EQ(g.find_within(1.5 * kCell, 1.5 * kCell, 1e4).front(), (NodeDistance{1, 0.0}));
}

TEST(SpatialTest, CorridorFoldsTheBearingDifference) {
  // One large cell around the reference point (0, 0). The query lies at
  // bearing 350° from it; A at bearing 10° (difference 20° once folded, 340°
  // if not) is nearer the query than B at bearing 320° (difference 30°).
  GraphModel model = grid3({{0.009848f, 0.001736f, 1}, {0.004979f, -0.004178f, 2}});
  model.cell_size_deg = 0.0625f;
  model.grid_min_lat = -0.03125f;
  model.grid_min_lon = -0.03125f;
  model.grid_rows = model.grid_cols = 1;
  const MappedGraph g = test::open_model(model);
  const double lat = 0.009848, lon = -0.001736;
  ASSERT_NEAR(vantrel::common::bearing_deg(0, 0, lat, lon), 350.0, 0.01);
  ASSERT_NEAR(vantrel::common::bearing_deg(0, 0, g.node_lat(0), g.node_lon(0)), 10.0, 0.01);
  ASSERT_NEAR(vantrel::common::bearing_deg(0, 0, g.node_lat(1), g.node_lon(1)), 320.0, 0.01);

  const auto aligned = g.find_nearest_corridor_aligned(lat, lon, 5000, 0, 0, 6.0);
  ASSERT_TRUE(aligned);
  EXPECT_EQ(aligned->node, 0u);
  EXPECT_EQ(aligned->distance_m, dist_to(g, lat, lon, 0));  // the plain distance, not the score
  // Weighted heavily, B (smaller difference) wins over the nearer A only if the fold is missing.
  EXPECT_EQ(g.find_nearest_corridor_aligned(lat, lon, 5000, 0, 0, 1000.0)->node, 0u);
  // Neither lies within 100 m.
  EXPECT_FALSE(g.find_nearest_corridor_aligned(lat, lon, 100, 0, 0, 6.0));
}

TEST(SpatialTest, PredicatesOfTheQueries) {
  // 0, 1, 2: a ring (routable both ways); 0 and 2 coincide; 3 has only an
  // out-edge, 4 only an in-edge.
  const double lat = 1.5 * kCell, lon = 1.5 * kCell;
  const std::vector<EdgeSpec> edges = {{.source = 0, .target = 1, .length_dm = 10},
                                       {.source = 1, .target = 2, .length_dm = 10},
                                       {.source = 1, .target = 4, .length_dm = 10},
                                       {.source = 2, .target = 0, .length_dm = 10},
                                       {.source = 3, .target = 0, .length_dm = 10}};
  const MappedGraph g = test::open_model(
      grid3({at(1.5, 1.5), at(1.52, 1.5), at(1.5, 1.5), at(1.5, 1.499), at(1.5, 1.5005)}, edges));
  EXPECT_EQ(g.find_within(lat, lon, 0.0), (std::vector<NodeDistance>{{0, 0.0}, {2, 0.0}}));

  std::vector<std::uint32_t> within;
  for (const auto& nd : g.find_within(lat, lon, 1e4)) within.push_back(nd.node);
  EXPECT_EQ(within, (std::vector<std::uint32_t>{0, 2, 3, 1}));  // 4 has no out-edge

  // Away from 0 and 2, nearest to 4 then 3.
  const double q_lat = 1.5 * kCell, q_lon = 1.5006 * kCell;
  const auto any = [&](std::uint32_t v) { return g.is_routable_any_direction(v); };
  const auto both = [&](std::uint32_t v) { return g.is_routable_both_directions(v); };
  EXPECT_EQ(g.find_nearest(q_lat, q_lon, 1e4, any)->node, 4u);
  EXPECT_EQ(g.find_nearest(q_lat, q_lon, 1e4, both)->node, 0u);
  const double w_lon = 1.4985 * kCell;
  EXPECT_EQ(g.find_nearest(q_lat, w_lon, 1e4, any)->node, 3u);
  EXPECT_EQ(g.find_nearest(q_lat, w_lon, 1e4, both)->node, 0u);
}

TEST(SpatialTest, RoutableNodeByOsmId) {
  std::vector<NodeSpec> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back(at(1.5, 0.1 * i, 100 + i));
  nodes[3].osm_id = nodes[8].osm_id = 77;
  GraphModel model = grid3(nodes);
  EXPECT_EQ(test::open_model(model).find_routable_node_by_osm_id(77), 3u);
  EXPECT_EQ(test::open_model(model).find_routable_node_by_osm_id(105), 5u);
  EXPECT_FALSE(test::open_model(model).find_routable_node_by_osm_id(12345));
  (*model.main_component)[3] = false;
  EXPECT_EQ(test::open_model(model).find_routable_node_by_osm_id(77), 8u);
  (*model.main_component)[8] = false;
  EXPECT_FALSE(test::open_model(model).find_routable_node_by_osm_id(77));
}

TEST(SpatialTest, DamagedGridsDoNotFailQueries) {
  const std::vector<NodeSpec> nodes = {at(0.5, 0.5), at(1.5, 1.5), at(2.5, 2.5)};
  struct Damage {
    const char* what;
    float cell, min_lat, min_lon;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Damage damages[] = {{"zero cell", 0.0f, 0.0f, 0.0f},
                            {"negative cell", -static_cast<float>(kCell), 0.0f, 0.0f},
                            {"NaN cell", nan, 0.0f, 0.0f},
                            {"NaN origin", static_cast<float>(kCell), nan, nan},
                            {"infinite cell", std::numeric_limits<float>::infinity(), 0.0f, 0.0f}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    GraphModel model = grid3(nodes);
    model.cell_size_deg = d.cell;
    model.grid_min_lat = d.min_lat;
    model.grid_min_lon = d.min_lon;
    list_cells(model, {{0}, {}, {}, {}, {1}, {}, {}, {}, {2}});
    const MappedGraph g = test::open_model(model);
    for (double q : {0.0, 0.5 * kCell, 1.5 * kCell, -1.0, kNan}) {
      if (auto found = g.find_nearest(q, q, 1e6, kAcceptAll)) {
        EXPECT_EQ(found->distance_m, dist_to(g, q, q, found->node));
      }
      for (const auto& nd : g.find_within(q, q, 1e6)) EXPECT_LE(nd.distance_m, 1e6);
      (void)g.find_nearest_corridor_aligned(q, q, 1e6, 0.0, 0.0, 2.0);
    }
  }
  // Nodes listed in the wrong cells, and a cell range past the node list.
  GraphModel model = grid3(nodes);
  list_cells(model, {{2}, {}, {}, {}, {0}, {}, {}, {}, {1}});
  (*model.cell_starts)[9] = 1000;
  const MappedGraph g = test::open_model(model);
  for (double q : {0.5 * kCell, 1.5 * kCell, 2.5 * kCell}) {
    const auto found = g.find_nearest(q, q, 1e6, kAcceptAll);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->distance_m, dist_to(g, q, q, found->node));
  }
}

// Brute-force cross-checks on random graphs, with query points on the grid,
// off it, and NaN.
TEST(SpatialTest, AgreesWithBruteForceOnRandomGraphs) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 12; ++round) {
    test::RandomGraphOptions options;
    options.nodes = 40 + 20 * (round % 4);
    options.edges = options.nodes;  // sparse: many nodes fail one predicate or another
    options.cell_size_deg = round % 3 == 0 ? 0.02f : 0.01f;
    const MappedGraph g = test::open_model(test::random_graph(rng, options));
    const double grid_span = g.cell_size_deg() * static_cast<double>(g.grid_rows());
    std::uniform_real_distribution<double> pos(-0.005, grid_span + 0.005);
    std::uniform_real_distribution<double> radius(0.0, 4000.0);
    const auto even = [](std::uint32_t v) { return v % 2 == 0; };
    const auto any = [&](std::uint32_t v) { return g.is_routable_any_direction(v); };

    for (int q = 0; q < 150; ++q) {
      double lat = g.grid_min_lat() + pos(rng);
      const double lon = g.grid_min_lon() + pos(rng);
      if (q % 50 == 49) lat = kNan;
      const double r = radius(rng);
      SCOPED_TRACE(testing::Message() << "round " << round << " query " << lat << ", " << lon << " r " << r);
      const bool on_grid = lat >= g.grid_min_lat() && lon >= g.grid_min_lon() && lat < g.grid_min_lat() + grid_span &&
                           lon < g.grid_min_lon() + grid_span;

      for (const NodePredicate accept : {NodePredicate(even), NodePredicate(any)}) {
        std::optional<NodeDistance> brute;
        for (std::uint32_t v = 0; v < g.node_count() && on_grid; ++v) {
          const double d = dist_to(g, lat, lon, v);
          if (accept(v) && d <= r && (!brute || d < brute->distance_m)) brute = NodeDistance{v, d};
        }
        const auto found = g.find_nearest(lat, lon, r, accept);
        ASSERT_EQ(found.has_value(), brute.has_value());
        if (found) {
          EXPECT_EQ(found->distance_m, dist_to(g, lat, lon, found->node));
          EXPECT_NEAR(found->distance_m, brute->distance_m, 1e-6 * brute->distance_m + 1e-9);
        }
      }
      // Heading weight 0 is the plain nearest routable node.
      EXPECT_EQ(g.find_nearest_corridor_aligned(lat, lon, r, 0.5, 0.5, 0.0), g.find_nearest(lat, lon, r, any));

      const auto within = g.find_within(lat, lon, r);
      std::vector<bool> listed(g.node_count(), false);
      for (std::size_t i = 0; i < within.size(); ++i) {
        const auto& nd = within[i];
        EXPECT_TRUE(g.is_routable_outbound(nd.node));
        EXPECT_EQ(nd.distance_m, dist_to(g, lat, lon, nd.node));
        EXPECT_LE(nd.distance_m, r);
        EXPECT_FALSE(listed[nd.node]);
        listed[nd.node] = true;
        if (i > 0) {
          EXPECT_LE(within[i - 1].distance_m, nd.distance_m);
        }
      }
      for (std::uint32_t v = 0; v < g.node_count() && on_grid; ++v) {
        if (g.is_routable_outbound(v) && dist_to(g, lat, lon, v) <= r * (1 - 1e-9)) {
          EXPECT_TRUE(listed[v]) << v;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora_routing
