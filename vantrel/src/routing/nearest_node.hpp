#pragma once
// The nearest routable node of a coordinate, on the graph that fits it.

#include <cstdint>
#include <optional>

#include "routing/graph_manager.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::routing {

struct NearestRoutableNode {
  std::int64_t osm_id = 0;
  double lat = 0.0;
  double lon = 0.0;
  double distance_m = 0.0;
};

// Switches for the point, then the nearest node routable in any direction within the radius.
common::Result<std::optional<NearestRoutableNode>> find_nearest_routable_by_coordinates(GraphManager& manager,
                                                                                        double lat, double lon,
                                                                                        double radius_m);

}  // namespace vantrel::routing
