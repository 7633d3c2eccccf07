#pragma once
// Queries on the graph manager's charging-station list, each on the list as it
// is at the call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "routing/graph_manager.hpp"
#include "routing/types.hpp"
#include "velmora_routing/charging.hpp"

namespace vantrel::routing {

// Stations inside the box (inclusive), in list order, at most clamp(limit, 1, 5000).
std::vector<velmora_routing::ChargingStation> charging_stations_in_bbox(const GraphManager& manager, const BBox& box,
                                                                        std::size_t limit);
std::optional<velmora_routing::ChargingStation> find_charging_station(const GraphManager& manager, std::int64_t id);

}  // namespace vantrel::routing
