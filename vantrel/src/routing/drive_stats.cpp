// Length and expected drive time along a route given as OSM node ids.

#include "routing/drive_stats.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "routing/graph_lookup.hpp"
#include "routing/mapped_file_guard.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::routing {

using velmora_routing::GraphEdge;
using velmora_routing::MappedGraph;

double edge_drive_time_s(const GraphEdge& edge) {
  const double v = edge.maxspeed_kmh > 0 ? static_cast<double>(edge.maxspeed_kmh) : 35.0;
  const double speed_factor = v >= 100 ? 0.85 : v >= 80 ? 0.78 : v >= 60 ? 0.70 : v >= 50 ? 0.60 : v >= 30 ? 0.52 : 0.45;
  const float length = edge.length_m;
  const double length_factor = length >= 200.0f  ? 1.0
                               : length >= 100.0f ? 0.9
                               : length >= 50.0f  ? 0.8
                               : length >= 25.0f  ? 0.7
                                                  : 0.6;
  const double penalty = v >= 100 ? 3.0 : v >= 70 ? 5.0 : v >= 50 ? 8.0 : 12.0;
  return static_cast<double>(length) / (v * speed_factor * length_factor / 3.6) + penalty;
}

common::Result<DriveStats> estimate_drive_stats_along_osm_route(const GraphManager& manager,
                                                                std::span<const std::int64_t> osm_ids) {
  if (osm_ids.size() < 2) return common::fail("At least 2 OSM node IDs required");
  const GraphHandle handle = manager.active_graph();
  if (!handle) return common::fail(std::string(kNoGraphLoaded));
  const MappedGraph& graph = *handle;

  // All ids in one pass over the nodes; the walk then reports the first failing
  // id or pair in route order, as a walk resolving one by one would.
  auto resolved = resolve_routable_osm_ids(graph, osm_ids);
  if (!resolved) return common::fail(std::move(resolved.error()));
  const std::vector<std::optional<std::uint32_t>>& nodes = *resolved;
  // A graph file truncated under the walk ends this call, not the process; the
  // node list is held outside the guard, so that such a fault frees it.
  return guard_mapped_reads([&]() -> common::Result<DriveStats> {
    DriveStats stats;
    for (std::size_t i = 0; i < osm_ids.size(); ++i) {
      if (!nodes[i]) return common::fail(fmt::format("OSM node {} not found on active routable graph", osm_ids[i]));
      if (i == 0 || *nodes[i] == *nodes[i - 1]) continue;
      const auto e = first_edge_between(graph, *nodes[i - 1], *nodes[i]);
      if (!e) {
        return common::fail(fmt::format("No directed edge from OSM {} to {} on active graph",
                                        graph.node_osm_id(*nodes[i - 1]), osm_ids[i]));
      }
      const GraphEdge edge = graph.edge(*e);
      stats.distance_m += edge.length_m;
      stats.time_s += edge_drive_time_s(edge);
    }
    return stats;
  });
}

}  // namespace vantrel::routing
