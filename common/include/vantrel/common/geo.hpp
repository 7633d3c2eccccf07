#pragma once
// Great-circle geometry on a sphere of radius 6,371,000 m. Every great-circle
// distance of the project is computed here, so that distances compared against
// each other (ties, radius boundaries) are rounded the same way everywhere.

namespace vantrel::common {

inline constexpr double kEarthRadiusM = 6'371'000.0;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// Haversine distance in metres between two (lat, lon) points in degrees:
// a = sin²(Δφ/2) + (cos φ1 × cos φ2) × sin²(Δλ/2), with the differences taken in
// degrees and then converted, and each sin² one factor; distance = 2R × asin(√a).
double haversine_m(double lat1, double lon1, double lat2, double lon2);

// The same distance with the cosines of both latitudes given (each as
// latitude_cosine computes it): for many distances to one point, or from
// points whose cosines are kept.
double haversine_m(double lat1, double lon1, double cos_lat1, double lat2, double lon2, double cos_lat2);

// cos φ of a latitude in degrees, as the haversine takes it.
double latitude_cosine(double lat);

// The same a, with the coordinates converted to radians before the differences
// are taken, and distance = 2R × atan2(√a, √max(1 − a, 0)): the location
// search's proximity distance.
double haversine_atan2_m(double lat1, double lon1, double lat2, double lon2);

// Initial bearing from point 1 to point 2, degrees in [0, 360).
double bearing_deg(double lat1, double lon1, double lat2, double lon2);

// sin φ and cos φ of a latitude in degrees, as the bearing takes them.
struct LatitudeTrig {
  double sin;
  double cos;
};
LatitudeTrig latitude_trig(double lat);

// The same bearing with both latitudes' sines and cosines given.
double bearing_deg(double lon1, const LatitudeTrig& lat1, double lon2, const LatitudeTrig& lat2);

}  // namespace vantrel::common
