// A graph file truncated under the reads of a call ends that call with the error
// kGraphFileChanged by a jump that runs no destructors: the storage the call made
// must not be lost with it, however often the call faults.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "peak_heap.hpp"
#include "routing/drive_stats.hpp"
#include "routing/mapped_file_guard.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace vantrel::routing {
namespace {

// 150 × 150 junctions with turn bans given as OSM triples only: a search on it
// numbers the graph's turn states first, in storage of some 4 bytes an edge.
fixtures::GraphModel lattice_with_bans() {
  fixtures::RoadLatticeOptions options;
  options.rows = 150;
  options.cols = 150;
  fixtures::GraphModel model = fixtures::make_road_lattice(options);
  model.pairs.clear();
  return model;
}

TEST(MappedFileGuard, ACallEndedByAFaultLosesNoStorage) {
  if (!vantrel::test::kHeapCounted) GTEST_SKIP() << "the heap is counted through AddressSanitizer";
  install_mapped_file_fault_handler();
  const fixtures::ScratchDir dir;
  const std::filesystem::path path = test::save(dir.path() / "g.bin", lattice_with_bans());
  GraphManager manager;
  ASSERT_TRUE(manager.load_mapped_graph(path));
  const auto graph = velmora_routing::MappedGraph::open(path).value();
  ASSERT_TRUE(graph.restriction_pairs().empty());
  ASSERT_FALSE(graph.restriction_triples().empty());
  std::vector<std::int64_t> ids(20'000);
  std::iota(ids.begin(), ids.end(), 1);
  const auto profile = velmora_routing::RoutingProfile::by_name_with_config("ev-default", {});
  velmora_routing::SearchWorkspace workspace;

  const struct {
    const char* name;
    std::function<std::string()> call;
  } cases[] = {
      {"drive statistics, whose OSM id lookup sorts and filters the ids first",
       [&] {
         const auto stats = estimate_drive_stats_along_osm_route(manager, ids);
         return stats ? std::string("answered") : stats.error().message();
       }},
      {"route search, which numbers the turn states first",
       [&] {
         return guard_mapped_reads(
             [&] {
               const auto found = velmora_routing::find_route_with_approach(graph, 0, graph.node_count() - 1, profile,
                                                                            10'000'000, std::nullopt, workspace);
               return std::string(found ? "answered" : "not found");
             },
             [] { return std::string(kGraphFileChanged); });
       }},
  };
  // Cut short in place, as a copy written over it would: both mappings outlive its data.
  std::filesystem::resize_file(path, 0);
  for (const auto& c : cases) {
    // The first fault may leave what every later call reuses (the graph's tables);
    // from then on a faulting call holds nothing when it has ended.
    ASSERT_EQ(c.call(), kGraphFileChanged) << c.name;
    bool faulted = false;
    const auto held = vantrel::test::held_heap_bytes([&] { faulted = c.call() == kGraphFileChanged; });
    EXPECT_TRUE(faulted) << c.name;
    ASSERT_TRUE(held);
    EXPECT_LT(*held, 1024) << c.name << ": bytes held after the call";
  }
}

}  // namespace
}  // namespace vantrel::routing
