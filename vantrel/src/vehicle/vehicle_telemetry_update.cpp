/*
 * Builds one telemetry update from a bridge snapshot. Freshness is worked out first, because the
 * calibration takes it as an input; the calibration then yields the usable capacity, on which the
 * energy and charge-time figures rest. The remaining fields are plain copies, and each trip-meter
 * slot is summed up from the counters of the same snapshot. The calibration is the only state
 * shared between calls.
 */
#include "vehicle/vehicle_telemetry_update.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/numeric.hpp"
#include "vehicle/charge_estimate.hpp"

namespace vantrel::vehicle {

// Compared as floats, so exactly 0.01f does not count; negative values and minus infinity fail the
// first test too.
bool reported_usable_valid(float usable_kwh) {
  // NaN fails the first test.
  return usable_kwh > 0.01f && usable_kwh != std::numeric_limits<float>::infinity();
}

Esp32TripMeter trip_meter(const esp32can::TripStart& start, const esp32can::VehicleState& vehicle,
                          const esp32can::EnergySnapshot& energy) {
  if (!start.active) return {};
  // Each float is widened before the subtraction, so the difference adds no float rounding; near
  // 20'000 km neighbouring floats lie about 2 m apart.
  const auto d = [](float x) { return static_cast<double>(x); };
  Esp32TripMeter meter{.valid = true};
  meter.distance_km = d(vehicle.distance_km) - d(start.start_distance_km);
  // Each counter comes in two parts that are added up. With 12 + 3 kWh out now and 10 + 2 at the
  // start, 3 kWh went out; if 0.5 came in, 2.5 kWh were used, which over 10 km is 250 Wh/km. The
  // result is negative when more came in than went out.
  const double out_kwh = d(energy.energy_out_kwh_1) + d(energy.energy_out_kwh_2) - d(start.start_energy_out_kwh_1) -
                         d(start.start_energy_out_kwh_2);
  const double in_kwh = d(energy.energy_in_kwh_1) + d(energy.energy_in_kwh_2) - d(start.start_energy_in_kwh_1) -
                        d(start.start_energy_in_kwh_2);
  meter.energy_used_kwh = out_kwh - in_kwh;
  meter.driving_hours = d(energy.driving_hours_1) + d(energy.driving_hours_2) - d(start.start_driving_hours_1) -
                        d(start.start_driving_hours_2);
  // A NaN distance fails this test as well and leaves 0.
  if (meter.distance_km > 0.01) meter.wh_per_km = meter.energy_used_kwh * 1000.0 / meter.distance_km;
  return meter;
}

VehicleTelemetryUpdate vehicle_telemetry_update(const std::optional<Esp32Snapshot>& snapshot, std::int64_t stale_ms,
                                                PackCalibration& calibration, std::int64_t now_ms) {
  if (!snapshot) return {};
  const esp32can::VehicleState& v = snapshot->vehicle;
  const esp32can::EnergySnapshot& e = snapshot->energy;

  VehicleTelemetryUpdate u;
  // The subtraction saturates, so extreme times cannot overflow. With a limit of 5000 ms, an age
  // of 5000 is fresh and 5001 is not.
  u.fresh = common::saturating_sub(now_ms, snapshot->updated_ms) <= stale_ms;
  const bool reported_valid = reported_usable_valid(e.usable_kwh);
  struct Calibrated {
    double usable_kwh;
    bool full_confirmed;
    double nominal_kwh;
    double cap_kwh;
  };
  // The results are copied out by value, so nothing refers to the guarded state once the lock is
  // released. The flag is read after the learning step and under the same lock, and so belongs to
  // this update and not to another stream's.
  const Calibrated calibrated = calibration.locked([&](PackCalibrationState& state, const PackSettings& settings) {
    const double usable = update_effective_usable_kwh(state, settings, now_ms, u.fresh, reported_valid, v.soc_percent,
                                                      v.pack_voltage_v, v.pack_current_a, e.usable_kwh);
    return Calibrated{usable, state.full_confirmed, settings.usable_kwh, settings.usable_kwh_cap};
  });

  u.updated_ms = snapshot->updated_ms;
  u.mode = v.mode;
  u.soc_percent = v.soc_percent;
  u.fast_value_1 = v.fast_value_1;
  u.pack_voltage_v = v.pack_voltage_v;
  u.pack_current_a = v.pack_current_a;
  u.fast_value_2 = v.fast_value_2;
  u.fast_value_3 = v.fast_value_3;
  u.fast_value_4 = v.fast_value_4;
  u.distance_km = v.distance_km;
  u.odometer_km = v.odometer_km;
  u.speed_kmh = v.speed_kmh;
  u.charging = v.charging;
  u.fast_value_5 = v.fast_value_5;
  u.fast_value_6 = v.fast_value_6;
  u.max_charge_power_kw = v.max_charge_power_kw;
  u.slow_value_1 = v.slow_value_1;
  u.slow_value_2 = v.slow_value_2;
  u.slow_value_3 = v.slow_value_3;
  u.slow_value_4 = v.slow_value_4;
  u.fast_count_1 = v.fast_count_1;
  u.fast_count_2 = v.fast_count_2;
  u.fast_count_3 = v.fast_count_3;
  u.fast_count_4 = v.fast_count_4;
  u.energy_out_kwh_1 = e.energy_out_kwh_1;
  u.energy_in_kwh_1 = e.energy_in_kwh_1;
  u.driving_hours_1 = e.driving_hours_1;

  const double usable = calibrated.usable_kwh;
  // Clamping keeps both energies between 0 and the usable capacity: 16 kWh at 25 % gives 4
  // remaining and 12 to full, and 100.4 % gives 16 and 0. NaN passes through and makes both
  // energies NaN.
  const double soc = std::isnan(u.soc_percent) ? u.soc_percent : std::clamp(u.soc_percent, 0.0, 100.0);
  u.nominal_usable_kwh = calibrated.nominal_kwh;
  u.energy_remaining_kwh = usable * soc / 100.0;
  u.energy_to_full_kwh = usable * (100.0 - soc) / 100.0;
  // The estimate gets the state of charge as received, not the clamped one.
  const ChargeEstimate charge = estimate_charge_to_full(usable, u.soc_percent, u.pack_voltage_v, u.pack_current_a,
                                                        u.max_charge_power_kw, u.charging, u.fresh, now_ms);
  u.charge_time_to_full_h = charge.hours;
  u.charge_complete_unix_ms = charge.full_unix_ms;
  u.pack_full_confirmed = calibrated.full_confirmed;
  u.usable_kwh = usable;
  u.usable_kwh_cap = calibrated.cap_kwh;
  u.reported_usable_kwh = reported_valid ? e.usable_kwh : 0.0;

  u.drive_ready = v.drive_ready;
  u.slow_flag_1 = v.slow_flag_1;
  u.slow_flag_2 = v.slow_flag_2;
  u.slow_flag_3 = v.slow_flag_3;
  u.slow_flag_4 = v.slow_flag_4;
  u.slow_code_2 = v.slow_code_2;
  u.slow_value_5 = v.slow_value_5;
  u.thermal_value_1 = v.thermal_value_1;
  u.thermal_value_2 = v.thermal_value_2;
  u.thermal_value_3 = v.thermal_value_3;
  u.thermal_value_4 = v.thermal_value_4;
  u.power_kw = v.power_kw;
  // Slot numbers match on both sides; a slot that is not active gives an empty meter, not a gap.
  for (std::size_t slot = 0; slot < u.trip_meters.size(); ++slot) {
    u.trip_meters[slot] = trip_meter(e.trip_starts[slot], v, e);
  }
  return u;
}

}  // namespace vantrel::vehicle
