/*
 * Turns one tick's vehicle state and fix into a session record, then adds that record to the
 * running session's totals. build_record comes first and moves on the windows, the last speed and
 * the last times; account_record then takes the new-fix flag, position and power from the finished
 * record to grow distance, energy and sample count. Both depend on what the previous tick left in
 * the session, so ticks have to be handled one after another in time order.
 * set_average_consumption derives the average from those totals.
 */
#include "telemetry/active_session.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vantrel/common/geo.hpp"

namespace vantrel::telemetry {
namespace {

// The road grade in percent over the last 100 m or so of odometer, from the fix
// altitude; the window only moves while the odometer reads above 0. An odometer
// that reads less than before (a reset, a swapped unit) starts the window anew.
float road_grade(ActiveSession& active, std::int64_t now_ms, double odometer_km, float altitude_m) {
  auto& window = active.grade_window;
  if (!window.empty() && odometer_km < window.back().odometer_km) window.clear();
  window.push_back({odometer_km, altitude_m, now_ms});
  // Drops old samples until all three limits hold, but never the newest. With samples at 10.00,
  // 10.05 and 10.11 km the first goes (0.11 km back) and the second stays, leaving a run of 60 m.
  while (window.size() > 1 && (odometer_km - window.front().odometer_km > 0.1 ||
                               now_ms - window.front().at_ms > kGradeWindowMaxAgeMs ||
                               window.size() > kGradeWindowMaxSamples)) {
    window.pop_front();
  }
  if (window.size() == 1) return 0.0f;
  const GradeSample& oldest = window.front();
  // The run counts as at least 1 m, so a standing car does not divide by zero. A rise of 3 m over
  // 60 m gives 5 percent.
  const double run_m = std::max(odometer_km - oldest.odometer_km, 0.001) * 1000.0;
  return static_cast<float>((static_cast<double>(altitude_m) - oldest.altitude_m) / run_m * 100.0);
}

// Wh/km of this tick (0 unless driving under power), and the mean of the window of
// the last positive values.
std::pair<float, float> consumption(ActiveSession& active, const esp32can::VehicleState* vehicle) {
  float now = 0.0f;
  if (vehicle != nullptr && vehicle->power_kw > 0 && vehicle->speed_kmh > 1) {
    // kW times 1000 over km/h is Wh/km: 15 kW at 60 km/h gives 250.
    now = static_cast<float>(static_cast<double>(vehicle->power_kw) * 1000.0 / vehicle->speed_kmh);
  }
  auto& window = active.consumption_window;
  // An infinite value would spoil the mean for as long as it stayed in the window.
  if (std::isfinite(now) && now > 0) {
    window.push_back(now);
    if (window.size() > kConsumptionWindow) window.pop_front();
  }
  // Ticks without consumption add nothing and clear nothing, so the mean holds its last value
  // while the car stands or recuperates.
  if (window.empty()) return {now, 0.0f};
  const double sum = std::accumulate(window.begin(), window.end(), 0.0);
  return {now, static_cast<float>(sum / static_cast<double>(window.size()))};
}

}  // namespace

void ActiveSession::set_average_consumption() {
  // Up to 10 m the average keeps its earlier value, since dividing by so short a distance would
  // give nothing useful. 1500 Wh over 10 km gives 150.
  if (meta.distance_km > 0.01) meta.avg_wh_per_km = energy_wh / meta.distance_km;
}

SessionRecord build_record(std::int64_t now_ms, const esp32can::VehicleState* vehicle, const vehicle::GpsFix* fix,
                           ActiveSession& active) {
  SessionRecord record;
  record.timestamp_ms = now_ms;

  if (fix != nullptr) {
    // The same fix can be seen on several ticks, and its timestamp lets it count once. The
    // comparison must precede the assignment below, or no fix would ever look new.
    if (fix->valid && fix->timestamp_ms != active.last_gps_timestamp_ms) record.flags |= kFlagNewFix;
    active.last_gps_timestamp_ms = fix->timestamp_ms;
    // The position is copied from an old or invalid fix as well; kFlagNewFix tells account_record
    // whether to use it.
    record.lat = fix->lat;
    record.lon = fix->lon;
    record.gps_alt_m = fix->alt_m;
    record.gps_speed_kmh = fix->speed_kmh;
    record.gps_track_deg = fix->track_deg;
  }

  if (vehicle != nullptr) {
    record.speed_kmh = vehicle->speed_kmh;
    record.soc_percent = vehicle->soc_percent;
    record.fast_value_1 = vehicle->fast_value_1;
    record.pack_voltage_v = vehicle->pack_voltage_v;
    record.pack_current_a = vehicle->pack_current_a;
    record.power_kw = vehicle->power_kw;
    record.odometer_km = vehicle->odometer_km;
    record.fast_value_3 = vehicle->fast_value_3;
    record.slow_value_5 = vehicle->slow_value_5;
    // Tells real zero readings apart from the defaults that stay when there is no vehicle state.
    record.flags |= kFlagVehicle;
    if (vehicle->charging) record.flags |= kFlagCharging;
    if (vehicle->drive_ready) record.vehicle_flags |= kVehicleFlagDriveReady;
    if (vehicle->slow_flag_1) record.vehicle_flags |= kVehicleFlagSlow1;
    if (vehicle->slow_flag_2) record.vehicle_flags |= kVehicleFlagSlow2;
    if (vehicle->slow_flag_3) record.vehicle_flags |= kVehicleFlagSlow3;
    if (vehicle->slow_flag_4) record.vehicle_flags |= kVehicleFlagSlow4;
    if (vehicle->odometer_km > 0) {
      record.grade_percent = road_grade(active, now_ms, vehicle->odometer_km, fix != nullptr ? fix->alt_m : 0.0f);
    }
  }

  std::tie(record.wh_per_km, record.avg_wh_per_km) = consumption(active, vehicle);

  const float speed = vehicle != nullptr ? vehicle->speed_kmh : 0.0f;
  // The first record has no predecessor and assumes 0.1 s. Later gaps count as at least 1 ms, so a
  // repeated or backward clock reading cannot give a zero or negative divisor.
  const double dt_s =
      active.last_record_ms <= 0 ? 0.1 : std::max(static_cast<double>(now_ms - active.last_record_ms) / 1000.0, 0.001);
  // Dividing by 3.6 turns km/h into m/s: from 50 to 50.36 km/h in 0.1 s is 1 m/s².
  record.accel_mps2 =
      static_cast<float>((static_cast<double>(speed) - static_cast<double>(active.prev_speed_kmh)) / 3.6 / dt_s);
  active.prev_speed_kmh = speed;
  active.last_record_ms = now_ms;
  return record;
}

void account_record(ActiveSession& active, const SessionRecord& record) {
  if ((record.flags & kFlagNewFix) != 0) {
    if (active.prev_fix) {
      active.meta.distance_km +=
          common::haversine_m(active.prev_fix->first, active.prev_fix->second, record.lat, record.lon) / 1000.0;
    }
    // Moves on new fixes alone, so a gap in reception is bridged by the straight line between the
    // fixes on either side. The first fix just sets the starting point.
    active.prev_fix.emplace(record.lat, record.lon);
  }
  if (std::isfinite(record.power_kw) && record.power_kw > 0) {
    // A tenth of a second is 1/36000 of an hour, so 36 kW adds 1 Wh per record, whatever the real
    // gap between records. Negative power is not subtracted.
    active.energy_wh += static_cast<double>(record.power_kw) * 1000.0 / 36000.0;
  }
  active.meta.sample_count += 1;
}

}  // namespace vantrel::telemetry
