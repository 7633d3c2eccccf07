// Graph manager: loading a graph file or a manifest, a failed load that changes
// nothing, and the settings.

#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "fixtures/working_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/profile_adjustments.hpp"
#include "routing/route_pipeline.hpp"

namespace vantrel::routing {
namespace {

namespace fs = std::filesystem;
using common::log::Level;
using common::log::ScopedCapture;
using fixtures::ScratchDir;
using fixtures::WorkingDir;
using test::line_graph;
using test::partition;
using test::save;

// A manifest "m.json" with partition "P" (47.0–47.5, 8.0–8.5) and a coarse graph
// of 5 nodes; P has 3 nodes, so the active graph's node count tells which is loaded.
class GraphManagerLoading : public ::testing::Test {
protected:
  // Only writes files and loads nothing, so each test chooses its own first load and the
  // empty-manager test really starts empty. Both graphs begin at the same point and differ in
  // length, which leaves the node count as the way to tell them apart.
  void SetUp() override {
    save(dir_.path() / "coarse.bin", line_graph(47.2, 8.2, 5));
    save(dir_.path() / "p.bin", line_graph(47.2, 8.2, 3));
    write_manifest("coarse.bin");
  }
  void write_manifest(const std::string& coarse) const {
    // File names are given relative to the manifest; the loader joins them with the manifest's
    // directory.
    const routing_store::PartitionMeta parts[] = {partition("P", "p.bin", 47.0, 8.0, 47.5, 8.5)};
    fixtures::write_routing_manifest(manifest(), coarse, parts);
  }
  fs::path manifest() const { return dir_.path() / "m.json"; }
  // Gives 0 when no graph is loaded, a count that none of the test graphs has.
  std::uint32_t active_nodes() const { return manager_.active_graph() ? manager_.active_graph()->node_count() : 0; }

  ScratchDir dir_;
  GraphManager manager_;
};

TEST(GraphInput, ManifestsAreNamedByTheirExtension) {
  EXPECT_TRUE(is_manifest_path("area.json"));
  // A trailing slash must not hide the extension. std::filesystem sees an empty file name after
  // the slash, so calling extension() on the path as given would find nothing.
  EXPECT_TRUE(is_manifest_path("dir/area.json/"));
  EXPECT_FALSE(is_manifest_path("area.JSON"));
  // A name that consists only of a leading dot and letters has no extension under std::filesystem
  // rules, so a file called just ".json" is not taken for a manifest.
  EXPECT_FALSE(is_manifest_path(".json"));
  EXPECT_FALSE(is_manifest_path("dir/.json"));
  EXPECT_FALSE(is_manifest_path("area.json.bin"));
  EXPECT_FALSE(is_manifest_path(""));
}

TEST_F(GraphManagerLoading, EmptyManagerHasNothing) {
  EXPECT_FALSE(manager_.has_mapped_graph());
  EXPECT_FALSE(manager_.active_graph_label());
  EXPECT_TRUE(manager_.fine_partition_overlays().empty());
  EXPECT_EQ(manager_.ev_config(), velmora_routing::EvConfig{});
}

TEST_F(GraphManagerLoading, PlainFileLoadsAndAFailedLoadKeepsThePreviousGraph) {
  const fs::path good = save(dir_.path() / "g.bin", line_graph(47.2, 8.2, 10));
  ScopedCapture capture("info");
  const auto counts = manager_.load_mapped_graph(good);
  ASSERT_TRUE(counts) << counts.error().debug();
  // A line of n nodes has n - 1 links stored in both directions, so 10 nodes give 18 edges.
  EXPECT_EQ(*counts, (GraphCounts{10, 18}));
  const auto info = capture.messages(Level::Info);
  EXPECT_EQ(test::count_containing(info, "Loading memory-mapped graph from: " + good.string()), 1u);
  EXPECT_EQ(test::count_containing(info, "MappedGraph loaded: 10 nodes, 18 edges"), 1u);

  // Keeps the handle itself, so the check after the failed load asks for the very same graph and
  // not merely for one with equal counts.
  const GraphHandle before = manager_.active_graph();
  const auto failed = manager_.load_mapped_graph("nope.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to open graph file: nope.bin");
  // The top message names the file for the caller, while the cause has to remain in the chain for
  // debug output.
  EXPECT_GT(failed.error().chain().size(), 1u);  // the opener's error stays beneath
  EXPECT_EQ(manager_.active_graph(), before);
  EXPECT_TRUE(manager_.has_mapped_graph());
  // Labels come from manifests, so a graph loaded from a plain file has none.
  EXPECT_FALSE(manager_.active_graph_label());
}

TEST_F(GraphManagerLoading, ManifestLoadSetsCoarseLabel) {
  ScopedCapture capture("info");
  const auto counts = manager_.load_mapped_graph_from_manifest(manifest());
  ASSERT_TRUE(counts) << counts.error().debug();
  // Five nodes identify the coarse graph: loading a manifest activates that one and not partition
  // P with its three.
  EXPECT_EQ(counts->node_count, 5u);
  EXPECT_EQ(manager_.active_graph_label(), "coarse");
  EXPECT_EQ(test::count_containing(capture.messages(Level::Info),
                                   "Loading graph from manifest " + manifest().string() + " -> " +
                                       (dir_.path() / "coarse.bin").string()),
            1u);
  ASSERT_TRUE(manager_.routing_manifest());
  // The directory is kept with the manifest because partition files, named relative to it, are
  // opened later than the manifest is read.
  EXPECT_EQ(manager_.routing_manifest()->directory, dir_.path());
}

TEST_F(GraphManagerLoading, BareManifestNameResolvesAgainstTheWorkingDirectory) {
  // Makes the scratch directory current, so that the manifest can be named without any directory
  // part. The coarse path then has an empty parent and must appear as plain "coarse.bin" in the
  // log.
  const WorkingDir cwd(dir_.path());
  ScopedCapture capture("info");
  const auto counts = manager_.load_mapped_graph_from_manifest("m.json");
  ASSERT_TRUE(counts) << counts.error().debug();
  EXPECT_EQ(counts->node_count, 5u);
  EXPECT_EQ(test::count_containing(capture.messages(Level::Info), "Loading graph from manifest m.json -> coarse.bin"),
            1u);
}

TEST_F(GraphManagerLoading, UnreadableManifestChangesNothing) {
  const auto failed = manager_.load_mapped_graph_from_manifest(dir_.path() / "missing.json");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to load routing manifest: " + (dir_.path() / "missing.json").string());
  // The manager was empty before, so the failure must not leave a half-set state such as a label
  // without a graph.
  EXPECT_FALSE(manager_.routing_manifest());
  EXPECT_FALSE(manager_.active_graph_label());
}

// A load that fails leaves graph, label and manifest exactly as they were, and
// routes run on as before: after a plain file, and after a manifest whose label a
// route has switched to a partition.
TEST_F(GraphManagerLoading, AFailedLoadLeavesTheRoutingStateAsItWas) {
  // A manifest with another partition list whose coarse graph is missing.
  const routing_store::PartitionMeta other[] = {partition("Q", "q.bin", 46.0, 7.0, 46.5, 7.5)};
  // This manifest parses correctly and fails only when its coarse graph is opened. A loader that
  // stored the manifest before opening the graph would leave Q's partition list behind, which the
  // manifest and overlay checks below would catch.
  fixtures::write_routing_manifest(dir_.path() / "broken.json", "absent.bin", other);
  dir_.write("not-a-graph.bin", "0123456789abcdef");
  // Nodes of the line graphs are 0.001° apart, so these points are the first and third node of
  // both the 9-node file and partition P. The same route therefore works in either starting state.
  const std::vector<LatLon> in_p = {{47.2, 8.2}, {47.2, 8.202}};

  struct Before {
    const char* name;
    std::function<void()> load;
  } befores[] = {
      {"plain file", [&] { ASSERT_TRUE(manager_.load_mapped_graph(save(dir_.path() / "g.bin", line_graph(47.2, 8.2, 9)))); }},
      {"manifest switched to a partition",
       [&] {
         ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(manifest()));
         // Moves the state away from what a fresh manifest load gives, so a failed load that fell
         // back to the coarse graph would be noticed.
         ASSERT_TRUE(manager_.switch_active_graph_label("P"));
       }},
  };
  struct Failure {
    const char* name;
    std::function<common::Result<GraphCounts>()> load;
    std::string message;
  } failures[] = {
      {"missing coarse graph", [&] { return manager_.load_mapped_graph_from_manifest(dir_.path() / "broken.json"); },
       "Failed to open graph file: " + (dir_.path() / "absent.bin").string()},
      {"no manifest", [&] { return manager_.load_mapped_graph_from_manifest(dir_.path() / "none.json"); },
       "Failed to load routing manifest: " + (dir_.path() / "none.json").string()},
      {"not a graph", [&] { return manager_.load_mapped_graph(dir_.path() / "not-a-graph.bin"); },
       "Failed to open graph file: " + (dir_.path() / "not-a-graph.bin").string()},
      {"input rule", [&]() -> common::Result<GraphCounts> {
         // load_graph_input returns a richer result than the other loaders, so its counts or its
         // error are repacked to fit the common signature. It is given a manifest path and must
         // report the same failure as the direct manifest call.
         auto loaded = manager_.load_graph_input(dir_.path() / "broken.json");
         if (!loaded) return common::fail(std::move(loaded.error()));
         return loaded->counts;
       },
       "Failed to open graph file: " + (dir_.path() / "absent.bin").string()},
  };
  for (const auto& before : befores) {
    before.load();
    // Graph, label, manifest and overlays are recorded before the reference route runs, so the
    // comparisons below also require that routing inside the current graph leaves the manager's
    // state alone.
    const GraphHandle graph = manager_.active_graph();
    const auto label = manager_.active_graph_label();
    const ManifestHandle manifest_before = manager_.routing_manifest();
    const auto overlays = manager_.fine_partition_overlays();
    const auto route_before = calculate_route_fast_outcome(manager_, in_p, "car-short", 100'000, std::nullopt, std::nullopt);
    ASSERT_TRUE(route_before) << before.name << ": " << route_before.error().message();
    for (const auto& failure : failures) {
      // Adds the starting state and the failure to any message from the checks below, which would
      // otherwise look the same for all eight combinations.
      SCOPED_TRACE(std::string(before.name) + ", " + failure.name);
      const auto failed = failure.load();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message(), failure.message);
      EXPECT_EQ(manager_.active_graph(), graph);
      EXPECT_EQ(manager_.active_graph_label(), label);
      EXPECT_EQ(manager_.routing_manifest(), manifest_before);
      EXPECT_EQ(manager_.fine_partition_overlays(), overlays);
      // Started after the failed load, so the count below covers only what the route itself logs.
      ScopedCapture capture("info");
      const auto route = calculate_route_fast_outcome(manager_, in_p, "car-short", 100'000, std::nullopt, std::nullopt);
      ASSERT_TRUE(route) << route.error().message();
      EXPECT_EQ(route->osm_node_ids, route_before->osm_node_ids);
      // Equal node ids alone would not rule out a switch to another graph and back; the absence of
      // the message does.
      EXPECT_EQ(test::count_containing(capture.messages(Level::Info), "Switching active mapped graph"), 0u);
    }
  }
}

// A plain file after a manifest is the whole routing state: the manifest and its
// label are forgotten, so routes run on the file just loaded instead of switching
// to the manifest's partitions or coarse graph.
TEST_F(GraphManagerLoading, PlainFileAfterManifestForgetsManifestAndLabel) {
  // The manifest comes first so that there is a label and a partition list to forget.
  ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(manifest()));
  // Inside partition P's box, some 11 km from every node of P and of the coarse graph.
  ASSERT_TRUE(manager_.load_mapped_graph(save(dir_.path() / "g.bin", line_graph(47.3, 8.3, 9))));
  EXPECT_TRUE(manager_.has_mapped_graph());
  EXPECT_FALSE(manager_.active_graph_label());
  EXPECT_FALSE(manager_.routing_manifest());
  EXPECT_TRUE(manager_.fine_partition_overlays().empty());

  ScopedCapture capture("info");
  // The two ends of the 9-node line, from 8.3 to 8.308. They lie inside P's box, so a manifest
  // left in place would send the route to P, where no node is near enough to snap to.
  const std::vector<LatLon> ends = {{47.3, 8.3}, {47.3, 8.308}};
  const auto route = calculate_route_fast_outcome(manager_, ends, "car-short", 100'000, std::nullopt, std::nullopt);
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(route->osm_node_ids.size(), 9u);
  EXPECT_EQ(active_nodes(), 9u);
  EXPECT_EQ(test::count_containing(capture.messages(Level::Info), "Switching active mapped graph"), 0u);

  // A switch by label has nothing to switch to any more.
  ASSERT_TRUE(manager_.switch_active_graph_label("coarse"));
  EXPECT_EQ(active_nodes(), 9u);
}

TEST_F(GraphManagerLoading, ConcurrentLoadsReturnTheirOwnCountsAndTheLastSwapWins) {
  const fs::path a = save(dir_.path() / "a.bin", line_graph(47.2, 8.2, 10));
  const fs::path b = save(dir_.path() / "b.bin", line_graph(47.2, 8.2, 20));
  for (int round = 0; round < 5; ++round) {
    ScopedCapture capture("info");
    // A latch cannot be reset, so each round needs a new one. It holds both threads until the
    // other has arrived, which makes the loads overlap as much as possible.
    std::latch start(2);
    // A failed placeholder, so a load that never assigned its result is caught by the ASSERT
    // below. Each thread writes only its own result, and both are read after the joins.
    common::Result<GraphCounts> ra = common::fail("not run");
    common::Result<GraphCounts> rb = common::fail("not run");
    std::thread ta([&] { start.arrive_and_wait(); ra = manager_.load_mapped_graph(a); });
    std::thread tb([&] { start.arrive_and_wait(); rb = manager_.load_mapped_graph(b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra && rb);
    // Each caller must get the counts of the file it loaded, even if the other thread's graph was
    // already active by the time it returned.
    EXPECT_EQ(ra->node_count, 10u);
    EXPECT_EQ(rb->node_count, 20u);
    std::string last;
    // Keeps the last load message of the round. It has to describe the graph that is active now,
    // which holds only if the messages appear in the same order as the swaps.
    for (const auto& m : capture.messages(Level::Info)) {
      if (m.starts_with("MappedGraph loaded")) last = m;
    }
    // The edge count is derived from the active graph, so the check works whichever thread came
    // last: 10 nodes and 18 edges, or 20 nodes and 38 edges.
    EXPECT_EQ(last, fmt::format("MappedGraph loaded: {} nodes, {} edges", active_nodes(), (active_nodes() - 1) * 2));
  }
}

TEST(GraphManagerSettings, TollMapIsNormalisedAndReplacedWhole) {
  GraphManager manager;
  manager.set_toll_avoidance_overrides({{" de ", true}, {"ch", false}});
  EXPECT_EQ(manager.toll_avoidance_overrides(), (TollAvoidanceMap{{"DE", true}, {"CH", false}}));
  // DE and CH must disappear: a new map replaces the old one and is not merged into it.
  manager.set_toll_avoidance_overrides({{"fr", true}});
  EXPECT_EQ(manager.toll_avoidance_overrides(), (TollAvoidanceMap{{"FR", true}}));
}

TEST(GraphManagerSettings, CountryKeyNormalisation) {
  // Trimming and upper-casing follow Unicode, and one character may become two. A version that
  // works on single bytes or handles only ASCII would pass for " de " and fail on these rows.
  const std::pair<std::string, std::string> cases[] = {
      {"\u00a0at\u3000", "AT"},     // Unicode white space, not only ASCII
      {"\u2028it\t", "IT"},
      {"\ufb01", "FI"},             // the ligature "fi" upper-cases to two letters
      {"\u0131e", "IE"},            // dotless i
      {"\u017fe", "SE"},            // long s
      {"\ufb06", "ST"},
      {"d\u00e9", "D\u00c9"},       // stays non-ASCII: matches no country
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(normalize_country_key(key), expected) << key;
}

TEST(GraphManagerSettings, KeysThatBecomeEqualKeepAllow) {
  GraphManager manager;
  // After trimming and upper-casing, the first two keys are both DE with opposite values, and
  // false, meaning allow, wins. The AT pair agrees on true and stays true, so a collision alone
  // does not turn avoidance off.
  manager.set_toll_avoidance_overrides({{" de", true}, {"DE", false}, {"at", true}, {"AT ", true}});
  EXPECT_EQ(manager.toll_avoidance_overrides(), (TollAvoidanceMap{{"DE", false}, {"AT", true}}));
}

TEST(GraphManagerSettings, EvConfigIsReplaced) {
  GraphManager manager;
  velmora_routing::EvConfig config;
  // Two fields are moved off their defaults, so a setter that did nothing would fail the
  // comparison. The comparison covers the whole config, including the fields left untouched.
  config.battery_capacity_kwh = 60.0f;
  config.plug_types = {"ccs"};
  manager.set_ev_config(config);
  EXPECT_EQ(manager.ev_config(), config);
}

}  // namespace
}  // namespace vantrel::routing
