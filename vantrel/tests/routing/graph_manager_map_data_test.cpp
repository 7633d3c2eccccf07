// Graph manager: road segments of a box, the nearest routable node of a
// coordinate, drive statistics along OSM ids, and the one-pass OSM-id lookup.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "peak_heap.hpp"
#include "routing/drive_stats.hpp"
#include "routing/graph_lookup.hpp"
#include "routing/map_data.hpp"
#include "routing/nearest_node.hpp"
#include "vantrel/common/geo.hpp"

namespace vantrel::routing {
namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;
using test::EdgeSpec;
using test::GraphModel;
using test::NodeSpec;
using test::partition;
using test::save;
using velmora_routing::GraphEdge;
using velmora_routing::MappedGraph;

GraphEdge edge_of(float length_m, std::uint8_t maxspeed_kmh) {
  GraphEdge e;
  e.length_m = length_m;
  e.maxspeed_kmh = maxspeed_kmh;
  return e;
}

TEST(DriveTime, ModelTable) {
  const struct {
    float length_m;
    std::uint8_t maxspeed;
    double seconds;
  } cases[] = {
      {300.0f, 0, 71.340659}, {20.0f, 130, 4.085973}, {1000.0f, 0, 209.802198}, {0.0f, 50, 8.0},
      {100.0f, 80, 100.0 / (80 * 0.78 * 0.9 / 3.6) + 5}, {24.9f, 29, 24.9f / (29 * 0.45 * 0.6 / 3.6) + 12},
  };
  for (const auto& c : cases) EXPECT_NEAR(edge_drive_time_s(edge_of(c.length_m, c.maxspeed)), c.seconds, 1e-6);
}

TEST(HighwayRank, Table) {
  const std::pair<const char*, int> cases[] = {{"motorway_link", 0}, {"trunk", 1},     {"primary_link", 2},
                                               {"secondary", 3},     {"tertiary_link", 4}, {"service", 5},
                                               {"unclassified", 5},  {"living_street", 6}, {"road", 6}};
  for (const auto& [name, rank] : cases) EXPECT_EQ(highway_rank(name), rank) << name;
}

// a → b one way (1000 m, no limit), b ↔ c (300 m); d carries a's OSM id again
// but is isolated, e repeats c's id after it. Every node counts as routable only
// when it has an edge.
class GraphManagerDriveStats : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<NodeSpec> nodes = {{47.0f, 8.0f, 1}, {47.0f, 8.013f, 2}, {47.0f, 8.017f, 3}, {47.1f, 8.0f, 1},
                                   {47.0f, 8.02f, 3}};
    std::vector<EdgeSpec> edges = {{.source = 0, .target = 1, .length_dm = 10000},
                                   {.source = 1, .target = 2, .length_dm = 3000},
                                   {.source = 2, .target = 1, .length_dm = 3000},
                                   {.source = 4, .target = 2, .length_dm = 10}};
    GraphModel model = test::model_with_grid(nodes, edges);
    model.main_component = std::vector<bool>(nodes.size(), true);
    ASSERT_TRUE(manager_.load_mapped_graph(save(dir_.path() / "g.bin", model)));
  }
  ScratchDir dir_;
  GraphManager manager_;
};

TEST_F(GraphManagerDriveStats, SumsLengthsAndTimesSkippingRepeatedNodes) {
  const std::int64_t ids[] = {1, 1, 2, 3, 2};
  const auto stats = estimate_drive_stats_along_osm_route(manager_, ids);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_DOUBLE_EQ(stats->distance_m, 1600.0);
  EXPECT_NEAR(stats->time_s, 209.802198 + 2 * 71.340659, 1e-6);
}

TEST_F(GraphManagerDriveStats, TheFirstFailingIdOrPairWins) {
  const struct {
    std::vector<std::int64_t> ids;
    std::string message;
  } cases[] = {
      {{1}, "At least 2 OSM node IDs required"},
      {{2, 1}, "No directed edge from OSM 2 to 1 on active graph"},
      {{1, 999}, "OSM node 999 not found on active routable graph"},
      {{2, 1, 999}, "No directed edge from OSM 2 to 1 on active graph"},
      {{999, 2, 1}, "OSM node 999 not found on active routable graph"},
      {{1, 3}, "No directed edge from OSM 1 to 3 on active graph"},
  };
  for (const auto& c : cases) {
    const auto stats = estimate_drive_stats_along_osm_route(manager_, c.ids);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message(), c.message);
  }
  GraphManager empty;
  const std::int64_t ids[] = {1, 2};
  EXPECT_EQ(estimate_drive_stats_along_osm_route(empty, ids).error().message(),
            "No binary graph loaded. Call LoadGraphFile first.");
  EXPECT_EQ(estimate_drive_stats_along_osm_route(empty, std::span(ids, 1)).error().message(),
            "At least 2 OSM node IDs required");
}

// The one-pass lookup agrees with the per-id scan, duplicates and unroutable nodes included.
TEST(OsmIdLookup, MatchesTheLinearScanPerId) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<NodeSpec> nodes;
    std::uniform_int_distribution<std::int64_t> id(1, 40);
    for (int i = 0; i < 60; ++i) nodes.push_back({47.0f + 0.001f * i, 8.0f, id(rng)});
    std::vector<EdgeSpec> edges;
    std::uniform_int_distribution<std::uint32_t> node(0, 59);
    for (int j = 0; j < 50; ++j) edges.push_back({.source = node(rng), .target = node(rng), .length_dm = 10});
    const ScratchDir dir;
    const auto graph = MappedGraph::open(save(dir.path() / "g.bin", test::model_with_grid(nodes, edges))).value();
    std::vector<std::int64_t> queries;
    for (int q = 0; q < 30; ++q) queries.push_back(id(rng) - 2);  // some absent, some repeated
    const auto resolved = resolve_routable_osm_ids(graph, queries);
    ASSERT_TRUE(resolved) << resolved.error().message();
    ASSERT_EQ(resolved->size(), queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
      EXPECT_EQ((*resolved)[q], graph.find_routable_node_by_osm_id(queries[q])) << queries[q];
    }
  }
}

// Partition P (47.0–47.5, 8.0–8.5) and a coarse graph reaching into a box P does
// not cover; their node counts tell them apart.
class GraphManagerMapData : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<NodeSpec> nodes = {{47.2f, 8.2f, 1}, {47.2f, 8.2001f, 2}, {47.2f, 8.2002f, 3}, {47.2003f, 8.2f, 4},
                                   {47.2f, 8.23f, 5}};
    const std::uint8_t elevation = fixtures::kFlagElevation;
    std::vector<EdgeSpec> edges = {
        // a ↔ b, 10 m residential, climbing 1 m: one segment
        {.source = 0, .target = 1, .length_dm = 100, .highway_code = 11, .flags = elevation, .elev_from_dm = 4000,
         .elev_to_dm = 4010},
        {.source = 1, .target = 0, .length_dm = 100, .highway_code = 11, .flags = elevation, .elev_from_dm = 4010,
         .elev_to_dm = 4000},
        // b ↔ c, 0.5 m, primary one way and primary_link back: one segment
        {.source = 1, .target = 2, .length_dm = 5, .highway_code = 4},
        {.source = 2, .target = 1, .length_dm = 5, .highway_code = 5},
        // a ↔ d, motorway one way and trunk back: two segments
        {.source = 0, .target = 3, .length_dm = 334, .highway_code = 0},
        {.source = 3, .target = 0, .length_dm = 334, .highway_code = 2 /* trunk */},
        // c → e leaves the box; e has no way out
        {.source = 2, .target = 4, .length_dm = 2000, .highway_code = 200},
    };
    GraphModel model = test::model_with_grid(nodes, edges);
    model.main_component = std::vector<bool>(nodes.size(), true);
    save(dir_.path() / "p.bin", model);
    save(dir_.path() / "coarse.bin", test::line_graph(46.0, 7.0, 4, 500));
    const routing_store::PartitionMeta parts[] = {partition("P", "p.bin", 47.0, 8.0, 47.5, 8.5)};
    fixtures::write_routing_manifest(dir_.path() / "m.json", "coarse.bin", parts);
    ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(dir_.path() / "m.json"));
    velmora_routing::EvConfig config;
    config.base_consumption_wh_per_km = 210.0f;
    config.battery_capacity_kwh = 50.0f;
    manager_.set_ev_config(config);
  }
  std::vector<ArtifactRoadSegment> segments(double capacity = 60.0, double soc = 100.0, std::size_t maximum = 100) {
    auto result = get_artifact_road_segments(manager_, kBox, maximum, capacity, soc);
    if (!result) throw std::runtime_error(result.error().debug());
    return *result;
  }
  static constexpr BBox kBox{47.19, 8.19, 47.21, 8.21};

  ScratchDir dir_;
  GraphManager manager_;
};

TEST_F(GraphManagerMapData, SegmentFieldsOrderAndDirections) {
  const auto list = segments();
  ASSERT_TRUE(manager_.fine_partition_overlays()[0].cached);  // served through the cache
  EXPECT_EQ(manager_.active_graph_label(), "coarse");         // and not switched to

  std::vector<std::tuple<std::string, std::int64_t>> seen;
  for (const auto& s : list) seen.emplace_back(s.highway, s.id);
  const auto id = [](std::uint64_t node, std::uint64_t edge) { return static_cast<std::int64_t>(node << 32 | edge); };
  // By rank; of a road's two directions the one met first (from the candidate nearest the centre).
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::int64_t>>{{"motorway", id(0, 1)},
                                                                      {"trunk", id(3, 6)},
                                                                      {"primary", id(1, 3)},
                                                                      {"residential", id(0, 0)},
                                                                      {"road", id(2, 5)}}));

  const auto graph = MappedGraph::open(dir_.path() / "p.bin").value();
  const auto ev = velmora_routing::EvProfile::from_config(manager_.ev_config());
  const ArtifactRoadSegment& residential = list[3];
  const double energy = ev.compute_energy_inline(graph.edge(0));
  EXPECT_DOUBLE_EQ(residential.length_m, 10.0);
  EXPECT_DOUBLE_EQ(residential.energy_wh, energy);
  EXPECT_DOUBLE_EQ(residential.wh_per_km, energy / 0.01);
  EXPECT_DOUBLE_EQ(residential.elev_from_m, 400.0);
  EXPECT_DOUBLE_EQ(residential.elev_to_m, 401.0);
  EXPECT_NEAR(residential.grade_percent, 1.0 / std::sqrt(99.0) * 100.0, 1e-4);
  EXPECT_DOUBLE_EQ(residential.soc_delta_percent, -energy / 60'000.0 * 100.0);
  EXPECT_DOUBLE_EQ(residential.soc_after_percent, 100.0 + residential.soc_delta_percent);
  EXPECT_EQ(residential.geometry[0], (std::pair<double, double>{8.2f, 47.2f}));  // longitude first
  EXPECT_TRUE(residential.from_artifact);

  const ArtifactRoadSegment& primary = list[2];
  EXPECT_EQ(primary.wh_per_km, 0.0);  // 0.5 m: too short for a rate
  EXPECT_EQ(primary.elev_from_m, -1.0);
  EXPECT_EQ(primary.elev_to_m, -1.0);
  EXPECT_EQ(primary.grade_percent, 0.0);
  EXPECT_EQ(list[4].geometry[1], (std::pair<double, double>{8.23f, 47.2f}));  // the end may lie outside the box
}

TEST_F(GraphManagerMapData, CapacityAndReferenceCharge) {
  const auto graph = MappedGraph::open(dir_.path() / "p.bin").value();
  const double energy = velmora_routing::EvProfile::from_config(manager_.ev_config()).compute_energy_inline(graph.edge(0));
  EXPECT_DOUBLE_EQ(segments(0.0)[3].soc_delta_percent, -energy / 50'000.0 * 100.0);  // the configured capacity
  for (const double soc : {0.0, 120.0, -5.0}) {
    for (const auto& s : segments(60.0, soc)) EXPECT_EQ(s.soc_after_percent, 0.0) << soc;
  }
  EXPECT_DOUBLE_EQ(segments(60.0, 0.5)[3].soc_after_percent, std::max(0.5 - energy / 60'000.0 * 100.0, 0.0));
  EXPECT_EQ(segments(60.0, 100.0, 2).size(), 2u);
}

TEST_F(GraphManagerMapData, BoxOutsideEveryPartitionIsServedFromTheCoarseGraph) {
  const auto list = get_artifact_road_segments(manager_, {45.99, 6.99, 46.01, 7.01}, 100, 60.0, 100.0);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 3u);  // the coarse line's three two-way roads
  EXPECT_FALSE(manager_.fine_partition_overlays()[0].cached);
}

TEST(GraphManagerRoadSegments, NeedAManifest) {
  ScratchDir dir;
  GraphManager manager;
  ASSERT_TRUE(manager.load_mapped_graph(save(dir.path() / "g.bin", test::line_graph(47.2, 8.2, 3))));
  EXPECT_EQ(get_artifact_road_segments(manager, {47, 8, 48, 9}, 10, 0, 0).error().message(),
            "No routing manifest loaded");
}

// Loads `model` as the coarse graph of a manifest without partitions, written
// into `dir`; returns the graph file.
fs::path load_as_coarse_graph(GraphManager& manager, const ScratchDir& dir, const GraphModel& model) {
  const auto path = save(dir.path() / "coarse.bin", model);
  fixtures::write_routing_manifest(dir.path() / "m.json", "coarse.bin", {});
  if (!manager.load_mapped_graph_from_manifest(dir.path() / "m.json")) throw std::runtime_error("manifest not loaded");
  return path;
}

// A square road lattice with motorways every `motorway_every` rows.
GraphModel lattice(std::uint32_t side, std::uint32_t motorway_every) {
  fixtures::RoadLatticeOptions options;
  options.rows = side;
  options.cols = side;
  options.motorway_every = motorway_every;
  options.link_every = 10;
  return fixtures::make_road_lattice(options);
}

// On a road lattice: within a rank nearer midpoints come first, a cut keeps the
// prefix of the full list, and each road appears once per rank.
TEST(GraphManagerRoadSegments, LatticeOrderingAndCut) {
  ScratchDir dir;
  GraphManager manager;
  load_as_coarse_graph(manager, dir, lattice(60, 20));

  const BBox box{47.01, 10.01, 47.05, 10.07};
  const auto all = get_artifact_road_segments(manager, box, 100'000, 60, 80).value();
  ASSERT_GT(all.size(), 300u);
  const double clat = (box.min_lat + box.max_lat) / 2, clon = (box.min_lon + box.max_lon) / 2;
  const auto key = [&](const ArtifactRoadSegment& s) {
    const auto& g = s.geometry;
    return std::tuple(highway_rank(s.highway),
                      common::haversine_m(clat, clon, (g[0].second + g[1].second) / 2, (g[0].first + g[1].first) / 2),
                      s.id);
  };
  std::set<std::tuple<std::pair<double, double>, std::pair<double, double>, int>> roads;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(key(all[i - 1]), key(all[i]));
    }
    const auto& g = all[i].geometry;
    EXPECT_TRUE(roads.insert({std::min(g[0], g[1]), std::max(g[0], g[1]), highway_rank(all[i].highway)}).second);
    EXPECT_TRUE(box.min_lat <= g[0].second && g[0].second <= box.max_lat && box.min_lon <= g[0].first &&
                g[0].first <= box.max_lon);
  }
  EXPECT_EQ(highway_rank(all.front().highway), 0);
  const auto cut = get_artifact_road_segments(manager, box, 150, 60, 80).value();
  ASSERT_EQ(cut.size(), 150u);
  for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i].id, all[i].id);
}

// The ids of the answer as it was found before the scan kept only the best:
// every segment of the box collected, with a set of the roads seen, then sorted
// and cut.
std::vector<std::int64_t> every_segment_sorted_then_cut(const MappedGraph& graph, const BBox& box,
                                                        std::size_t maximum) {
  const double clat = (box.min_lat + box.max_lat) / 2, clon = (box.min_lon + box.max_lon) / 2;
  const double radius = 1.05 * std::max(common::haversine_m(clat, clon, box.min_lat, box.min_lon),
                                        common::haversine_m(clat, clon, box.max_lat, box.max_lon));
  std::set<std::tuple<std::uint32_t, std::uint32_t, int>> seen;
  std::vector<std::tuple<int, double, std::int64_t>> kept;
  for (const auto& candidate : graph.find_within(clat, clon, radius)) {
    const std::uint32_t u = candidate.node;
    const double lat = graph.node_lat(u), lon = graph.node_lon(u);
    if (!(box.min_lat <= lat && lat <= box.max_lat && box.min_lon <= lon && lon <= box.max_lon)) continue;
    const auto range = graph.out_edge_range(u);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const GraphEdge edge = graph.edge(e);
      const std::uint32_t t = edge.target;
      const int rank = highway_rank(edge.highway.value_or("road"));
      if (!seen.insert({std::min(u, t), std::max(u, t), rank}).second) continue;
      const double mid_lat = (lat + graph.node_lat(t)) / 2, mid_lon = (lon + graph.node_lon(t)) / 2;
      kept.emplace_back(rank, common::haversine_m(clat, clon, mid_lat, mid_lon),
                        static_cast<std::int64_t>(std::uint64_t{u} << 32 | e));
    }
  }
  std::ranges::sort(kept);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < std::min(maximum, kept.size()); ++i) ids.push_back(std::get<2>(kept[i]));
  return ids;
}

std::vector<std::int64_t> ids_of(const std::vector<ArtifactRoadSegment>& segments) {
  std::vector<std::int64_t> ids;
  for (const auto& s : segments) ids.push_back(s.id);
  return ids;
}

// Small graphs made to tie: nodes on a few points around the box centre (several
// on most, some outside the box), two-way roads whose directions have the same
// or another class, repeated edges, loops, nodes outside the main component.
TEST(GraphManagerRoadSegments, KeepingTheBestWhileScanningAnswersAsCollectingEveryRoad) {
  const BBox box{47.195, 8.195, 47.205, 8.205};
  const std::uint8_t codes[] = {0, 1, 2, 4, 11, 12, 13, 200};
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> step(-3, 3);  // ±3 lies outside the box
  std::uniform_int_distribution<std::uint32_t> node(0, 39);
  std::uniform_int_distribution<std::size_t> code(0, std::size(codes) - 1);
  for (int round = 0; round < 30; ++round) {
    std::vector<NodeSpec> nodes;
    for (int i = 0; i < 40; ++i) nodes.push_back({47.2f + 0.002f * step(rng), 8.2f + 0.002f * step(rng), 100 + i});
    std::vector<EdgeSpec> edges;
    for (int j = 0; j < 120; ++j) {
      const EdgeSpec e{.source = node(rng), .target = node(rng), .length_dm = 50, .highway_code = codes[code(rng)]};
      edges.push_back(e);
      if (rng() % 2 == 0) {
        const std::uint8_t back = rng() % 3 == 0 ? codes[code(rng)] : e.highway_code;
        edges.push_back({.source = e.target, .target = e.source, .length_dm = 50, .highway_code = back});
      }
      if (rng() % 8 == 0) edges.push_back(e);
    }
    GraphModel model = test::model_with_grid(nodes, edges);
    model.main_component = std::vector<bool>(nodes.size());
    for (std::size_t v = 0; v < nodes.size(); ++v) (*model.main_component)[v] = rng() % 10 != 0;
    const ScratchDir dir;
    GraphManager manager;
    const auto graph = MappedGraph::open(load_as_coarse_graph(manager, dir, model)).value();
    for (const std::size_t maximum : {1, 2, 5, 20, 1000}) {
      const auto got = get_artifact_road_segments(manager, box, maximum, 60, 80);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(ids_of(*got), every_segment_sorted_then_cut(graph, box, maximum)) << round << " at " << maximum;
    }
  }
}

// A box of 22,500 junctions and some 40,000 roads cut to 100: the same answer,
// and the call holds no record per road, only the grid query's list of nodes.
TEST(GraphManagerRoadSegments, ALargeBoxWithASmallLimitHoldsLittle) {
  ScratchDir dir;
  GraphManager manager;
  const auto graph = MappedGraph::open(load_as_coarse_graph(manager, dir, lattice(150, 50))).value();
  BBox box{90, 180, -90, -180};
  for (std::uint32_t v = 0; v < graph.node_count(); ++v) {
    box = {std::min<double>(box.min_lat, graph.node_lat(v)), std::min<double>(box.min_lon, graph.node_lon(v)),
           std::max<double>(box.max_lat, graph.node_lat(v)), std::max<double>(box.max_lon, graph.node_lon(v))};
  }
  ASSERT_GT(every_segment_sorted_then_cut(graph, box, SIZE_MAX).size(), 40'000u);

  ASSERT_TRUE(get_artifact_road_segments(manager, box, 100, 60, 80));  // the graph is opened and cached
  std::vector<ArtifactRoadSegment> got;
  const auto peak =
      vantrel::test::peak_heap_bytes([&] { got = get_artifact_road_segments(manager, box, 100, 60, 80).value(); });
  EXPECT_EQ(ids_of(got), every_segment_sorted_then_cut(graph, box, 100));
  // Under 40 bytes a node here; a record per road held until the cut took 17 MB.
  if (peak) {
    EXPECT_LT(*peak, std::size_t{64} * graph.node_count()) << "bytes";
  }
}

TEST_F(GraphManagerMapData, NearestNodeSwitchesToThePartitionOfThePoint) {
  // About 33 m south of node 1.
  const auto found = find_nearest_routable_by_coordinates(manager_, 47.1997, 8.2, 100.0);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->osm_id, 1);
  EXPECT_EQ((*found)->lat, 47.2f);
  EXPECT_NEAR((*found)->distance_m, common::haversine_m(47.1997, 8.2, 47.2f, 8.2f), 1e-9);
  EXPECT_NEAR((*found)->distance_m, 33.0, 1.0);
  EXPECT_EQ(manager_.active_graph_label(), "P");
  EXPECT_TRUE(manager_.fine_partition_overlays()[0].active);
  EXPECT_FALSE(find_nearest_routable_by_coordinates(manager_, 47.21, 8.21, 10.0).value());

  GraphManager empty;
  EXPECT_EQ(find_nearest_routable_by_coordinates(empty, 47.2, 8.2, 100).error().message(),
            "No binary graph loaded. Call LoadGraphFile first.");
}

}  // namespace
}  // namespace vantrel::routing
