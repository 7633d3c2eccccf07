#include "vantrel/common/geo.hpp"

#include <cmath>

namespace vantrel::common {

double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  // The deltas are taken in degrees and converted afterwards: the last bit of
  // distances decides ties between equally distant nodes.
  const double dlat = (lat2 - lat1) * kDegToRad;
  const double dlon = (lon2 - lon1) * kDegToRad;
  const double s_lat = std::sin(dlat / 2.0);
  const double s_lon = std::sin(dlon / 2.0);
  const double a = s_lat * s_lat + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * s_lon * s_lon;
  return 2.0 * kEarthRadiusM * std::asin(std::sqrt(a));
}

double bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dlon = (lon2 - lon1) * kDegToRad;
  const double y = std::sin(dlon) * std::cos(phi2);
  const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlon);
  return std::fmod(std::atan2(y, x) * kRadToDeg + 360.0, 360.0);
}

}  // namespace vantrel::common
