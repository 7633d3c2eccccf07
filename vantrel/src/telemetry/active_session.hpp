#pragma once
// The running session: its index entry as it grows, its open file, and what the
// derived values of the next record need (the grade and consumption windows, the
// last fix and speed).

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "esp32can/protocol.hpp"
#include "telemetry/session_index.hpp"
#include "telemetry/session_record.hpp"
#include "vantrel/common/unique_fd.hpp"
#include "vehicle/gps_store.hpp"

namespace vantrel::telemetry {

inline constexpr std::size_t kConsumptionWindow = 100;

// The grade is taken over the last 0.1 km of odometer. While the car stands or
// crawls the window would grow by a sample a tick for as long as that lasts
// (hours of charging), so it also keeps no sample older than this, and at most
// this many: enough for 0.1 km at 3 km/h, ten ticks a second.
inline constexpr std::int64_t kGradeWindowMaxAgeMs = 120'000;
inline constexpr std::size_t kGradeWindowMaxSamples = 1'500;

struct GradeSample {
  double odometer_km;
  float altitude_m;
  std::int64_t at_ms;  // the tick's time
};

struct ActiveSession {
  SessionMeta meta;                      // sample_count, distance_km and avg_wh_per_km grow as it runs
  common::UniqueFd file;                 // open for appending
  std::deque<GradeSample> grade_window;  // oldest first
  std::deque<float> consumption_window;  // at most kConsumptionWindow values, Wh/km
  std::optional<std::pair<double, double>> prev_fix;  // (lat, lon) of the last new fix taken into the distance
  std::int64_t last_record_ms = 0;                    // 0 before the first record
  double energy_wh = 0.0;
  std::int64_t last_gps_timestamp_ms = 0;
  float prev_speed_kmh = 0.0f;

  // avg_wh_per_km from the energy and distance so far, as a stop sets it.
  void set_average_consumption();
};

// The record of the tick at `now_ms`, from the tick's vehicle state and fix (either
// may be missing); updates the windows, last fix time, speed and record time of
// `active`.
SessionRecord build_record(std::int64_t now_ms, const esp32can::VehicleState* vehicle, const vehicle::GpsFix* fix,
                           ActiveSession& active);

// Adds a record to the session's counters: the distance from the previous new fix,
// the energy drawn in its 100 ms, one sample.
void account_record(ActiveSession& active, const SessionRecord& record);

}  // namespace vantrel::telemetry
