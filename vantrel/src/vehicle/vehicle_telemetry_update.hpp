#pragma once
// One vehicle telemetry update: the bridge's values as clients see them, with the
// data's freshness, the usable capacity from the pack calibration, the energy
// remaining and to full, the charge-to-full time and one summary per trip-meter
// slot. Floats from the bridge are widened to double without change of value.

#include <array>
#include <cstdint>
#include <optional>

#include "esp32can/protocol.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/esp32_snapshot_store.hpp"
#include "vehicle/pack_calibration.hpp"

namespace vantrel::vehicle {

// One trip-meter slot since its start; all zero for a slot not in use.
struct Esp32TripMeter {
  bool valid = false;
  double distance_km = 0.0;
  double energy_used_kwh = 0.0;  // out minus in
  double driving_hours = 0.0;
  double wh_per_km = 0.0;        // 0 over 0.01 km or less

  bool operator==(const Esp32TripMeter&) const = default;
};

// The fields of the telemetry message, by the names of the vehicle state they copy.
struct VehicleTelemetryUpdate {
  bool fresh = false;
  std::int64_t updated_ms = 0;
  std::int32_t mode = 0;
  double soc_percent = 0.0;  // as received, not clamped
  double fast_value_1 = 0.0;
  double pack_voltage_v = 0.0;
  double pack_current_a = 0.0;
  double fast_value_2 = 0.0;
  double fast_value_3 = 0.0;
  double fast_value_4 = 0.0;
  double distance_km = 0.0;
  double odometer_km = 0.0;
  double speed_kmh = 0.0;
  bool charging = false;
  double fast_value_5 = 0.0;
  double fast_value_6 = 0.0;
  double max_charge_power_kw = 0.0;
  double slow_value_1 = 0.0;
  double slow_value_2 = 0.0;
  double slow_value_3 = 0.0;
  double slow_value_4 = 0.0;
  std::uint64_t fast_count_1 = 0;
  std::uint64_t fast_count_2 = 0;
  std::uint64_t fast_count_3 = 0;
  std::uint64_t fast_count_4 = 0;
  double energy_out_kwh_1 = 0.0;  // the first parts of the counters only
  double energy_in_kwh_1 = 0.0;
  double driving_hours_1 = 0.0;
  double nominal_usable_kwh = 0.0;    // PACK_USABLE_KWH, not capped
  double energy_remaining_kwh = 0.0;  // usable × clamped state of charge
  double energy_to_full_kwh = 0.0;
  double charge_time_to_full_h = 0.0;
  std::int64_t charge_complete_unix_ms = 0;
  bool pack_full_confirmed = false;  // after this update
  double usable_kwh = 0.0;           // from the pack calibration
  double usable_kwh_cap = 0.0;
  double reported_usable_kwh = 0.0;  // the bridge's figure when it counts, else 0
  bool drive_ready = false;
  bool slow_flag_1 = false;
  bool slow_flag_2 = false;
  bool slow_flag_3 = false;
  bool slow_flag_4 = false;
  std::uint32_t slow_code_2 = 0;
  double slow_value_5 = -1000.0;
  double thermal_value_1 = -1000.0;
  double thermal_value_2 = -1000.0;
  double thermal_value_3 = -1000.0;
  double thermal_value_4 = -1000.0;
  double power_kw = 0.0;
  std::array<Esp32TripMeter, esp32can::kTripSlots> trip_meters{};  // slots 0..9

  bool operator==(const VehicleTelemetryUpdate&) const = default;
};

// Whether the bridge's usable capacity counts: above 0.01 kWh and not +infinity.
bool reported_usable_valid(float usable_kwh);

// The summary of slot `start` for the state and counters of a snapshot.
Esp32TripMeter trip_meter(const esp32can::TripStart& start, const esp32can::VehicleState& vehicle,
                          const esp32can::EnergySnapshot& energy);

// The update for `snapshot` at `now_ms`; fresh while the snapshot is at most
// `stale_ms` old (a time in the future counts as fresh). Takes the calibration's
// lock only while the calibration learns from this update. Without a snapshot,
// every field is 0 or false except `slow_value_5` and `thermal_value_1..4`
// (-1000) and ten empty trip meters, and the calibration is not touched.
VehicleTelemetryUpdate vehicle_telemetry_update(const std::optional<Esp32Snapshot>& snapshot, std::int64_t stale_ms,
                                                PackCalibration& calibration,
                                                std::int64_t now_ms = common::unix_time_ms());

}  // namespace vantrel::vehicle
