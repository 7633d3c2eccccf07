// Graph manager: partition choice, switching by label through sessions, the
// partition-graph cache, the GPS-anchor preload, label restoration, and the
// manifest geometry helpers.

#include <cmath>
#include <filesystem>
#include <latch>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"

namespace vantrel::routing {
namespace {

namespace fs = std::filesystem;
using common::log::Level;
using common::log::ScopedCapture;
using routing_store::PartitionMeta;
using fixtures::ScratchDir;
using test::count_containing;
using test::line_graph;
using test::partition;
using test::save;

// Passed as latitude or longitude. Every ordered comparison with NaN is false, so a range test
// written as lower <= x && x <= upper rejects it.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Keeps the order of the list it is given, so comparing the result with a literal vector checks
// order as well as membership.
std::vector<std::string> ids_of(const std::vector<CorridorPartition>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.id);
  return out;
}

// Coarse graph of 5 nodes, P (47.0–47.5, 8.0–8.5) of 3 nodes, Q (48.0–48.5,
// 8.0–8.5) of 4 nodes, X whose file is missing: node counts tell the graphs apart.
class GraphManagerPartitions : public ::testing::Test {
protected:
  // x.bin is named in the manifest but never written, and the load must still succeed. A missing
  // partition file therefore shows up only when that partition is opened, which the failure tests
  // rely on.
  void SetUp() override {
    save(path("coarse.bin"), line_graph(47.2, 8.2, 5));
    save(path("p.bin"), line_graph(47.2, 8.2, 3));
    save(path("q.bin"), line_graph(48.2, 8.2, 4));
    const PartitionMeta parts[] = {partition("P", "p.bin", 47.0, 8.0, 47.5, 8.5),
                                    partition("Q", "q.bin", 48.0, 8.0, 48.5, 8.5),
                                    partition("X", "x.bin", 49.0, 8.0, 49.5, 8.5)};
    fixtures::write_routing_manifest(path("m.json"), "coarse.bin", parts);
    ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(path("m.json")));
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  // Counts the nodes of the process-wide active graph. A session's own graph can differ from it
  // and is checked through session.graph.
  std::uint32_t active_nodes() const { return manager_.active_graph()->node_count(); }
  // Takes a fresh snapshot on each call, because the cached and active flags are values from the
  // moment of the query. The returned reference points into overlays_, which the next call
  // replaces, so use it before calling again. An unknown id throws, which fails the test instead
  // of returning a dangling default.
  const FinePartitionOverlay& overlay(std::string_view id) {
    overlays_ = manager_.fine_partition_overlays();
    for (const auto& o : overlays_) {
      if (o.id == id) return o;
    }
    throw std::runtime_error("no overlay");
  }

  ScratchDir dir_;
  GraphManager manager_;
  std::vector<FinePartitionOverlay> overlays_;
};

TEST_F(GraphManagerPartitions, WaypointOnMaxLatSwitchesToThePartitionOnce) {
  ScopedCapture capture("trace");
  // 47.5 is exactly P's northern edge, so this passes only while partition boxes include their
  // upper bounds.
  const LatLon on_edge[] = {{47.5, 8.2}};
  ASSERT_TRUE(manager_.maybe_switch_graph_for_waypoints(on_edge));
  EXPECT_EQ(manager_.active_graph_label(), "P");
  EXPECT_EQ(active_nodes(), 3u);
  EXPECT_EQ(count_containing(capture.messages(Level::Info),
                             "Switching active mapped graph to 'P' (" + path("p.bin").string() + ")"),
            1u);
  EXPECT_TRUE(overlay("P").active);
  EXPECT_FALSE(overlay("P").cached);  // a switch does not fill the cache

  // Drops the messages of the first switch, so that the emptiness check below sees only what the
  // repeated call logs.
  capture.sink().clear();
  ASSERT_TRUE(manager_.maybe_switch_graph_for_waypoints(on_edge));
  EXPECT_TRUE(capture.messages(Level::Info).empty());  // neither "Switching…" nor "Opened graph:"

  // P ends at 47.5 and Q begins at 48.0, so neither holds both points. The choice falls back to
  // the coarse graph, recognised by its 5 nodes.
  const LatLon apart[] = {{47.2, 8.2}, {48.2, 8.2}};
  ASSERT_TRUE(manager_.maybe_switch_graph_for_waypoints(apart));
  EXPECT_EQ(manager_.active_graph_label(), "coarse");
  EXPECT_EQ(active_nodes(), 5u);
}

// The label and the graph are tracked separately: "zzz" matches no partition, so the coarse
// graph's 5 nodes are served while the label reads back as it was given. Starting from P makes the
// change of graph visible, from 3 nodes to 5.
TEST_F(GraphManagerPartitions, UnknownLabelLoadsTheCoarseGraphAndKeepsTheLabel) {
  ASSERT_TRUE(manager_.switch_active_graph_label("P"));
  ASSERT_TRUE(manager_.switch_active_graph_label("zzz"));
  EXPECT_EQ(active_nodes(), 5u);
  EXPECT_EQ(manager_.active_graph_label(), "zzz");
  for (const auto& o : manager_.fine_partition_overlays()) EXPECT_FALSE(o.active) << o.id;
}

TEST_F(GraphManagerPartitions, FailedSwitchLeavesGraphAndLabel) {
  ASSERT_TRUE(manager_.switch_active_graph_label("P"));
  // Begun after the switch to P, so the session starts with that label and graph. The failure must
  // then leave two states untouched: the session's and the process's.
  GraphSession session = manager_.begin_graph_session();
  const auto failed = manager_.switch_active_graph_label(session, "X");
  ASSERT_FALSE(failed);
  // A switch and a cache lookup word their failures differently; the cache says "Failed to open
  // partition graph" for the same missing file.
  EXPECT_EQ(failed.error().message(), "Failed to open graph file: " + path("x.bin").string());
  EXPECT_EQ(session.label, "P");
  EXPECT_EQ(session.graph->node_count(), 3u);
  EXPECT_EQ(manager_.active_graph_label(), "P");
  EXPECT_EQ(active_nodes(), 3u);
}

// Each session searches the graph its own switch produced, whatever other
// sessions switch the process to in between; the process shows the last switch.
TEST_F(GraphManagerPartitions, SessionsKeepTheGraphTheySwitchedTo) {
  GraphSession a = manager_.begin_graph_session();
  GraphSession b = manager_.begin_graph_session();
  ASSERT_TRUE(manager_.switch_active_graph_label(a, "P"));
  // Moves the process from P to Q behind session a's back. The node counts below, 3 and 4, show
  // that a still holds P's graph.
  ASSERT_TRUE(manager_.switch_active_graph_label(b, "Q"));
  EXPECT_EQ(a.graph->node_count(), 3u);
  EXPECT_EQ(b.graph->node_count(), 4u);
  EXPECT_EQ(manager_.active_graph_label(), "Q");
  EXPECT_TRUE(overlay("Q").active);

  ScopedCapture capture("info");
  // The comparison is with the session's own label, not the process's. A check against the process
  // label, now Q, would load P again and move the process back to it.
  ASSERT_TRUE(manager_.switch_active_graph_label(a, "P"));  // already this session's label: nothing loads
  EXPECT_TRUE(capture.messages(Level::Info).empty());
  EXPECT_EQ(a.graph->node_count(), 3u);
  EXPECT_EQ(manager_.active_graph_label(), "Q");
}

TEST(GraphManagerNoManifest, SwitchesAndAnchorDoNothing) {
  ScratchDir dir;
  GraphManager manager;
  ASSERT_TRUE(manager.load_mapped_graph(save(dir.path() / "g.bin", line_graph(47.2, 8.2, 3))));
  // Kept to compare handles later: equal handles mean the very same graph object, so even
  // reloading the same file would be noticed.
  const GraphHandle before = manager.active_graph();
  ScopedCapture capture("info");
  const LatLon points[] = {{47.2, 8.2}};
  // Without a manifest there are no labels to resolve, so the call reports success and changes
  // nothing. Callers need not check for a manifest first.
  EXPECT_TRUE(manager.switch_active_graph_label("P"));
  EXPECT_TRUE(manager.maybe_switch_graph_for_waypoints(points));
  manager.update_gps_anchor_partition(47.2, 8.2);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(manager.active_graph(), before);
  EXPECT_FALSE(manager.active_graph_label());
  EXPECT_FALSE(manager.gps_anchor_partition());
}

// Two threads that miss on the same path at once must end up with one shared graph, not one
// mapping each. Each round uses a new file name, because a path used before would be a hit and
// exercise nothing.
TEST_F(GraphManagerPartitions, ColdCacheMissesShareOneGraph) {
  for (int round = 0; round < 5; ++round) {
    const fs::path p = save(path(fmt::format("cold{}.bin", round)), line_graph(47.2, 8.2, 3));
    // Holds each thread until both have arrived, so that the two lookups start as close together
    // as possible. The overlap is likely but not certain, hence several rounds.
    std::latch start(2);
    GraphHandle a, b;
    std::thread ta([&] { start.arrive_and_wait(); a = manager_.get_partition_graph_cached(p).value(); });
    std::thread tb([&] { start.arrive_and_wait(); b = manager_.get_partition_graph_cached(p).value(); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, b);
    // The graph both threads received is also the one left in the cache, so later callers share it
    // too.
    EXPECT_EQ(manager_.get_partition_graph_cached(p).value(), a);
  }
}

TEST_F(GraphManagerPartitions, FailedCacheOpenIsNotCached) {
  const auto failed = manager_.get_partition_graph_cached(path("x.bin"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to open partition graph " + path("x.bin").string());
  EXPECT_FALSE(overlay("X").cached);
  // Creates the missing file after the failed lookup. Had the failure been remembered, the next
  // lookup would fail although the file now exists.
  save(path("x.bin"), line_graph(49.2, 8.2, 2));
  ASSERT_TRUE(manager_.get_partition_graph_cached(path("x.bin")));
  EXPECT_TRUE(overlay("X").cached);
}

// A map update writes the new file beside the old one and renames it over it. The
// cache then serves the new file, and a manifest load lets go of the old mapping
// even for a path nobody asks for again.
TEST_F(GraphManagerPartitions, AFileRenamedOverACachedOneIsOpenedAnew) {
  const GraphHandle p_before = manager_.get_partition_graph_cached(path("p.bin")).value();
  ASSERT_EQ(p_before->node_count(), 3u);
  // A weak pointer does not keep the graph alive, so its expiry later shows that the cache has
  // released it. Holding a GraphHandle here would hide that.
  std::weak_ptr<const velmora_routing::MappedGraph> q_before = manager_.get_partition_graph_cached(path("q.bin")).value();
  ASSERT_FALSE(q_before.expired());  // held by the cache alone

  // The new file has 6 nodes against the old 3, so the count tells which one is served. It is
  // written under another name first because p_before still maps the old file, which a rename
  // leaves intact.
  save(path("p.bin.new"), line_graph(47.2, 8.2, 6));
  fs::rename(path("p.bin.new"), path("p.bin"));
  const GraphHandle p_after = manager_.get_partition_graph_cached(path("p.bin")).value();
  EXPECT_EQ(p_after->node_count(), 6u);
  EXPECT_EQ(manager_.get_partition_graph_cached(path("p.bin")).value(), p_after);  // cached again
  EXPECT_EQ(p_before->node_count(), 3u);  // its holder keeps the old file

  save(path("q.bin.new"), line_graph(48.2, 8.2, 7));
  fs::rename(path("q.bin.new"), path("q.bin"));
  // Nobody has asked for q.bin since its replacement, so only the manifest load can have dropped
  // the stale entry. No lookup of q.bin may come before the expiry check, or it could be what
  // released the graph.
  ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(path("m.json")));
  EXPECT_TRUE(q_before.expired());
  EXPECT_FALSE(overlay("Q").cached);
  EXPECT_TRUE(overlay("P").cached);  // an unchanged file stays cached across loads
  EXPECT_EQ(manager_.get_partition_graph_cached(path("p.bin")).value(), p_after);
  EXPECT_EQ(manager_.get_partition_graph_cached(path("q.bin")).value()->node_count(), 7u);
}

// 33 partitions over one box; P00 … P31 fill the cache, P00 is used again, then
// P32 pushes out the least recently used, P01, whose graph lives on in its holder.
TEST(GraphManagerCache, EvictsTheLeastRecentlyUsed) {
  // The cache holds 32 graphs, so 33 partitions are the smallest set that forces one eviction.
  ScratchDir dir;
  std::vector<PartitionMeta> parts;
  for (int i = 0; i < 33; ++i) {
    const std::string id = fmt::format("P{:02}", i);
    save(dir.path() / (id + ".bin"), line_graph(47.2, 8.2, 2));
    parts.push_back(partition(id, id + ".bin", 47.0, 8.0, 47.5, 8.5));
  }
  save(dir.path() / "coarse.bin", line_graph(47.2, 8.2, 2));
  fixtures::write_routing_manifest(dir.path() / "m.json", "coarse.bin", parts);
  GraphManager manager;
  ASSERT_TRUE(manager.load_mapped_graph_from_manifest(dir.path() / "m.json"));

  GraphHandle held;
  for (int i = 0; i < 32; ++i) {
    auto graph = manager.get_partition_graph_cached(dir.path() / (parts[i].id + ".bin"));
    ASSERT_TRUE(graph);
    // Keeps P01, the graph about to be evicted, to show that eviction drops only the cache's share
    // of it.
    if (i == 1) held = *graph;
  }
  // A hit must renew the entry's age. Without this lookup P00 would be the oldest and would be
  // evicted instead of P01.
  ASSERT_TRUE(manager.get_partition_graph_cached(dir.path() / "P00.bin"));
  ASSERT_TRUE(manager.get_partition_graph_cached(dir.path() / "P32.bin"));
  const auto overlays = manager.fine_partition_overlays();
  for (int i = 0; i < 33; ++i) EXPECT_EQ(overlays[i].cached, i != 1) << overlays[i].id;
  EXPECT_EQ(held->node_count(), 2u);
  // The old graph is still alive through held, so a newly opened one cannot reuse its address and
  // the handles are sure to differ.
  EXPECT_NE(manager.get_partition_graph_cached(dir.path() / "P01.bin").value(), held);  // opened anew
}

// Twelve partitions sharing one box, the twelfth reaching further north; a fix
// only it contains preloads the first nine of the sorted halo, not itself.
class GraphManagerAnchor : public ::testing::Test {
protected:
  // The ids are padded to two digits so that their text order is also their numeric order: p01 to
  // p09 sort before p10, p11 and p12. The expected nine depend on that.
  void SetUp() override {
    std::vector<PartitionMeta> parts;
    for (int i = 1; i <= 12; ++i) {
      const std::string id = fmt::format("p{:02}", i);
      save(dir_.path() / (id + ".bin"), line_graph(47.2, 8.2, 2));
      parts.push_back(partition(id, id + ".bin", 47.0, 8.0, i == 12 ? 48.0 : 47.5, 8.5));
    }
    save(dir_.path() / "coarse.bin", line_graph(47.2, 8.2, 3));
    fixtures::write_routing_manifest(dir_.path() / "m.json", "coarse.bin", parts);
    ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(dir_.path() / "m.json"));
  }
  ScratchDir dir_;
  GraphManager manager_;
};

TEST_F(GraphManagerAnchor, PreloadsTheFirstNineOfTheHalo) {
  const GraphHandle active = manager_.active_graph();
  ScopedCapture capture("info");
  // Latitude 47.8 lies above the 47.5 where the first eleven boxes end and below p12's 48.0. All
  // twelve belong to the halo; cutting the sorted list at nine leaves out even the centre, p12.
  manager_.update_gps_anchor_partition(47.8, 8.2);
  EXPECT_EQ(count_containing(capture.messages(Level::Info),
                             "GPS anchor neighborhood mmap-preloaded: center='p12' partitions=9 "
                             "(p01, p02, p03, p04, p05, p06, p07, p08, p09)"),
            1u);
  const auto overlays = manager_.fine_partition_overlays();
  for (std::size_t i = 0; i < overlays.size(); ++i) EXPECT_EQ(overlays[i].cached, i < 9) << overlays[i].id;
  EXPECT_EQ(manager_.gps_anchor_partition(), "p12");
  EXPECT_EQ(manager_.active_graph(), active);  // the anchor never switches the graph
  EXPECT_EQ(manager_.active_graph_label(), "coarse");

  capture.sink().clear();
  // The anchor acts only when the partition changes. A latitude of 91 or a NaN coordinate lies in
  // no partition, and such a fix leaves the anchor at p12 instead of clearing it.
  manager_.update_gps_anchor_partition(47.8, 8.2);  // same partition: nothing again
  manager_.update_gps_anchor_partition(91.0, 8.2);
  manager_.update_gps_anchor_partition(kNan, 8.2);
  manager_.update_gps_anchor_partition(47.8, kNan);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(manager_.gps_anchor_partition(), "p12");
}

TEST_F(GraphManagerAnchor, PreloadFailureIsCountedAndLogged) {
  // Removed after the manifest load, so the loss is first met by the preload. Two of nine fail,
  // giving 7/9; the message quotes only the first failure in sorted order, p03, and the remaining
  // partitions are still tried.
  fs::remove(dir_.path() / "p03.bin");
  fs::remove(dir_.path() / "p05.bin");
  ScopedCapture capture("info");
  manager_.update_gps_anchor_partition(47.8, 8.2);
  EXPECT_EQ(capture.messages(Level::Warn),
            std::vector<std::string>{"GPS anchor neighborhood preload: center='p12' loaded 7/9 partitions; first "
                                     "error: p03: Failed to open partition graph " +
                                     (dir_.path() / "p03.bin").string()});
}

TEST_F(GraphManagerPartitions, RestoreSwitchesBackOrLogs) {
  // With a label given, the points play no part: (0, 0) lies in no partition, yet P is restored.
  manager_.restore_graph_label_after_ev_route("P", {0, 0}, {0, 0});
  EXPECT_EQ(manager_.active_graph_label(), "P");

  // Without a label: the partition of both points, errors dropped.
  manager_.restore_graph_label_after_ev_route(std::nullopt, {48.1, 8.1}, {48.2, 8.2});
  // Both points lie in Q's box, 48.0–48.5 by 8.0–8.5, so Q is chosen from the coordinates alone.
  EXPECT_EQ(manager_.active_graph_label(), "Q");

  // From here on every switch to the coarse graph fails. The next call needs it because its points
  // lie in P and Q, and without a label that failure stays silent. The call after it names an
  // unknown label, which also leads to the coarse graph, and there the failure is logged.
  fs::remove(path("coarse.bin"));
  ScopedCapture capture("info");
  manager_.restore_graph_label_after_ev_route(std::nullopt, {47.2, 8.2}, {48.2, 8.2});
  EXPECT_TRUE(capture.messages(Level::Warn).empty());
  // The label holds a quote and a backslash; the log line puts it in quotes with both characters
  // escaped.
  manager_.restore_graph_label_after_ev_route("a\"b\\c", {0, 0}, {0, 0});
  EXPECT_EQ(capture.messages(Level::Warn),
            std::vector<std::string>{"Could not restore active graph label \"a\\\"b\\\\c\": Failed to open graph "
                                     "file: " +
                                     path("coarse.bin").string()});
  // Neither failed restore disturbed the label set before them.
  EXPECT_EQ(manager_.active_graph_label(), "Q");
}

// ---- manifest geometry ----

routing_store::RoutingManifest manifest_of(std::initializer_list<PartitionMeta> parts) {
  // Fills in only the partitions, in the order given. The geometry helpers work from these entries
  // and open no graph, so the file names below need not exist.
  routing_store::RoutingManifest m;
  m.partitions = parts;
  return m;
}

TEST(PartitionSelection, ContainmentIsClosedAndNanLiesNowhere) {
  const auto m = manifest_of({partition("P", "p", 47.0, 8.0, 47.5, 8.5)});
  const auto& p = m.partitions[0];
  EXPECT_TRUE(partition_contains(p, {47.5, 8.5}));
  EXPECT_TRUE(partition_contains(p, {47.0, 8.0}));
  // Just 1e-8 degrees past the edge. In single precision this latitude would round to 47.5 and
  // count as inside, so the comparison has to stay in double.
  EXPECT_FALSE(partition_contains(p, {47.50000001, 8.2}));
  EXPECT_FALSE(partition_contains(p, {kNan, 8.2}));
  // The two boxes share only the corner point (47.5, 8.5).
  EXPECT_TRUE(partition_overlaps(p, {47.5, 8.5, 48.0, 9.0}));  // touching counts
}

TEST(PartitionSelection, LabelForBox) {
  const auto m = manifest_of({partition("A", "a", 47.0, 8.0, 47.5, 8.5), partition("B", "b", 47.0, 8.0, 48.0, 9.0),
                              partition("C", "c", 46.0, 7.0, 46.2, 7.2)});
  // A and B both hold this box; A wins by coming first in the manifest, so the order of the
  // entries matters.
  EXPECT_EQ(desired_partition_label_for_bbox(m, {47.1, 8.1, 47.4, 8.4}), "A");  // first holding the whole box
  EXPECT_EQ(desired_partition_label_for_bbox(m, {47.1, 8.1, 47.9, 8.9}), "B");
  // The box is larger than C on every side, so no partition holds it whole. Its centre, (46.1,
  // 7.1), lies in C, and that decides.
  EXPECT_EQ(desired_partition_label_for_bbox(m, {45.9, 6.9, 46.3, 7.3}), "C");  // by its centre
  EXPECT_EQ(desired_partition_label_for_bbox(m, {10.0, 10.0, 11.0, 11.0}), "coarse");
}

TEST(PartitionSelection, HaloIsSortedAndUnknownIdsStandAlone) {
  // b starts at 47.6, north of z's edge at 47.5, so only the halo's extra 0.25 degrees brings it
  // in, while far at 49.0 stays out. The id b occurs twice in the manifest but once in the answer.
  const auto m = manifest_of({partition("z", "z", 47.0, 8.0, 47.5, 8.5), partition("b", "b", 47.6, 8.0, 48.0, 8.5),
                              partition("a", "a", 47.3, 8.4, 47.4, 8.8), partition("far", "f", 49.0, 8.0, 49.5, 8.5),
                              partition("b", "b2", 46.0, 8.0, 46.8, 8.5)});
  // z spans 0.5 × 0.5: its halo reaches 47.75 and 8.75, so b (first entry) and a overlap it.
  EXPECT_EQ(partition_ids_gps_moore_halo_one(m, "z"), (std::vector<std::string>{"a", "b", "z"}));
  // An id without a partition has no box to widen, so the answer is that id alone, not an empty
  // list.
  EXPECT_EQ(partition_ids_gps_moore_halo_one(m, "unknown"), (std::vector<std::string>{"unknown"}));
}

TEST(PartitionSelection, CorridorPaddingUsesTheMeanLatitudeAndAFloorNearThePoles) {
  // The two western edges bracket a floor of 0.2 on the cosine: 10 km / (0.2 × 111) is about
  // 0.45045 degrees, so the padded box ends at 10.45045, past 10.45 but short of 10.4505. With the
  // true cos 85° of about 0.087 the padding would be about 1.03 degrees and take in both.
  const auto polar = manifest_of({partition("in", "in.bin", 84.0, 10.45, 86.0, 11.0),
                                  partition("out", "out.bin", 84.0, 10.4505, 86.0, 11.0)});
  const LatLon pole[] = {{85.0, 10.0}};
  const auto picked = corridor_partitions_for_polyline_bbox(polar, "d", pole, 10.0);
  EXPECT_EQ(ids_of(picked), std::vector<std::string>{"in"});
  // The partition's file name is joined to the directory passed in, so the caller gets a path it
  // can open.
  EXPECT_EQ(picked[0].path, fs::path("d/in.bin"));
  // No points give no box, so the answer is empty, not a match on some default box.
  EXPECT_TRUE(corridor_partitions_for_polyline_bbox(polar, "d", {}, 10.0).empty());

  // Mean latitude 20° (not the box centre, 30°) pads longitude by 100 / (cos 20° × 111) ≈ 0.9587°.
  const auto m = manifest_of(
      {partition("near", "n", 0.0, 1.95, 1.0, 3.0), partition("far", "f", 0.0, 2.0, 1.0, 3.0)});
  // The easternmost point is at 1.0, so the padded box ends near 1.9587: past near's edge at 1.95,
  // short of far's at 2.0. The latitude used matters: 30° would pad by about 1.04 and admit far,
  // while 0° would pad by about 0.90 and lose near.
  const LatLon line[] = {{0.0, 0.0}, {0.0, 1.0}, {60.0, 0.0}};
  EXPECT_EQ(ids_of(corridor_partitions_for_polyline_bbox(m, "", line, 100.0)), std::vector<std::string>{"near"});
}

}  // namespace
}  // namespace vantrel::routing
