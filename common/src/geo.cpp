#include "vantrel/common/geo.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::common {
namespace {

// sin²(Δφ/2) + (cos φ1 × cos φ2) × sin²(Δλ/2), angles in radians. The sin² of the
// longitude is one factor: multiplying the cosines by its sine twice rounds
// differently in the last bit.
double haversine_term(double dphi, double dlambda, double cos_phi1, double cos_phi2) {
  const double s_phi = std::sin(dphi / 2.0);
  const double s_lambda = std::sin(dlambda / 2.0);
  return s_phi * s_phi + (cos_phi1 * cos_phi2) * (s_lambda * s_lambda);
}

}  // namespace

double latitude_cosine(double lat) { return std::cos(lat * kDegToRad); }

double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  return haversine_m(lat1, lon1, latitude_cosine(lat1), lat2, lon2, latitude_cosine(lat2));
}

double haversine_m(double lat1, double lon1, double cos_lat1, double lat2, double lon2, double cos_lat2) {
  // The deltas are taken in degrees and converted afterwards: the last bit of
  // distances decides ties between equally distant nodes.
  const double a = haversine_term((lat2 - lat1) * kDegToRad, (lon2 - lon1) * kDegToRad, cos_lat1, cos_lat2);
  return 2.0 * kEarthRadiusM * std::asin(std::sqrt(a));
}

double haversine_atan2_m(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double a = haversine_term(phi1 - phi2, lon1 * kDegToRad - lon2 * kDegToRad, std::cos(phi1), std::cos(phi2));
  return 2.0 * kEarthRadiusM * std::atan2(std::sqrt(a), std::sqrt(std::max(1.0 - a, 0.0)));
}

LatitudeTrig latitude_trig(double lat) {
  const double phi = lat * kDegToRad;
  return {std::sin(phi), std::cos(phi)};
}

double bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  return bearing_deg(lon1, latitude_trig(lat1), lon2, latitude_trig(lat2));
}

double bearing_deg(double lon1, const LatitudeTrig& lat1, double lon2, const LatitudeTrig& lat2) {
  const double dlon = (lon2 - lon1) * kDegToRad;
  const double y = std::sin(dlon) * lat2.cos;
  const double x = lat1.cos * lat2.sin - lat1.sin * lat2.cos * std::cos(dlon);
  return std::fmod(std::atan2(y, x) * kRadToDeg + 360.0, 360.0);
}

}  // namespace vantrel::common
