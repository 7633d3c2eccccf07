#pragma once
// Map data from the road graphs: the road segments of a box with the energy an
// EV needs for each, for an energy map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routing/graph_manager.hpp"
#include "routing/types.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::routing {

// One directed road edge prepared for an energy map.
struct ArtifactRoadSegment {
  std::string highway;                        // class name, "road" when the edge has none
  std::array<std::pair<double, double>, 2> geometry{};  // (lon, lat) of start and end
  std::int64_t id = 0;                        // start node × 2^32 + edge index, in the graph it came from
  double length_m = 0.0;
  double energy_wh = 0.0;
  double wh_per_km = 0.0;
  double elev_from_m = -1.0;  // -1: no elevation data
  double elev_to_m = -1.0;
  double grade_percent = 0.0;
  double soc_delta_percent = 0.0;
  double soc_after_percent = 0.0;
  bool from_artifact = true;
};

// The road segments of a box from the partition (or coarse) graph that fits it,
// through the manager's cache; the active graph is not switched. The first
// `maximum` in the order (class rank, distance of the midpoint from the box
// centre, id); the scan holds no more candidates than that. A graph file
// truncated under the call ends it with kGraphFileChanged.
common::Result<std::vector<ArtifactRoadSegment>> get_artifact_road_segments(GraphManager& manager, const BBox& box,
                                                                            std::size_t maximum,
                                                                            double battery_capacity_kwh,
                                                                            double reference_soc_percent);

// 0 motorway … 6 anything else; lower is more important.
int highway_rank(std::string_view highway);

}  // namespace vantrel::routing
