#pragma once
// Small graph files and manifests for the graph-manager tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/graph_writer.hpp"
#include "routing/graph_manager.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing::test {

using fixtures::EdgeSpec;
using fixtures::GraphModel;
using fixtures::NodeSpec;
using routing_store::PartitionMeta;

// A model whose grid (cells of 0.01°) covers its nodes with a margin of one cell.
inline GraphModel model_with_grid(std::vector<NodeSpec> nodes, std::vector<EdgeSpec> edges, std::uint32_t version = 5) {
  GraphModel model;
  model.version = version;
  model.nodes = std::move(nodes);
  fixtures::fit_grid(model, 0.01f);
  std::stable_sort(edges.begin(), edges.end(), [](const EdgeSpec& a, const EdgeSpec& b) { return a.source < b.source; });
  model.edges = std::move(edges);
  return model;
}

// `n` nodes eastwards from (lat, lon), 0.001° apart, joined both ways (so all
// are routable); OSM ids osm_base, osm_base + 1, ...
inline GraphModel line_graph(double lat, double lon, std::uint32_t n, std::int64_t osm_base = 1000) {
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (std::uint32_t i = 0; i < n; ++i) {
    nodes.push_back({static_cast<float>(lat), static_cast<float>(lon + 0.001 * i), osm_base + i});
    if (i > 0) {
      edges.push_back({.source = i - 1, .target = i, .length_dm = 760});
      edges.push_back({.source = i, .target = i - 1, .length_dm = 760});
    }
  }
  return model_with_grid(std::move(nodes), std::move(edges));
}

inline std::filesystem::path save(const std::filesystem::path& path, const GraphModel& model) {
  if (auto saved = fixtures::save_graph(path, model); !saved) throw std::runtime_error(saved.error().message());
  return path;
}

inline PartitionMeta partition(std::string id, std::string file, double min_lat, double min_lon, double max_lat,
                                double max_lon) {
  return {std::move(id), std::move(file), min_lat, min_lon, max_lat, max_lon, 0, 0};
}

// The point at fractions `f_lat`, `f_lon` across the box of `p`.
inline LatLon lerp(const PartitionMeta& p, double f_lat, double f_lon) {
  return {p.min_lat + (p.max_lat - p.min_lat) * f_lat, p.min_lon + (p.max_lon - p.min_lon) * f_lon};
}

// Messages of one level that contain `needle`.
inline std::size_t count_containing(const std::vector<std::string>& messages, std::string_view needle) {
  return static_cast<std::size_t>(
      std::ranges::count_if(messages, [&](const std::string& m) { return m.find(needle) != std::string::npos; }));
}

}  // namespace vantrel::routing::test
