#pragma once
// Great-circle geometry on a sphere of radius 6,371,000 m.

namespace vantrel::common {

inline constexpr double kEarthRadiusM = 6'371'000.0;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// Haversine distance in metres between two (lat, lon) points in degrees.
double haversine_m(double lat1, double lon1, double lat2, double lon2);

// Initial bearing from point 1 to point 2, degrees in [0, 360).
double bearing_deg(double lat1, double lon1, double lat2, double lon2);

}  // namespace vantrel::common
