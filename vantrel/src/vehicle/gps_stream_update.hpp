#pragma once
// One item of a GPS stream, and the store stream's running distance.
//
// A stream sends the position at the period its client chose, either from the
// GPS store or from a simulated drive; each stream counts the distance it has
// reported since it started.

#include <cstdint>
#include <optional>

#include "vehicle/gps_store.hpp"

namespace vantrel::vehicle {

struct GpsStreamUpdate {
  double lat = 0.0;
  double lon = 0.0;
  double speed_kmh = 0.0;     // never negative
  double heading_deg = 0.0;   // course over ground
  double altitude_m = 0.0;
  std::int64_t timestamp_s = 0;  // Unix time, whole seconds
  std::int32_t satellites_used = 0;
  double accuracy_m = 0.0;
  double distance_km = 0.0;   // travelled since the stream started
};

// The store stream's memory: the last fix it sent and the distance so far.
class StoreStreamTrack {
public:
  // Whether a copy of the store is worth sending: there is a fix, and it is valid.
  static bool sendable(const std::optional<GpsFix>& fix) { return fix && fix->valid; }

  // The update that sends `fix`; adds the great-circle distance from the fix
  // sent before (none for the first, 0 when the store brought nothing new).
  GpsStreamUpdate update_for(const GpsFix& fix);

  double distance_km() const { return distance_km_; }

private:
  std::optional<GpsFix> last_sent_;
  double distance_km_ = 0.0;
};

}  // namespace vantrel::vehicle
