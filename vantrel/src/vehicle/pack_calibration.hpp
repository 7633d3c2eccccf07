#pragma once
// Pack calibration: which usable capacity of the traction battery the telemetry
// works with. The bridge's own figure wins when it reports one; otherwise the
// configured cap once the service has seen for itself that the pack is really
// full (high state of charge and voltage, almost no current, for a while);
// otherwise the nominal capacity, limited by the cap. What is learned lives in
// memory only; a restart forgets it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel::vehicle {

// The PACK_* settings. A variable that is unset, not valid UTF-8, not parsable
// or outside its range gives the default; values are not trimmed.
struct PackSettings {
  double usable_kwh = 16.0;              // PACK_USABLE_KWH, nominal; 1 < x < 200
  double usable_kwh_cap = 16.0;          // PACK_USABLE_KWH_CAP; 1 < x < 200
  double full_min_soc = 99.2;            // PACK_FULL_MIN_SOC, percent; 90 ≤ x ≤ 100
  std::int64_t full_idle_sec = 180;      // PACK_FULL_IDLE_SEC, an unsigned integer; 1 ≤ x ≤ 86399
  double full_idle_max_current_a = 2.0;  // PACK_FULL_IDLE_MAX_CURRENT_A; 0 ≤ x < 50

  // Reads the variables now.
  static PackSettings from_env();
  // The settings of the process: read from the environment on the first call
  // and kept from then on.
  static const PackSettings& of_process();
};

struct PackCalibrationState {
  // Unix ms at which the current span of a full and idle pack began; none while
  // no such span runs.
  std::optional<std::int64_t> idle_since_ms;
  // A span lasted long enough; kept until a high current or a low state of
  // charge is seen.
  bool full_confirmed = false;
};

// Learns from one telemetry update and returns the usable capacity, kWh.
// `fresh`: the snapshot is within its staleness limit. `reported_valid`: the
// bridge's `reported_usable_kwh` counts (above 0.01 and not +infinity).
double update_effective_usable_kwh(PackCalibrationState& state, const PackSettings& settings, std::int64_t now_ms,
                                   bool fresh, bool reported_valid, double soc_percent, double pack_voltage_v,
                                   double pack_current_a, double reported_usable_kwh);

// The process's one calibration, shared by every telemetry stream and live pull.
// Its lock serialises them, so the state sees the updates one at a time.
class PackCalibration {
public:
  // With the settings of the process (PackSettings::of_process), read on first use.
  PackCalibration() = default;
  explicit PackCalibration(PackSettings settings) : settings_(std::move(settings)) {}

  const PackSettings& settings() const { return settings_ ? *settings_ : PackSettings::of_process(); }

  // Runs `step(state, settings)` under the lock and returns its result. The
  // lock is held for that step alone: never pass a step that waits.
  template <class Step>
  decltype(auto) locked(Step&& step) {
    std::lock_guard lock(mutex_);
    return std::forward<Step>(step)(state_, settings());
  }

  PackCalibrationState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

private:
  mutable std::mutex mutex_;
  PackCalibrationState state_;  // guarded by `mutex_`
  std::optional<PackSettings> settings_;
};

}  // namespace vantrel::vehicle
