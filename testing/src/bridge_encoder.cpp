/*
 * Encodes bridge records into bytes for tests by appending to a caller's buffer. The records have
 * no field tags, so the order of the calls is the format: moving, adding or dropping a line
 * changes what the later bytes mean. Leading parts that two records share sit in templates, and
 * records nested in others go through their own append_record overload.
 */
#include "fixtures/bridge_encoder.hpp"

#include <cstring>

namespace vantrel::fixtures {

namespace {

using namespace esp32can;

// Holds no state but the reference, so several writers can take turns on one buffer, as happens
// when a nested record is appended. The buffer must outlive the writer.
class Writer {
public:
  explicit Writer(BridgeBytes& out) : out_(out) {}

  void u8(std::uint8_t value) { out_.push_back(value); }
  void i8(std::int8_t value) { out_.push_back(static_cast<std::uint8_t>(value)); }
  void boolean(bool value) { out_.push_back(value ? 1 : 0); }
  void f32(float value) {
    out_.resize(out_.size() + 4);
    std::memcpy(out_.data() + out_.size() - 4, &value, 4);
  }
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. Values below 128 take one byte, zero included, and 64 bits need at most ten.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  // The count leads, then each value takes one to three bytes, so the count alone does not give
  // the list's length in bytes.
  void u16_list(const std::vector<std::uint16_t>& values) {
    varint(values.size());
    for (std::uint16_t v : values) varint(v);
  }
  void i8_list(const std::vector<std::int8_t>& values) {
    varint(values.size());
    for (std::int8_t v : values) i8(v);
  }

private:
  BridgeBytes& out_;
};

// Serves EnergySnapshot and EnergyState. The trip starts carry no count, so a reader must know how
// many there are.
template <class Energy>
void write_energy_head(BridgeBytes& out, const Energy& e) {
  Writer w(out);
  w.f32(e.energy_out_kwh_1);
  w.f32(e.energy_in_kwh_1);
  w.f32(e.driving_hours_1);
  w.f32(e.energy_out_kwh_2);
  w.f32(e.energy_in_kwh_2);
  w.f32(e.driving_hours_2);
  for (const TripStart& t : e.trip_starts) append_record(out, t);
}

template <class Session>
void write_session_head(BridgeBytes& out, const Session& s) {
  Writer w(out);
  w.boolean(s.valid);
  w.varint(s.stamp);
  w.varint(s.number);
  w.f32(s.value_1);
  w.f32(s.value_2);
  w.f32(s.value_3);
  w.f32(s.value_4);
}

// No count precedes the sessions; the two index bytes follow the last one directly. The session
// type picks the overload, so trip entries carry one float more than charge entries.
template <class Log>
void write_log(BridgeBytes& out, const Log& log) {
  for (const auto& session : log.sessions) append_record(out, session);
  out.push_back(log.index_a);
  out.push_back(log.index_b);
}

}  // namespace

// Fast, slow and thermal fields are interleaved, so this record is not the UDP records joined
// together: the thermal fields, for one, sit in three separate places. The three lists have
// counts, while thermal_bytes has none.
void append_record(BridgeBytes& out, const VehicleState& s) {
  Writer w(out);
  w.varint(s.mode);
  w.f32(s.soc_percent);
  w.f32(s.fast_value_1);
  w.f32(s.pack_voltage_v);
  w.f32(s.pack_current_a);
  w.f32(s.fast_value_2);
  w.f32(s.fast_value_3);
  w.f32(s.fast_value_4);
  w.f32(s.distance_km);
  w.u8(s.slow_code_1);
  w.f32(s.slow_value_5);
  w.u16_list(s.cell_values);
  w.u16_list(s.cell_capacities);
  w.i8_list(s.thermal_list);
  w.u8(s.slow_code_2);
  w.boolean(s.slow_flag_1);
  w.boolean(s.slow_flag_2);
  w.boolean(s.slow_flag_3);
  w.boolean(s.slow_flag_4);
  w.boolean(s.charging);
  w.u8(s.slow_code_3);
  w.f32(s.speed_kmh);
  w.boolean(s.drive_ready);
  w.u8(s.slow_code_4);
  w.varint(s.slow_counter_1);
  w.varint(s.slow_counter_2);
  w.f32(s.thermal_value_1);
  w.f32(s.thermal_value_2);
  w.f32(s.thermal_value_3);
  w.f32(s.thermal_value_4);
  for (std::int8_t b : s.thermal_bytes) w.i8(b);
  w.varint(s.fast_count_1);
  w.varint(s.fast_count_2);
  w.varint(s.fast_count_3);
  w.varint(s.fast_count_4);
  w.f32(s.fast_value_5);
  w.f32(s.fast_value_6);
  w.f32(s.slow_value_1);
  w.f32(s.slow_value_2);
  w.f32(s.slow_value_3);
  w.f32(s.slow_value_4);
  w.f32(s.odometer_km);
  w.f32(s.max_charge_power_kw);
  w.boolean(s.slow_flag_5);
  w.u8(s.slow_code_5);
  w.boolean(s.slow_flag_6);
  w.f32(s.power_kw);
  w.f32(s.thermal_value_5);
  w.f32(s.thermal_value_6);
  w.f32(s.thermal_value_7);
  w.f32(s.thermal_value_8);
  w.f32(s.thermal_value_9);
  w.f32(s.thermal_value_10);
  w.f32(s.thermal_value_11);
  w.boolean(s.thermal_flag);
}

// There are no lists, so only the five varints vary in length: 14 floats and one bool make 57
// bytes, and the shortest record is 62.
void append_record(BridgeBytes& out, const UdpVehicleFast& f) {
  Writer w(out);
  w.varint(f.mode);
  w.f32(f.soc_percent);
  w.f32(f.fast_value_1);
  w.f32(f.pack_voltage_v);
  w.f32(f.pack_current_a);
  w.f32(f.fast_value_2);
  w.f32(f.fast_value_3);
  w.f32(f.fast_value_4);
  w.f32(f.distance_km);
  w.f32(f.odometer_km);
  w.boolean(f.charging);
  w.f32(f.speed_kmh);
  w.varint(f.fast_count_1);
  w.varint(f.fast_count_2);
  w.varint(f.fast_count_3);
  w.varint(f.fast_count_4);
  w.f32(f.fast_value_5);
  w.f32(f.fast_value_6);
  w.f32(f.max_charge_power_kw);
  w.f32(f.power_kw);
}

// The two lists come first, so the offset of the later fields depends on their contents; an empty
// list still takes one byte for its count.
void append_record(BridgeBytes& out, const UdpVehicleSlow& s) {
  Writer w(out);
  w.u16_list(s.cell_values);
  w.u16_list(s.cell_capacities);
  w.u8(s.slow_code_2);
  w.boolean(s.slow_flag_1);
  w.boolean(s.slow_flag_2);
  w.boolean(s.slow_flag_3);
  w.boolean(s.slow_flag_4);
  w.u8(s.slow_code_3);
  w.boolean(s.drive_ready);
  w.u8(s.slow_code_5);
  w.boolean(s.slow_flag_5);
  w.boolean(s.slow_flag_6);
  w.f32(s.slow_value_1);
  w.f32(s.slow_value_2);
  w.f32(s.slow_value_3);
  w.f32(s.slow_value_4);
  w.u8(s.slow_code_1);
  w.f32(s.slow_value_5);
  w.u8(s.slow_code_4);
  w.varint(s.slow_counter_1);
  w.varint(s.slow_counter_2);
}

void append_record(BridgeBytes& out, const ThermalSnapshot& t) {
  Writer w(out);
  w.f32(t.thermal_value_1);
  w.f32(t.thermal_value_2);
  w.f32(t.thermal_value_3);
  w.f32(t.thermal_value_4);
  for (std::int8_t b : t.thermal_bytes) w.i8(b);
  w.i8_list(t.thermal_list);
  w.f32(t.thermal_value_5);
  w.f32(t.thermal_value_6);
  w.f32(t.thermal_value_7);
  w.f32(t.thermal_value_8);
  w.f32(t.thermal_value_9);
  w.f32(t.thermal_value_10);
  w.f32(t.thermal_value_11);
  w.boolean(t.thermal_flag);
}

// Always 29 bytes: seven floats and the flag, which sits between the two groups.
void append_record(BridgeBytes& out, const TripStart& t) {
  Writer w(out);
  w.f32(t.start_distance_km);
  w.f32(t.start_energy_out_kwh_1);
  w.f32(t.start_energy_in_kwh_1);
  w.f32(t.start_driving_hours_1);
  w.boolean(t.active);
  w.f32(t.start_energy_out_kwh_2);
  w.f32(t.start_energy_in_kwh_2);
  w.f32(t.start_driving_hours_2);
}

void append_record(BridgeBytes& out, const EnergySnapshot& e) {
  write_energy_head(out, e);
  Writer(out).f32(e.usable_kwh);
}

void append_record(BridgeBytes& out, const TripSession& s) {
  write_session_head(out, s);
  Writer(out).f32(s.value_5);
}

void append_record(BridgeBytes& out, const ChargeSession& s) { write_session_head(out, s); }

// Both logs lie between the shared head and usable_kwh, so usable_kwh is not at the offset it has
// in EnergySnapshot.
void append_record(BridgeBytes& out, const EnergyState& e) {
  write_energy_head(out, e);
  write_log(out, e.trip_log);
  write_log(out, e.charge_log);
  Writer w(out);
  w.varint(e.log_value);
  w.f32(e.usable_kwh);
}

// Takes five bytes at least, one for each field; the three varints grow with their values.
void append_record(BridgeBytes& out, const OtaUrlPreflightResult& p) {
  Writer w(out);
  w.boolean(p.flag_1);
  w.varint(p.code_1);
  w.varint(p.value);
  w.boolean(p.flag_2);
  w.varint(p.code_2);
}

}  // namespace vantrel::fixtures
