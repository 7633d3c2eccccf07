/*
 * Measures a position against the segments of a route and keeps the smallest distance. Both
 * searches go through segment_distance, which swaps each stored longitude, latitude pair into the
 * latitude-first order the distance code takes. locate_on_route chains them: the index found first
 * becomes the start of the second scan, so segments before it are left out. No state is kept
 * between calls.
 */
#include "navigation/route_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vantrel {
namespace {

constexpr double kEarthDiameterM = 12'742'000.0;
constexpr double kRad = std::numbers::pi / 180.0;

double haversine_term(double lat1, double lon1, double lat2, double lon2) {
  const double s_lat = std::sin((lat2 - lat1) * kRad / 2.0);
  const double s_lon = std::sin((lon2 - lon1) * kRad / 2.0);
  return s_lat * s_lat + std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * s_lon * s_lon;
}

double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  const double h = haversine_term(lat1, lon1, lat2, lon2);
  // Rounding can push h just above 1 for nearly opposite points; without the floor at 0 the root
  // would be NaN.
  return kEarthDiameterM * std::atan2(std::sqrt(h), std::sqrt(std::max(1.0 - h, 0.0)));
}

std::size_t point_count(std::span<const double> route) { return route.size() / 2; }

double segment_distance(std::span<const double> route, std::size_t k, double lat, double lon) {
  return distance_point_to_segment_m(lat, lon, route[2 * k + 1], route[2 * k], route[2 * k + 3], route[2 * k + 2]);
}

}  // namespace

double distance_point_to_segment_m(double lat, double lon, double lat1, double lon1, double lat2, double lon2) {
  if (haversine_m(lat1, lon1, lat2, lon2) < 1.0) return haversine_m(lat, lon, lat1, lon1);
  const double d_lat = lat2 - lat1;
  const double d_lon = lon2 - lon1;
  // Share of the way from start to end: for a segment from (50, 8) to (50, 8.02) and a point at
  // (50.01, 8.005), 0.0001 / 0.0004 gives 0.25.
  const double t = ((lat - lat1) * d_lat + (lon - lon1) * d_lon) / (d_lat * d_lat + std::max(d_lon * d_lon, 1e-12));
  const double clamped = std::clamp(t, 0.0, 1.0);
  return haversine_m(lat, lon, lat1 + clamped * d_lat, lon1 + clamped * d_lon);
}

std::uint32_t nearest_segment_index(std::span<const double> route_lonlat, double lat, double lon) {
  const std::size_t points = point_count(route_lonlat);
  if (points < 2) return 0;
  std::size_t best_index = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k + 1 < points; ++k) {
    const double d = segment_distance(route_lonlat, k, lat, lon);
    if (d < best) {  // strictly: ties keep the earlier segment, NaN never wins
      best = d;
      best_index = k;
    }
  }
  return static_cast<std::uint32_t>(best_index);
}

double off_route_m(std::span<const double> route_lonlat, std::uint32_t progress_index, double lat, double lon) {
  const std::size_t points = point_count(route_lonlat);
  if (points < 2) return 0.0;
  double best = std::numeric_limits<double>::infinity();
  // The length check above keeps points - 2 from wrapping. With 4 points, an index of 9 starts at
  // segment 2, the last.
  for (std::size_t k = std::min<std::size_t>(progress_index, points - 2); k + 1 < points; ++k) {
    // fmin drops a NaN operand, so one bad distance does not spoil the minimum.
    best = std::fmin(best, segment_distance(route_lonlat, k, lat, lon));
  }
  return std::isfinite(best) ? best : 0.0;
}

RoutePosition locate_on_route(std::span<const double> route_lonlat, double lat, double lon) {
  const std::uint32_t index = nearest_segment_index(route_lonlat, lat, lon);
  return {index, off_route_m(route_lonlat, index, lat, lon)};
}

}  // namespace vantrel
