#pragma once
// The records the CAN bridge sends: telemetry datagram payloads and TCP command
// replies. Plain values; the fields named by position are stored and passed on
// without further meaning. Sentinel defaults (-1, -999, -1000, 255, 0xFFFFFFFF,
// 0x80) stand for "no value yet".

#include <array>
#include <cstdint>
#include <vector>

namespace esp32can {

// Every byte of the thermal block starts at 0x80 (-128 as a signed byte).
inline constexpr std::int8_t kNoThermalByte = -128;
inline constexpr std::size_t kDefaultCellCount = 93;
inline constexpr std::size_t kThermalListLength = 12;
inline constexpr std::size_t kTripSlots = 10;
inline constexpr std::size_t kLogSessions = 16;
// The vehicle mode is an enumeration of this many variants (index 0..3).
inline constexpr std::uint32_t kModeCount = 4;

// The fast telemetry record, in wire order.
struct UdpVehicleFast {
  std::uint8_t mode = 0;
  float soc_percent = 0;
  float fast_value_1 = 0;
  float pack_voltage_v = 0;
  float pack_current_a = 0;
  float fast_value_2 = 0;
  float fast_value_3 = 0;
  float fast_value_4 = 0;
  float distance_km = 0;
  float odometer_km = 0;
  bool charging = false;
  float speed_kmh = 0;
  std::uint64_t fast_count_1 = 0;
  std::uint64_t fast_count_2 = 0;
  std::uint64_t fast_count_3 = 0;
  std::uint64_t fast_count_4 = 0;
  float fast_value_5 = 0;
  float fast_value_6 = 0;
  float max_charge_power_kw = 0;
  float power_kw = 0;

  bool operator==(const UdpVehicleFast&) const = default;
};

// The slow telemetry record, in wire order (which differs from VehicleState's).
struct UdpVehicleSlow {
  std::vector<std::uint16_t> cell_values{};
  std::vector<std::uint16_t> cell_capacities{};
  std::uint8_t slow_code_2 = 0;
  bool slow_flag_1 = false;
  bool slow_flag_2 = false;
  bool slow_flag_3 = false;
  bool slow_flag_4 = false;
  std::uint8_t slow_code_3 = 0;
  bool drive_ready = false;
  std::uint8_t slow_code_5 = 0;
  bool slow_flag_5 = false;
  bool slow_flag_6 = false;
  float slow_value_1 = 0;
  float slow_value_2 = 0;
  float slow_value_3 = 0;
  float slow_value_4 = 0;
  std::uint8_t slow_code_1 = 0;
  float slow_value_5 = 0;
  std::uint8_t slow_code_4 = 0;
  std::uint32_t slow_counter_1 = 0;
  std::uint32_t slow_counter_2 = 0;

  bool operator==(const UdpVehicleSlow&) const = default;
};

// The thermal record, in wire order.
struct ThermalSnapshot {
  float thermal_value_1 = 0;
  float thermal_value_2 = 0;
  float thermal_value_3 = 0;
  float thermal_value_4 = 0;
  std::array<std::int8_t, 9> thermal_bytes{};
  std::vector<std::int8_t> thermal_list{};
  float thermal_value_5 = 0;
  float thermal_value_6 = 0;
  float thermal_value_7 = 0;
  float thermal_value_8 = 0;
  float thermal_value_9 = 0;
  float thermal_value_10 = 0;
  float thermal_value_11 = 0;
  bool thermal_flag = false;

  bool operator==(const ThermalSnapshot&) const = default;
};

// The merged state of the vehicle, in wire order; the members hold their defaults.
// Copies are deep (the three lists are duplicated).
struct VehicleState {
  std::uint8_t mode = 0;  // variant index, below kModeCount
  float soc_percent = 0;
  float fast_value_1 = -1;
  float pack_voltage_v = -1;
  float pack_current_a = -999;
  float fast_value_2 = -1;
  float fast_value_3 = 0;
  float fast_value_4 = 0;
  float distance_km = 0;
  std::uint8_t slow_code_1 = 255;
  float slow_value_5 = -1000;
  std::vector<std::uint16_t> cell_values = std::vector<std::uint16_t>(kDefaultCellCount);
  std::vector<std::uint16_t> cell_capacities = std::vector<std::uint16_t>(kDefaultCellCount);
  std::vector<std::int8_t> thermal_list = std::vector<std::int8_t>(kThermalListLength, kNoThermalByte);
  std::uint8_t slow_code_2 = 0;
  bool slow_flag_1 = false;
  bool slow_flag_2 = false;
  bool slow_flag_3 = false;
  bool slow_flag_4 = false;
  bool charging = false;
  std::uint8_t slow_code_3 = 0;
  float speed_kmh = 0;
  bool drive_ready = false;
  std::uint8_t slow_code_4 = 255;
  std::uint32_t slow_counter_1 = 0xFFFFFFFF;
  std::uint32_t slow_counter_2 = 0xFFFFFFFF;
  float thermal_value_1 = -1000;
  float thermal_value_2 = -1000;
  float thermal_value_3 = -1000;
  float thermal_value_4 = -1000;
  std::array<std::int8_t, 9> thermal_bytes = {kNoThermalByte, kNoThermalByte, kNoThermalByte,
                                              kNoThermalByte, kNoThermalByte, kNoThermalByte,
                                              kNoThermalByte, kNoThermalByte, kNoThermalByte};
  std::uint64_t fast_count_1 = 0;
  std::uint64_t fast_count_2 = 0;
  std::uint64_t fast_count_3 = 0;
  std::uint64_t fast_count_4 = 0;
  float fast_value_5 = 0;
  float fast_value_6 = 0;
  float slow_value_1 = -1;
  float slow_value_2 = -1;
  float slow_value_3 = -1;
  float slow_value_4 = -1;
  float odometer_km = -1;
  float max_charge_power_kw = 0;
  bool slow_flag_5 = false;
  std::uint8_t slow_code_5 = 0;
  bool slow_flag_6 = false;
  float power_kw = 0;
  float thermal_value_5 = -1000;
  float thermal_value_6 = -1000;
  float thermal_value_7 = -1000;
  float thermal_value_8 = -1000;
  float thermal_value_9 = -1;
  float thermal_value_10 = -1;
  float thermal_value_11 = -1;
  bool thermal_flag = false;

  bool operator==(const VehicleState&) const = default;

  // The defaults with every field of both telemetry records applied: the thermal
  // fields keep their defaults.
  static VehicleState from_udp_split(const UdpVehicleFast& fast, const UdpVehicleSlow& slow);
  // Overwrites the 20 fields the fast record carries.
  void apply_udp_fast(const UdpVehicleFast& fast);
  // Overwrites the 21 fields the slow record carries; the cell lists take the
  // record's lengths.
  void apply_udp_slow(const UdpVehicleSlow& slow);
  void apply_udp_slow(UdpVehicleSlow&& slow);
  // Overwrites the thermal floats, bytes and flag; the thermal list only when the
  // record's list has exactly 12 entries.
  void apply_thermal(const ThermalSnapshot& thermal);
};

// The counters at the start of one trip meter (29 bytes on the wire).
struct TripStart {
  float start_distance_km = 0;
  float start_energy_out_kwh_1 = 0;
  float start_energy_in_kwh_1 = 0;
  float start_driving_hours_1 = 0;
  bool active = false;  // the slot is in use
  float start_energy_out_kwh_2 = 0;
  float start_energy_in_kwh_2 = 0;
  float start_driving_hours_2 = 0;

  bool operator==(const TripStart&) const = default;
};

// The energy counters, each carried in two parts (total = part 1 + part 2), and the
// trip-meter slots 0..9 (318 bytes on the wire). All zero until the bridge sends one.
struct EnergySnapshot {
  float energy_out_kwh_1 = 0;
  float energy_in_kwh_1 = 0;
  float driving_hours_1 = 0;
  float energy_out_kwh_2 = 0;
  float energy_in_kwh_2 = 0;
  float driving_hours_2 = 0;
  std::array<TripStart, kTripSlots> trip_starts{};
  // The usable pack capacity the bridge reports; counts only when finite and above 0.01.
  float usable_kwh = 0;

  bool operator==(const EnergySnapshot&) const = default;
};

struct TripSession {
  bool valid = false;
  std::uint64_t stamp = 0;
  std::uint32_t number = 0;
  float value_1 = 0;
  float value_2 = 0;
  float value_3 = 0;
  float value_4 = 0;
  float value_5 = 0;

  bool operator==(const TripSession&) const = default;
};

struct ChargeSession {
  bool valid = false;
  std::uint64_t stamp = 0;
  std::uint32_t number = 0;
  float value_1 = 0;
  float value_2 = 0;
  float value_3 = 0;
  float value_4 = 0;

  bool operator==(const ChargeSession&) const = default;
};

struct TripLog {
  std::array<TripSession, kLogSessions> sessions{};
  std::uint8_t index_a = 0;
  std::uint8_t index_b = 0;

  bool operator==(const TripLog&) const = default;
};

struct ChargeLog {
  std::array<ChargeSession, kLogSessions> sessions{};
  std::uint8_t index_a = 0;
  std::uint8_t index_b = 0;

  bool operator==(const ChargeLog&) const = default;
};

// The reply of the `get_energy` command, in wire order.
struct EnergyState {
  float energy_out_kwh_1 = 0;
  float energy_in_kwh_1 = 0;
  float driving_hours_1 = 0;
  float energy_out_kwh_2 = 0;
  float energy_in_kwh_2 = 0;
  float driving_hours_2 = 0;
  std::array<TripStart, kTripSlots> trip_starts{};
  TripLog trip_log;
  ChargeLog charge_log;
  std::uint64_t log_value = 0;
  float usable_kwh = 0;

  bool operator==(const EnergyState&) const = default;

  // The counters, trip starts and usable capacity; the logs are dropped.
  EnergySnapshot snapshot() const;
};

// The bridge's verdict on a firmware URL.
struct OtaUrlPreflightResult {
  bool flag_1 = false;
  std::uint16_t code_1 = 0;
  std::uint64_t value = 0;
  bool flag_2 = false;
  std::uint16_t code_2 = 0;

  bool operator==(const OtaUrlPreflightResult&) const = default;
};

}  // namespace esp32can
