#pragma once
// Graph fixtures for the spatial and route-search tests: opening a written model,
// small random graphs, and the real road networks beside the project.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "fixtures/graph_writer.hpp"
#include "fixtures/scratch_dir.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/geo.hpp"
#include "velmora_routing/graph.hpp"

namespace velmora_routing::test {

// Writes the model to a scratch file and opens it (the mapping outlives the file).
inline MappedGraph open_model(const vantrel::fixtures::GraphModel& model) {
  const vantrel::fixtures::ScratchDir dir;
  const auto path = dir.path() / "graph.vlmr";
  if (auto saved = vantrel::fixtures::save_graph(path, model); !saved) throw std::runtime_error(saved.error().message());
  auto graph = MappedGraph::open(path);
  if (!graph) throw std::runtime_error(graph.error().debug());
  return std::move(*graph);
}

// Length in decimetres of at least the great-circle distance between two nodes.
inline std::uint16_t length_dm_at_least(const vantrel::fixtures::NodeSpec& a, const vantrel::fixtures::NodeSpec& b,
                                        double extra_m = 0.0) {
  const double d = vantrel::common::haversine_m(a.lat, a.lon, b.lat, b.lon) + extra_m;
  return static_cast<std::uint16_t>(std::min(65535.0, std::ceil(d * 10.0) + 1.0));
}

struct RandomGraphOptions {
  std::uint32_t nodes = 60;
  std::uint32_t edges = 180;
  double lat0 = 0.5;  // south-west corner
  double lon0 = 0.5;
  double span_deg = 0.05;
  float cell_size_deg = 0.01f;
  std::uint32_t grid_cells = 6;  // per side, from (lat0, lon0) down to the float grid origin
  bool lengths_at_least_distance = true;
};

// Random nodes in a box and random directed edges between them, grouped by
// source; edge lengths at least the distance of their ends (so distance-based
// estimates stay optimistic), random classes and speed limits.
inline vantrel::fixtures::GraphModel random_graph(std::mt19937_64& rng, const RandomGraphOptions& o) {
  vantrel::fixtures::GraphModel model;
  model.version = 5;
  model.cell_size_deg = o.cell_size_deg;
  model.grid_min_lat = static_cast<float>(o.lat0);
  model.grid_min_lon = static_cast<float>(o.lon0);
  model.grid_rows = o.grid_cells;
  model.grid_cols = o.grid_cells;
  std::uniform_real_distribution<double> pos(0.0, o.span_deg);
  for (std::uint32_t i = 0; i < o.nodes; ++i) {
    model.nodes.push_back({static_cast<float>(o.lat0 + pos(rng)), static_cast<float>(o.lon0 + pos(rng)),
                          static_cast<std::int64_t>(1000 + i)});
  }
  std::uniform_int_distribution<std::uint32_t> node(0, o.nodes - 1);
  std::uniform_int_distribution<int> code(0, 15);
  std::uniform_int_distribution<int> speed(0, 3);
  std::uniform_real_distribution<double> extra(0.0, 200.0);
  std::vector<vantrel::fixtures::EdgeSpec> edges;
  for (std::uint32_t j = 0; j < o.edges; ++j) {
    vantrel::fixtures::EdgeSpec e;
    e.source = node(rng);
    e.target = node(rng);
    e.length_dm = o.lengths_at_least_distance ? length_dm_at_least(model.nodes[e.source], model.nodes[e.target], extra(rng))
                                              : static_cast<std::uint16_t>(extra(rng) * 10.0);
    e.highway_code = static_cast<std::uint8_t>(code(rng));
    const std::uint8_t speeds[] = {0, 0, 30, 100};
    e.maxspeed_kmh = speeds[speed(rng)];
    edges.push_back(e);
  }
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.source < b.source; });
  model.edges = std::move(edges);
  return model;
}

// A real road network beside the project, or none when absent.
inline std::optional<std::filesystem::path> shared_graph(const std::string& name) {
  const auto root = vantrel::common::env_string("VANTREL_SHARED_DATA");
  if (!root) return std::nullopt;
  const auto path = std::filesystem::path(*root) / "graphs" / name;
  if (!std::filesystem::exists(path)) return std::nullopt;
  return path;
}

}  // namespace velmora_routing::test
