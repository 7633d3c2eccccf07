// Real road networks written by an independent writer (VANTREL_SHARED_DATA/graphs):
// they open cleanly, are consistent, and their embedded blocks match what opening
// builds without them. Skipped when the data is absent.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/graph_writer.hpp"
#include "graph_test_support.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/graph.hpp"

namespace {

using velmora_routing::InEdge;
using velmora_routing::MappedGraph;

struct RealFile {
  std::string name;
  std::string country;

  // GoogleTest finds this overload by argument-dependent lookup and shows the file name in
  // failures; without it the struct would be printed as raw bytes.
  friend void PrintTo(const RealFile& file, std::ostream* out) { *out << file.name; }
};

// GTEST_SKIP returns from SetUp() and keeps the test body from running, so the bodies can use
// path_ without checking it again.
class RealGraphFile : public testing::TestWithParam<RealFile> {
protected:
  void SetUp() override {
    const auto dir = vantrel::common::env_string("VANTREL_SHARED_DATA");
    if (!dir) GTEST_SKIP() << "VANTREL_SHARED_DATA is not set";
    path_ = std::filesystem::path(*dir) / "graphs" / GetParam().name;
    if (!std::filesystem::is_regular_file(path_)) GTEST_SKIP() << path_ << " is absent";
  }
  std::filesystem::path path_;
};

// Sorting by source and then edge index makes two adjacency lists comparable even when the file's
// writer stored a node's incoming edges in another order.
std::vector<InEdge> sorted_incoming(const MappedGraph& g, std::uint32_t v) {
  std::vector<InEdge> out;
  for (InEdge e : g.in_edges(v)) out.push_back(e);
  std::sort(out.begin(), out.end(), [](InEdge a, InEdge b) {
    return a.source != b.source ? a.source < b.source : a.edge < b.edge;
  });
  return out;
}

TEST_P(RealGraphFile, OpensCleanlyWithEmbeddedBlocks) {
  // The capture has to exist before open() runs, or the warnings checked below would be missed.
  vantrel::common::log::ScopedCapture capture("trace");
  const auto graph = MappedGraph::open(path_);
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  EXPECT_TRUE(capture.messages(vantrel::common::log::Level::Warn).empty());
  EXPECT_GE(graph->version(), 5u);
  EXPECT_GT(graph->node_count(), 1000u);
  EXPECT_TRUE(graph->reverse().is_mapped());
  EXPECT_TRUE(graph->main_component().is_mapped());
  // The version 6 file carries an empty record index.
  EXPECT_EQ(graph->tref().has_value(), graph->version() == 6);
  if (graph->tref()) {
    EXPECT_EQ(graph->tref()->record_count, 0u);
  }
}

TEST_P(RealGraphFile, SectionsAreConsistent) {
  const auto graph = MappedGraph::open(path_);
  ASSERT_TRUE(graph.has_value());
  const MappedGraph& g = *graph;
  const std::uint32_t n = g.node_count();

  std::uint64_t listed_edges = 0;
  std::size_t members = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    const auto range = g.out_edge_range(v);
    listed_edges += range.size();
    // Walks the edges through the node ranges, so the sum checked after the loop fails if ranges
    // leave out edges or overlap.
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const auto edge = g.edge(e);
      ASSERT_LT(edge.target, n);
      ASSERT_TRUE(std::isfinite(edge.length_m) && edge.length_m >= 0.0f);
      if (edge.country) {
        ASSERT_EQ(*edge.country, GetParam().country);
      }
    }
    // Checks the reverse adjacency against the forward one: the edge must end at v, and its index
    // must lie in the range of the source named by the entry.
    for (const InEdge in : g.in_edges(v)) {
      ASSERT_EQ(g.edge(in.edge).target, v);
      const auto from = g.out_edge_range(in.source);
      ASSERT_TRUE(in.edge >= from.first && in.edge < from.end);
    }
    members += g.is_in_main_component(v);
  }
  EXPECT_EQ(listed_edges, g.edge_count());
  EXPECT_GT(members, n / 2);

  // Every node is listed once, in the cell that holds its position.
  std::vector<int> seen(n, 0);
  for (std::uint64_t c = 0; c < g.cell_count(); ++c) {
    for (const std::uint32_t v : g.cell_nodes(c)) {
      ++seen[v];
      // floor() and not a plain cast, because a cast rounds towards zero: a node half a cell below
      // the minimum would give row 0 instead of -1 and pass unnoticed.
      const auto row = static_cast<std::int64_t>(std::floor((g.node_lat(v) - g.grid_min_lat()) / g.cell_size_deg()));
      const auto col = static_cast<std::int64_t>(std::floor((g.node_lon(v) - g.grid_min_lon()) / g.cell_size_deg()));
      // Cells are numbered row by row, so row 2, column 3 of a grid with 10 columns is cell 23.
      ASSERT_EQ(static_cast<std::uint64_t>(row * g.grid_cols() + col), c) << v;
    }
  }
  // Counting the nodes seen exactly once catches a missing node and a repeated one even when the
  // two cancel out in the total.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n));
}

TEST_P(RealGraphFile, EmbeddedBlocksEqualBuiltOnes) {
  const auto embedded = MappedGraph::open(path_);
  ASSERT_TRUE(embedded.has_value());

  // The same file without embedded blocks: adjacency and component built at opening.
  auto bytes = vantrel::common::read_file(path_);
  ASSERT_TRUE(bytes.has_value());
  std::vector<std::uint8_t> copy(bytes->begin(), bytes->end());
  // Offset 0 means that there is no embedded reverse adjacency. The component block is located
  // from the same offset, so this one field switches off both.
  vantrel::fixtures::put_u64(copy, vantrel::fixtures::kHeaderReverseCsrOffset, 0);
  vantrel::fixtures::ScratchDir dir;
  const auto built = MappedGraph::open(graph_test::write_file(dir, copy));
  ASSERT_TRUE(built.has_value());
  ASSERT_FALSE(built->reverse().is_mapped());
  ASSERT_FALSE(built->main_component().is_mapped());

  for (std::uint32_t v = 0; v < embedded->node_count(); ++v) {
    ASSERT_EQ(sorted_incoming(*built, v), sorted_incoming(*embedded, v)) << v;
    ASSERT_EQ(built->is_in_main_component(v), embedded->is_in_main_component(v)) << v;
  }
}

INSTANTIATE_TEST_SUITE_P(SharedData, RealGraphFile,
                         testing::Values(RealFile{"andorra.vlmr", "AD"}, RealFile{"krems.vlmr", "AT"},
                                         RealFile{"monaco.vlmr", "MC"}, RealFile{"monaco-v6.vlmr", "MC"},
                                         RealFile{"north-bayreuth.vlmr", "DE"}),
                         [](const testing::TestParamInfo<RealFile>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "monaco-v6.vlmr" loses its extension and becomes
                           // "monaco_v6".
                           std::string name = info.param.name.substr(0, info.param.name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
