#pragma once
// Where the car is along the planned route: the nearest route segment and the
// distance from the route. The route is a flat list of longitude, latitude
// pairs; segment k runs from point k to point k + 1.

#include <cstdint>
#include <span>

namespace vantrel {

// Distance in metres from a point to a segment, all in degrees. The nearest
// point is found in plain degrees (latitude and longitude weighed alike); only
// the final distance is spherical (haversine over the Earth's diameter of
// 12,742 km). A segment shorter than 1 m is measured to its start.
double distance_point_to_segment_m(double lat, double lon, double lat1, double lon1, double lat2, double lon2);

// The segment nearest to the point over the whole route; the earlier one on a
// tie. 0 for a route of fewer than two points.
std::uint32_t nearest_segment_index(std::span<const double> route_lonlat, double lat, double lon);

// The smallest distance from the point to the segments from `progress_index`
// (at most the last segment) to the end; 0 for a route of fewer than two points
// or when no distance is a finite number.
double off_route_m(std::span<const double> route_lonlat, std::uint32_t progress_index, double lat, double lon);

// Where the car is on the route: the nearest segment and the distance from the
// route from that segment on.
struct RoutePosition {
  std::uint32_t progress_index = 0;
  double off_route_m = 0.0;
};
RoutePosition locate_on_route(std::span<const double> route_lonlat, double lat, double lon);

}  // namespace vantrel
