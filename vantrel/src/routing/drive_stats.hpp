#pragma once
// Length and expected drive time along a route given as OSM node ids.

#include <cstdint>
#include <span>

#include "routing/graph_manager.hpp"
#include "vantrel/common/error.hpp"

namespace velmora_routing {
struct GraphEdge;
}

namespace vantrel::routing {

struct DriveStats {
  double distance_m = 0.0;
  double time_s = 0.0;
};

// Length and expected drive time along consecutive OSM node ids on the active graph.
common::Result<DriveStats> estimate_drive_stats_along_osm_route(const GraphManager& manager,
                                                                std::span<const std::int64_t> osm_ids);

// Expected seconds to drive an edge, from its length and speed limit.
double edge_drive_time_s(const velmora_routing::GraphEdge& edge);

}  // namespace vantrel::routing
