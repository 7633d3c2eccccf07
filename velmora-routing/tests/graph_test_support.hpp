#pragma once
// Shared by the road-graph tests: writing into a scratch directory and a small graph.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/graph_writer.hpp"
#include "fixtures/scratch_dir.hpp"
#include "velmora_routing/graph.hpp"

namespace graph_test {

// Writes graph bytes to `name` in the scratch directory; a failed write fails the test.
inline std::filesystem::path write_file(const vantrel::fixtures::ScratchDir& dir, const std::vector<std::uint8_t>& bytes,
                                        const std::string& name = "graph.vlmr") {
  const auto file = dir.path() / name;
  auto saved = vantrel::fixtures::save_bytes(file, bytes);
  EXPECT_TRUE(saved.has_value()) << saved.error().message();
  return file;
}

// Six nodes on a 2 × 2 grid (cells of 0.01°, south-west corner 48°N 11°E):
//   0, 4 in cell 0; 1 in cell 1; 2 in cell 2; 3, 5 in cell 3.
// Edges, in index order: 0→1, 0→2, 0→4 | 1→0, 1→3 | 2→0, 2→3 | 3→1, 3→2.
// Nodes 0–3 form the main component (0 has the largest out-degree); 4 is a dead
// end reached from 0; 5 has no edge. The edges carry assorted attributes.
inline vantrel::fixtures::GraphModel small_model(std::uint32_t version) {
  using namespace vantrel::fixtures;
  GraphModel model;
  model.version = version;
  model.cell_size_deg = 0.01f;
  model.grid_min_lat = 48.0f;
  model.grid_min_lon = 11.0f;
  model.grid_rows = 2;
  model.grid_cols = 2;
  model.nodes = {{48.001f, 11.001f, 1001}, {48.001f, 11.012f, 1002}, {48.012f, 11.001f, 1003},
                {48.012f, 11.012f, 1004}, {48.005f, 11.005f, 1005}, {48.015f, 11.015f, -7}};
  model.long_lengths = {12345.5f};
  auto edge = [](std::uint32_t s, std::uint32_t t, std::uint16_t dm, std::uint8_t highway, std::uint8_t country,
                 std::uint8_t flags) {
    EdgeSpec e;
    e.source = s;
    e.target = t;
    e.length_dm = dm;
    e.highway_code = highway;
    e.country_code = country;
    e.flags = flags;
    e.maxspeed_kmh = 50;
    e.elev_from_dm = 1000;
    e.elev_to_dm = 1400;
    e.extra = static_cast<std::int32_t>(s * 100 + t) - 150;
    return e;
  };
  model.edges = {
      edge(0, 1, 300, 0, 5, kFlagElevation),  // 30 m, rises 40 m
      edge(0, 2, 0, 4, 46, kFlagLongLength | kFlagToll),
      edge(0, 4, 9, 11, 1, kFlagBit1),
      edge(1, 0, 300, 0, 5, kFlagBit2),
      edge(1, 3, 1200, 14, 0, 0),
      edge(2, 0, 0, 4, 47, kFlagLongLength),  // index 0 of 1
      edge(2, 3, 1500, 255, 0, 0),
      edge(3, 1, 1200, 13, 10, kFlagToll | kFlagBit1 | kFlagBit2 | kFlagElevation | 0xe0),
      edge(3, 2, 1500, 6, 10, kFlagLongLength),
  };
  model.edges[1].length_dm = 1;  // beyond the one-entry long length table: 0 m
  model.pairs = {{3, 5}, {1, 4}};
  model.triples = {{1002, 1001, 1003}, {-5, 1, 2}};
  model.tref_records = {"abc", "", "defg"};
  return model;
}

}  // namespace graph_test
