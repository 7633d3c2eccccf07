#pragma once
// The latest GPS fix of the car, shared by everything that needs the position.
//
// The gpsd reader is the only writer and replaces the whole fix for every
// position report; readers copy it out under the lock and release at once, so
// the lock is never held across any other work. Once filled, the store is never
// emptied again: when gpsd goes away the last fix stays and grows old (its
// `timestamp_ms` tells its age). The orchestrator reads the store while holding
// its own navigation lock, so this lock is always the inner one.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace vantrel::vehicle {

// One position report as stored.
struct GpsFix {
  double lat = 0.0;              // degrees; 0 when the report had none
  double lon = 0.0;              // degrees; 0 when the report had none
  std::int64_t timestamp_ms = 0;  // Unix ms (UTC) when this service stored the fix, not gpsd's time
  float alt_m = 0.0f;
  float speed_kmh = 0.0f;        // ground speed; gpsd's m/s × 3.6
  float track_deg = 0.0f;        // course over ground
  float accuracy_m = 0.0f;       // horizontal accuracy estimate
  std::int32_t satellites_used = 0;
  bool valid = false;            // a 2D or 3D fix with both coordinates

  bool operator==(const GpsFix&) const = default;
};

class GpsStore {
public:
  // A copy of the latest fix; none until the first position report.
  std::optional<GpsFix> latest() const {
    std::shared_lock lock(mutex_);
    return fix_;
  }

  void replace(const GpsFix& fix) {
    std::unique_lock lock(mutex_);
    fix_ = fix;
  }

private:
  mutable std::shared_mutex mutex_;
  std::optional<GpsFix> fix_;  // guarded by `mutex_`
};

}  // namespace vantrel::vehicle
