// The route pipeline on a small partitioned region and on a long sparse road:
// which stage answers which request, the fallbacks between stages, the per-leg
// refinement, the corridor widths and the error exits.

#include "routing/route_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "fixtures/partitioned_region.hpp"
#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/legs.hpp"
#include "routing/nearest_node.hpp"
#include "small_region_test_support.hpp"
#include "vantrel/common/geo.hpp"

namespace vantrel::routing {
namespace {

using common::log::Level;
using common::log::ScopedCapture;
using routing_store::PartitionMeta;
using test::count_containing;
using test::lerp;
using velmora_routing::MappedGraph;

constexpr std::size_t kSteps = 2'000'000;

bool any_matches(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  return std::ranges::any_of(lines, [&](const std::string& line) { return std::regex_match(line, re); });
}

// The warning of a merged stage whose corridor lacks a partition file.
std::string missing_partition_warning(std::string_view stage, std::string_view id, const std::filesystem::path& file) {
  return fmt::format("{}: partition '{}' is missing ({}: No such file or directory); no route on merged graph", stage,
                     id, file.string());
}

common::Result<RouteFastOutcome> fast(GraphManager& manager, std::span<const LatLon> waypoints,
                                      std::string_view profile = "car-short") {
  return calculate_route_fast_outcome(manager, waypoints, profile, kSteps, std::nullopt, std::nullopt);
}

// ---------------------------------------------------------------------------

TEST(CorridorWidthsTest, FollowTheRouteLength) {
  struct Case {
    double d;
    double tight;
    double expanded;
    std::vector<double> wide;
  };
  const Case cases[] = {
      {5'000, 6.25, 24.5, {}},
      {30'000, 14, 40, {}},  // 20 capped
      {30'001, 22 + 30.001 * 0.28, 2 * (22 + 30.001 * 0.28) + 12, {}},
      {100'000, 50, 90, {}},
      {100'001, 22 + 100.001 * 0.28, 90, {40, 80, 140}},
      {250'000, 55, 90, {40, 80, 140}},
      {250'001, 55, 90, {40, 80, 140, 220}},
  };
  for (const Case& c : cases) {
    const CorridorWidths w = corridor_widths(c.d);
    EXPECT_DOUBLE_EQ(w.tight_km, c.tight) << c.d;
    EXPECT_DOUBLE_EQ(w.expanded_km, c.expanded) << c.d;
    EXPECT_EQ(w.wide_buffers_km, c.wide) << c.d;
  }
}

// ---------------------------------------------------------------------------
// The small partitioned region: a 3 × 3 grid of partitions over some 36 km.

class PipelineRegionTest : public test::SmallRegionTest {
protected:
  // A manifest of the region's partitions with `extra` in front of them.
  std::filesystem::path manifest_with(const std::string& name, std::vector<PartitionMeta> extra) const {
    extra.insert(extra.end(), region_->partitions.begin(), region_->partitions.end());
    const auto path = dir_->path() / name;
    fixtures::write_routing_manifest(path, region_->coarse.filename().string(), extra);
    return path;
  }

  void load(const std::filesystem::path& manifest) {
    ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(manifest));
  }
};

TEST_F(PipelineRegionTest, ErrorsBeforeAnySearch) {
  const std::vector<LatLon> one = {{47.1, 10.1}};
  EXPECT_EQ(fast(manager_, one).error().message(), "At least 2 waypoints required for route calculation");
  const std::vector<LatLon> two = {{47.1, 10.1}, {47.2, 10.2}};
  EXPECT_EQ(fast(manager_, two).error().message(), "No binary graph loaded. Call LoadGraphFile first.");
}

TEST_F(PipelineRegionTest, WithoutManifestOneSearchOnTheLoadedGraph) {
  ASSERT_TRUE(manager_.load_mapped_graph(region_->whole));
  const std::vector<LatLon> wps = {lerp(part("p0-0"), 0.5, 0.5), lerp(part("p2-2"), 0.5, 0.5)};
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps);
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto direct = calculate_route_on_active_graph(manager_, std::nullopt, wps,
                                                               velmora_routing::CarProfile::car_short(), kSteps);
  ASSERT_TRUE(direct);
  EXPECT_EQ(outcome->osm_node_ids, direct->osm_node_ids);
  EXPECT_EQ(outcome->cost, direct->cost);
  EXPECT_FALSE(outcome->merged_corridor);
  const auto info = capture.messages(Level::Info);
  EXPECT_EQ(count_containing(info, "Switching active mapped graph"), 0u);
  EXPECT_EQ(info.front(), "Route calculation using profile 'car-short' (distance (meters))");
}

TEST_F(PipelineRegionTest, ARaisedCancellationTokenEndsTheCallWithoutFallingBack) {
  // A single graph, and a manifest whose single partition, coarse graph and corridors would all be tried.
  const std::vector<LatLon> inside = {lerp(part("p0-0"), 0.2, 0.2), lerp(part("p0-0"), 0.6, 0.5)};
  const std::vector<LatLon> across = {lerp(part("p0-0"), 0.3, 0.3), lerp(part("p1-1"), 0.5, 0.5),
                                      lerp(part("p2-2"), 0.7, 0.7)};
  const common::CancellationToken cancel = common::CancellationToken::make();
  cancel.cancel();
  struct Case {
    const char* name;
    bool manifest;
    const std::vector<LatLon>& waypoints;
  } cases[] = {{"one graph", false, across}, {"one partition", true, inside}, {"across partitions", true, across}};
  for (const auto& c : cases) {
    if (c.manifest) {
      load(region_->manifest);
    } else {
      ASSERT_TRUE(manager_.load_mapped_graph(region_->whole));
    }
    ScopedCapture capture("info");
    auto outcome =
        calculate_route_fast_outcome(manager_, c.waypoints, "car-short", kSteps, std::nullopt, std::nullopt, cancel);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message(), kRouteCancelled) << c.name;
    // No stage ran a search, and none fell back to the next.
    EXPECT_EQ(count_containing(capture.messages(Level::Info), "Waypoint 0"), 0u) << c.name;
    EXPECT_EQ(count_containing(capture.messages(Level::Warn), "using coarse"), 0u) << c.name;
  }
  // A token never raised changes nothing.
  EXPECT_TRUE(calculate_route_fast_outcome(manager_, across, "car-short", kSteps, std::nullopt, std::nullopt,
                                           common::CancellationToken::make()));
}

TEST_F(PipelineRegionTest, OnePartitionHoldingEveryWaypointAnswersAlone) {
  load(region_->manifest);
  const std::vector<LatLon> wps = {lerp(part("p0-0"), 0.2, 0.2), lerp(part("p0-0"), 0.6, 0.5)};
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps, "car-fast");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->merged_corridor);
  const auto info = capture.messages(Level::Info);
  EXPECT_EQ(info.front(), "Route calculation using profile 'car-fast' (time (seconds))");
  EXPECT_EQ(count_containing(info, fmt::format("Route on single local partition 'p0-0' ({} pts) \u2014 skipping "
                                               "coarse pipeline",
                                               outcome->geometry.size())),
            1u);
  EXPECT_EQ(count_containing(info, "Switching active mapped graph to 'coarse'"), 0u);
}

TEST_F(PipelineRegionTest, TightMergedCorridorAnswersAcrossPartitions) {
  load(region_->manifest);
  const std::vector<LatLon> wps = {lerp(part("p0-0"), 0.3, 0.3), lerp(part("p2-2"), 0.7, 0.7)};
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->merged_corridor);
  const auto& merged = *outcome->merged_corridor;
  ASSERT_EQ(merged.path.size(), outcome->osm_node_ids.size());
  for (std::size_t i = 0; i < merged.path.size(); ++i) {
    EXPECT_EQ(merged.graph->nodes()[merged.path[i]].osm_id, outcome->osm_node_ids[i]);
  }
  const auto info = capture.messages(Level::Info);
  EXPECT_TRUE(any_matches(info, R"(Tight merged corridor: parts=9, nodes=8100, edges=\d+, merge_ms=\d+, )"
                                R"(route_ms=\d+, cost=\d+\.\d)"));
  // The fine union is never worse than the main roads alone.
  GraphSession session = manager_.begin_graph_session();
  ASSERT_TRUE(manager_.switch_active_graph_label(session, "coarse"));
  const auto coarse = calculate_route_on_active_graph(session, std::nullopt, wps,
                                                               velmora_routing::CarProfile::car_short(), kSteps);
  ASSERT_TRUE(coarse);
  EXPECT_LE(outcome->cost, coarse->cost);
}

TEST_F(PipelineRegionTest, SinglePartitionFailuresFallThroughToTheCoarsePipeline) {
  // "wide" claims the whole region but holds only p0-0's roads; "ghost" names no file.
  const auto& first = region_->partitions.front();
  const auto& last = region_->partitions.back();
  const PartitionMeta whole_box{"", "", first.min_lat, first.min_lon, last.max_lat, last.max_lon, 0, 0};
  auto wide = whole_box;
  wide.id = "wide";
  wide.file = "p0-0.vlmr";
  auto ghost = whole_box;
  ghost.id = "ghost";
  ghost.file = "ghost.vlmr";
  const std::vector<LatLon> wps = {lerp(part("p0-0"), 0.3, 0.3), lerp(part("p2-2"), 0.7, 0.7)};

  load(manifest_with("wide.json", {wide}));
  {
    ScopedCapture capture("info");
    auto outcome = fast(manager_, wps);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(outcome->merged_corridor);
    const auto warn = capture.messages(Level::Warn);
    EXPECT_TRUE(any_matches(warn, R"(Local partition 'wide' route failed \(No routable node found within 5km of )"
                                  R"(waypoint 1 \(.*\)\); using coarse)"));
  }

  // A missing file fails the single-partition stage and every merge it is part of.
  GraphManager fresh;
  ASSERT_TRUE(fresh.load_mapped_graph_from_manifest(manifest_with("ghost.json", {ghost})));
  ScopedCapture capture("info");
  auto outcome = fast(fresh, wps);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->merged_corridor);
  const auto warn = capture.messages(Level::Warn);
  const auto expected = missing_partition_warning("Tight merged corridor", "ghost", dir_->path() / "ghost.vlmr");
  EXPECT_EQ(count_containing(warn, expected), 1u);
}

// A corridor partition whose file is gone: the merged stages fail with a warning
// instead of snapping the destination to a node of a neighbouring partition some
// 10 km away, and the refinement brings the route to the destination.
TEST_F(PipelineRegionTest, AMissingPartitionFailsTheMergedAttempts) {
  std::vector<PartitionMeta> parts = region_->partitions;
  auto& gone = *std::ranges::find(parts, "p2-2", &PartitionMeta::id);
  gone.file = "gone.vlmr";
  const auto path = dir_->path() / "gone.json";
  fixtures::write_routing_manifest(path, region_->coarse.filename().string(), parts);
  load(path);
  const std::vector<LatLon> wps = {lerp(part("p0-0"), 0.5, 0.5), lerp(part("p2-2"), 0.85, 0.85)};
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->merged_corridor);
  const auto warn = capture.messages(Level::Warn);
  const auto expected = missing_partition_warning("Tight merged corridor", "p2-2", dir_->path() / "gone.vlmr");
  EXPECT_EQ(count_containing(warn, expected), 1u);
  EXPECT_TRUE(any_matches(capture.messages(Level::Info), R"(Per-leg refinement: partition_candidates=\d+ .*)"));
  // The destination lies among the main roads of the coarse graph, which are 2.4 km apart.
  ASSERT_FALSE(outcome->geometry.empty());
  const LatLon end = outcome->geometry.back();
  EXPECT_LT(common::haversine_m(end.lat, end.lon, wps[1].lat, wps[1].lon), 2000.0);
}

TEST_F(PipelineRegionTest, ABrokenPartitionFileEndsTheCall) {
  const auto broken_path = dir_->write("broken.vlmr", "VLMR but nothing else");
  auto broken = part("p1-1");
  broken.id = "broken";
  broken.file = "broken.vlmr";
  load(manifest_with("broken.json", {broken}));
  const std::vector<LatLon> wps = {lerp(part("p0-0"), 0.3, 0.3), lerp(part("p2-2"), 0.7, 0.7)};
  auto outcome = fast(manager_, wps);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), fmt::format("Failed to open partition graph {}", broken_path.string()));
}

TEST_F(PipelineRegionTest, MergedCorridorWithoutTurnBansWarns) {
  load(region_->manifest);
  const auto& p = part("p1-1");  // written without turn bans
  const CorridorPartition only{p.id, dir_->path() / p.file, p.min_lat, p.min_lon, p.max_lat, p.max_lon};
  const std::vector<LatLon> wps = {lerp(p, 0.2, 0.2), lerp(p, 0.8, 0.8)};
  ScopedCapture capture("info");
  auto outcome = try_route_on_merged_partitions(manager_, std::span(&only, 1), wps,
                                                velmora_routing::CarProfile::car_short(), "Probe", kSteps);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(capture.messages(Level::Warn),
            std::vector<std::string>{"Probe: merged corridor has 0 OSM triple turn bans \u2014 illegal maneuvers the "
                                     "graph would forbid cannot be blocked on this union (check shard v3 payloads / "
                                     "importer restrictions)"});
  EXPECT_TRUE(any_matches(capture.messages(Level::Info), R"(Probe: parts=1, nodes=\d+, edges=\d+, merge_ms=\d+, )"
                                                         R"(route_ms=\d+, cost=\d+\.\d)"));
}

TEST_F(PipelineRegionTest, ConcurrentPipelinesEachRouteOnTheirOwnGraphs) {
  load(region_->manifest);
  // Two single-partition trips in disjoint partitions, while node lookups switch a third.
  const std::vector<std::vector<LatLon>> trips = {{lerp(part("p0-0"), 0.2, 0.2), lerp(part("p0-0"), 0.6, 0.6)},
                                                  {lerp(part("p2-2"), 0.3, 0.3), lerp(part("p2-2"), 0.7, 0.6)}};
  std::vector<std::vector<std::int64_t>> serial;
  for (const auto& trip : trips) {
    auto outcome = fast(manager_, trip);
    ASSERT_TRUE(outcome);
    serial.push_back(outcome->osm_node_ids);
  }
  ScopedCapture capture("warn");
  std::atomic<bool> stop{false};
  std::thread lookups([&] {
    const LatLon c = lerp(part("p0-2"), 0.5, 0.5);
    while (!stop) (void)find_nearest_routable_by_coordinates(manager_, c.lat, c.lon, 500.0);
  });
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto outcome = fast(manager_, trips[t % 2]);
        if (!outcome || outcome->osm_node_ids != serial[t % 2]) ++mismatches;
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  lookups.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(count_containing(capture.messages(Level::Warn), "Local partition"), 0u);
}

// A partition listed first that holds every node of the region 1° further
// north: merged graphs that include it keep its coordinates, so their snaps
// fail, while the partition graphs themselves still route.
class PipelineRefinementTest : public PipelineRegionTest {
protected:
  void SetUp() override {
    if (!std::filesystem::exists(dir_->path() / "displaced.vlmr")) {
      auto options = fixtures::small_partitioned_region_options().lattice;
      options.origin_lat += 1.0;
      ASSERT_TRUE(fixtures::save_graph(dir_->path() / "displaced.vlmr", fixtures::make_road_lattice(options)));
    }
    const auto& top_left = part("p2-0");
    // North of the region, near enough for the corridors, far from every sample.
    const PartitionMeta displaced{"displaced", "displaced.vlmr", top_left.max_lat + 0.07,
                                             top_left.min_lon,           top_left.max_lat + 0.09,
                                             top_left.max_lon,           0,
                                             0};
    load(manifest_with("displaced.json", {displaced}));
    auto whole = MappedGraph::open(region_->whole);
    ASSERT_TRUE(whole);
    for (std::uint32_t v = 0; v < whole->node_count(); ++v) {
      const auto range = whole->out_edge_range(v);
      for (std::uint32_t e = range.first; e < range.end; ++e) {
        roads_.insert({whole->node_osm_id(v), whole->node_osm_id(whole->edge(e).target)});
      }
    }
  }

  std::vector<LatLon> waypoints_near_the_top(bool with_middle) const {
    const auto& left = part("p2-0");
    const auto& right = part("p2-2");
    std::vector<LatLon> wps = {lerp(left, 0.7, 0.1), lerp(right, 0.7, 0.9)};
    if (with_middle) wps.insert(wps.begin() + 1, lerp(part("p2-1"), 0.5, 0.5));
    return wps;
  }

  std::set<std::pair<std::int64_t, std::int64_t>> roads_;
};

TEST_F(PipelineRefinementTest, LegsAlongTheCoarseRouteAreRoutedOnPartitions) {
  const auto wps = waypoints_near_the_top(true);
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->merged_corridor);

  const auto info = capture.messages(Level::Info);
  const auto warn = capture.messages(Level::Warn);
  EXPECT_TRUE(any_matches(warn, R"(Tight merged corridor: no route on merged graph \(parts=\d+ nodes=\d+ )"
                                R"(merge_ms=\d+ route_ms=\d+\): No merged routable node within 12km of waypoint 0 )"
                                R"(\(.*\))"));
  EXPECT_TRUE(any_matches(info, R"(Route \d+\.\d km: skipping wide merged-corridor buffers \(<= 100 km\); per-leg )"
                                R"(refinement if merged fails; buffer hint \d+\.\d km)"));
  EXPECT_TRUE(any_matches(info, R"(Per-leg refinement: partition_candidates=\d+ \(tight/expanded selection\))"));
  EXPECT_GE(count_containing(info, "Switching active mapped graph to 'p2-"), 1u);

  // The refined route is one drivable chain of roads of the region.
  ASSERT_GE(outcome->osm_node_ids.size(), 2u);
  EXPECT_EQ(outcome->osm_node_ids.size(), outcome->geometry.size());
  for (std::size_t i = 1; i < outcome->osm_node_ids.size(); ++i) {
    EXPECT_TRUE(roads_.contains({outcome->osm_node_ids[i - 1], outcome->osm_node_ids[i]})) << "at " << i;
  }

  // The middle waypoint is a boundary of the refinement: a leg ends there and the next starts there.
  const auto refinement = std::ranges::find_if(info, [](const std::string& line) {
    return line.starts_with("Per-leg refinement: partition_candidates=");
  });
  const std::string middle = fmt::format("({}, {})", common::log::plain(wps[1].lat), common::log::plain(wps[1].lon));
  EXPECT_TRUE(std::any_of(refinement, info.end(), [&](const std::string& line) {
    return line.starts_with("  Waypoint 1 " + middle);
  }));
}

// There and back: the refinement must still go to the turning point, not turn
// back at whichever 5 km sample of the coarse route lies before it. (The
// pieces are not checked for being one chain of roads: a partition that lacks
// a piece's stitch entry snaps the piece's start anew, a separate matter.)
TEST_F(PipelineRefinementTest, ThereAndBackReachesTheTurningPoint) {
  const std::vector<LatLon> ends = waypoints_near_the_top(false);
  const std::vector<LatLon> wps = {ends[0], ends[1], ends[0]};
  auto outcome = fast(manager_, wps);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->merged_corridor);
  // Junctions are 400 m apart: every waypoint is passed within one spacing.
  for (const LatLon wp : wps) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const LatLon p : outcome->geometry) {
      nearest = std::min(nearest, common::haversine_m(wp.lat, wp.lon, p.lat, p.lon));
    }
    EXPECT_LT(nearest, 400.0) << wp.lat << ", " << wp.lon;
  }
}

// ---------------------------------------------------------------------------
// A long road: 100 nodes along latitude 47 from 8° to 10° east (some 150 km),
// in five partitions, with wide buffers in play.

class PipelineWideTest : public ::testing::Test {
protected:
  static constexpr int kNodes = 101;

  void SetUp() override {
    std::vector<fixtures::NodeSpec> nodes;
    std::vector<fixtures::EdgeSpec> edges;
    for (int i = 0; i < kNodes; ++i) {
      nodes.push_back({47.0f, static_cast<float>(8.0 + 0.02 * i), 5000 + i});
      if (i > 0) {
        const auto u = static_cast<std::uint32_t>(i - 1);
        const auto v = static_cast<std::uint32_t>(i);
        edges.push_back({.source = u, .target = v, .length_dm = 15200, .highway_code = 4});
        edges.push_back({.source = v, .target = u, .length_dm = 15200, .highway_code = 4});
      }
    }
    test::save(dir_.path() / "coarse.vlmr", test::model_with_grid(nodes, edges));
    // The whole road once more, its edges with a speed limit (no matter to the
    // shortest profile, but a different edge identity).
    auto limited = edges;
    for (auto& e : limited) e.maxspeed_kmh = 50;
    test::save(dir_.path() / "copy.vlmr", test::model_with_grid(nodes, limited));
    for (int k = 0; k < 5; ++k) {
      const int lo = k * 20;
      const int hi = std::min(kNodes - 1, lo + 20);  // shares its last node with the next partition
      std::vector<fixtures::NodeSpec> part_nodes(nodes.begin() + lo, nodes.begin() + hi + 1);
      std::vector<fixtures::EdgeSpec> part_edges;
      for (std::uint32_t i = 1; i < part_nodes.size(); ++i) {
        part_edges.push_back({.source = i - 1, .target = i, .length_dm = 15200, .highway_code = 4});
        part_edges.push_back({.source = i, .target = i - 1, .length_dm = 15200, .highway_code = 4});
      }
      const std::string id = fmt::format("s{}", k);
      test::save(dir_.path() / (id + ".vlmr"), test::model_with_grid(part_nodes, part_edges));
      real_.push_back(test::partition(id, id + ".vlmr", 46.99, 8.0 + 0.02 * lo, 47.01, 8.0 + 0.02 * hi));
    }
    // The road again, 1° further north, boxed some 45 km north of it: inside the
    // tight and expanded corridors and the 80 km buffer, outside the 40 km one.
    for (auto& n : nodes) n.lat += 1.0f;
    test::save(dir_.path() / "north.vlmr", test::model_with_grid(nodes, edges));
    north_ = test::partition("north", "north.vlmr", 47.40, 8.5, 47.45, 9.0);
    // Two nodes off the road that every filler partition names.
    test::save(dir_.path() / "filler.vlmr", test::line_graph(47.15, 8.3, 2, 900'000));
  }

  // Boxed `lat` degrees north of the road, the road displaced 1° north ("north.vlmr")
  // or in place ("copy.vlmr").
  static PartitionMeta boxed_north(std::string id, std::string file, double lat) {
    return test::partition(std::move(id), std::move(file), 47.0 + lat, 8.5, 47.0 + lat + 0.02, 9.0);
  }

  // The north copy, the real partitions and `fillers` partitions of two nodes near the road.
  std::vector<PartitionMeta> partitions(int fillers) const {
    std::vector<PartitionMeta> parts = {north_};
    parts.insert(parts.end(), real_.begin(), real_.end());
    for (int i = 0; i < fillers; ++i) {
      parts.push_back(
          test::partition(fmt::format("f{}", i), "filler.vlmr", 47.1, 8.1 + 0.05 * i, 47.2, 8.12 + 0.05 * i));
    }
    return parts;
  }

  void load(const std::vector<PartitionMeta>& parts) {
    const auto path = dir_.path() / "manifest.json";
    fixtures::write_routing_manifest(path, "coarse.vlmr", parts);
    ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(path));
  }

  const std::vector<LatLon> wps_ = {{47.0, 8.0}, {47.0, 10.0}};
  fixtures::ScratchDir dir_;
  std::vector<PartitionMeta> real_;
  PartitionMeta north_;
  GraphManager manager_;
};

TEST_F(PipelineWideTest, BestWideBufferAnswersWhenTheCorridorsFail) {
  load(partitions(0));
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps_);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->merged_corridor);
  EXPECT_EQ(outcome->merged_corridor->graph->node_count(), static_cast<std::uint32_t>(kNodes));
  EXPECT_EQ(outcome->osm_node_ids.size(), static_cast<std::size_t>(kNodes));
  EXPECT_NEAR(outcome->distance_m, 100 * 1520.0, 1e-6);

  const auto info = capture.messages(Level::Info);
  const auto warn = capture.messages(Level::Warn);
  EXPECT_TRUE(any_matches(warn, R"(Tight merged corridor: no route on merged graph .*)"));
  EXPECT_TRUE(any_matches(info, R"(Merged corridor route succeeded: buffer_km=40, parts=5, nodes=101, edges=200, )"
                                R"(merge_ms=\d+, route_ms=\d+, cost=152000\.0)"));
  EXPECT_EQ(count_containing(info, "Merged corridor route succeeded"), 1u);  // 80 and 140 take the north copy
  EXPECT_EQ(count_containing(info, "Using best merged corridor route across buffers (cost=152000.0)"), 1u);
  EXPECT_EQ(count_containing(info, "Per-leg refinement"), 0u);
}

TEST_F(PipelineWideTest, BuffersOverTwentyFiveShardsAreSkipped) {
  struct Case {
    int fillers;
    bool merged_at_40;
  };
  for (const Case c : {Case{20, true}, Case{21, false}}) {
    load(partitions(c.fillers));
    ScopedCapture capture("info");
    auto outcome = fast(manager_, wps_);
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto info = capture.messages(Level::Info);
    EXPECT_EQ(count_containing(info, "Merged corridor route succeeded: buffer_km=40, parts=25,"),
              c.merged_at_40 ? 1u : 0u);
    EXPECT_EQ(count_containing(info, "Wide merge buffer 40 km: 26 shards exceeds cap 25; skipping"),
              c.merged_at_40 ? 0u : 1u);
    EXPECT_EQ(outcome->merged_corridor.has_value(), c.merged_at_40);
  }
}

TEST_F(PipelineWideTest, LegsThatNoPartitionRoutesAreRefinedOnTheCoarseGraph) {
  // One partition over the whole road whose file is missing: no merge is tried,
  // and every leg falls back to the coarse graph, refined in pieces there.
  load({test::partition("ghost", "ghost.vlmr", 46.9, 7.9, 47.1, 10.1)});
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps_);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->merged_corridor);
  std::vector<std::int64_t> road;
  for (int i = 0; i < kNodes; ++i) road.push_back(5000 + i);
  EXPECT_EQ(outcome->osm_node_ids, road);
  EXPECT_NEAR(outcome->distance_m, 100 * 1520.0, 1e-6);
  EXPECT_NEAR(outcome->cost, 100 * 1520.0, 1e-6);
  const auto info = capture.messages(Level::Info);
  EXPECT_EQ(count_containing(info, "Per-leg refinement: partition_candidates=1 (tight/expanded selection)"), 1u);
  // One switch attempt per leg and one per nested piece, each failing.
  EXPECT_GT(count_containing(info, "Switching active mapped graph to 'ghost'"), 100u);
  const std::string missing =
      fmt::format("partition 'ghost' is missing ({}: No such file or directory)", (dir_.path() / "ghost.vlmr").string());
  const auto warn = capture.messages(Level::Warn);
  EXPECT_EQ(warn, (std::vector<std::string>{
                      "Tight merged corridor: " + missing + "; no route on merged graph",
                      "Wide merge buffer 40 km: " + missing + "; skipping",
                      "Wide merge buffer 80 km: " + missing + "; skipping",
                      "Wide merge buffer 140 km: " + missing + "; skipping",
                      "Merged corridor (wide buffers) did not yield a route (buffer_km=140 parts=1 " + missing +
                          "); trying per-leg partition fallback",
                  }));
}

TEST_F(PipelineWideTest, EqualCostsKeepTheSmallerBuffer) {
  // Latitude pads: 40 km 0.36°, tight 55 km 0.50°, 80 km 0.72°, expanded 90 km 0.81°.
  // Displaced copies make the tight set (at 0.45°) and the expanded set (at 0.78°)
  // fail; the 80 km set takes the road in place first (at 0.6°) and routes it
  // like the 40 km set, at the same cost; the 140 km set fails again.
  std::vector<PartitionMeta> parts = {boxed_north("far", "north.vlmr", 0.78),
                                                 boxed_north("copy", "copy.vlmr", 0.6),
                                                 boxed_north("near", "north.vlmr", 0.45)};
  parts.insert(parts.end(), real_.begin(), real_.end());
  load(parts);
  ScopedCapture capture("info");
  auto outcome = fast(manager_, wps_);
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto info = capture.messages(Level::Info);
  const auto warn = capture.messages(Level::Warn);
  EXPECT_TRUE(any_matches(warn, R"(Tight merged corridor: no route on merged graph \(parts=6 .*)"));
  EXPECT_TRUE(any_matches(warn, R"(Expanded merged corridor: no route on merged graph \(parts=8 .*)"));
  EXPECT_TRUE(any_matches(info, R"(Merged corridor route succeeded: buffer_km=40, parts=5, nodes=101, edges=200, .*)"
                                R"(cost=152000\.0)"));
  EXPECT_TRUE(any_matches(info, R"(Merged corridor route succeeded: buffer_km=80, parts=7, nodes=101, edges=400, .*)"
                                R"(cost=152000\.0)"));
  EXPECT_EQ(count_containing(info, "Using best merged corridor route across buffers (cost=152000.0)"), 1u);
  ASSERT_TRUE(outcome->merged_corridor);
  EXPECT_EQ(outcome->merged_corridor->graph->edge_count(), 200u);  // the 40 km graph
}

TEST_F(PipelineWideTest, ALegNeitherPartitionsNorTheCoarseGraphRouteEndsTheCall) {
  // Only the first fifth of the road has a partition, and there the last step
  // into node 20 goes round by a spur node S (id 9999). The coarse graph bans
  // both ways on from 20 when coming from S, so the leg that starts there has
  // nowhere to go.
  const auto node = [](int i) { return fixtures::NodeSpec{47.0f, static_cast<float>(8.0 + 0.02 * i), 5000 + i}; };
  std::vector<fixtures::NodeSpec> line;
  std::vector<fixtures::EdgeSpec> coarse_edges;
  for (int i = 0; i < kNodes; ++i) {
    line.push_back(node(i));
    if (i == 0) continue;
    const auto u = static_cast<std::uint32_t>(i - 1);
    const auto v = static_cast<std::uint32_t>(i);
    coarse_edges.push_back({.source = u, .target = v, .length_dm = 15200, .highway_code = 4});
    coarse_edges.push_back({.source = v, .target = u, .length_dm = 15200, .highway_code = 4});
  }
  auto coarse = test::model_with_grid(line, coarse_edges);
  coarse.triples = {{9999, 5020, 5019}, {9999, 5020, 5021}};
  test::save(dir_.path() / "coarse-banned.vlmr", coarse);

  std::vector<fixtures::NodeSpec> spur(line.begin(), line.begin() + 21);
  spur.push_back({47.001f, 8.39f, 9999});  // index 21
  std::vector<fixtures::EdgeSpec> spur_edges;
  for (std::uint32_t i = 1; i <= 20; ++i) {
    if (i != 20) spur_edges.push_back({.source = i - 1, .target = i, .length_dm = 15200, .highway_code = 4});
    spur_edges.push_back({.source = i, .target = i - 1, .length_dm = 15200, .highway_code = 4});
  }
  spur_edges.push_back({.source = 19, .target = 21, .length_dm = 7700, .highway_code = 4});
  spur_edges.push_back({.source = 21, .target = 20, .length_dm = 7700, .highway_code = 4});
  test::save(dir_.path() / "spur.vlmr", test::model_with_grid(spur, spur_edges));

  const auto text = [](const fixtures::NodeSpec& n) {
    return fmt::format("({}, {})", common::log::plain(n.lat), common::log::plain(n.lon));
  };
  const std::string coarse_error =
      "coarse_err=Between waypoints 0 and 1: No drivable route found between these points on the loaded map "
      "(disconnected network or impassable roads).";
  struct Case {
    std::vector<PartitionMeta> parts;
    std::string fine;  // the fine error part of the message, with its separator
  };
  const Case cases[] = {
      // The leg's candidates are tried in turn, the spur (holding node 20) before
      // the ghost (holding node 24): the last failure is the fine error.
      {{test::partition("spur", "spur.vlmr", 46.99, 8.0, 47.01, 8.4),
        test::partition("ghost", "ghost.vlmr", 46.99, 8.4, 47.01, 10.0)},
       fmt::format(" fine_err=Failed to open graph file: {},", (dir_.path() / "ghost.vlmr").string())},
      // A spur box short of the leg: no candidate, no fine error.
      {{test::partition("spur", "spur.vlmr", 46.99, 8.0, 47.01, 8.36)}, ""},
  };
  for (const Case& c : cases) {
    const auto path = dir_.path() / "banned.json";
    fixtures::write_routing_manifest(path, "coarse-banned.vlmr", c.parts);
    ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(path));
    auto outcome = fast(manager_, wps_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), fmt::format("Failed refined leg ({} -> {});{} {}", text(line[20]),
                                                     text(line[24]), c.fine, coarse_error));
  }
}

}  // namespace
}  // namespace vantrel::routing
