/*
 * Turns the bridge's bytes into records by moving one cursor over them. Each decode_into overload
 * goes through decode_record, which puts a Reader on the bytes, lets the read overload for that
 * record type pull its fields in turn, and checks for failure once at the end. The order of the
 * assignments in each read function is the wire layout itself, so swapping two lines decodes
 * different values even though the code still compiles. Layout shared by two records sits in the
 * read_..._head and read_log templates.
 */
#include "esp32can/decode.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "vantrel/common/bytes.hpp"

namespace esp32can {

std::string_view decode_error_text(DecodeError error) {
  switch (error) {
    case DecodeError::EndOfInput: return "Hit the end of buffer, expected more data";
    case DecodeError::BadBool: return "Found a bool that wasn't 0 or 1";
    case DecodeError::BadVarint: return "Found a varint longer or larger than its type allows";
    case DecodeError::BadEnum: return "Found an enumeration index the record does not have";
  }
  // Reached only by a value outside the enumeration; the switch has no default label, so compilers
  // can warn about a case left out.
  return "unknown decode error";
}

namespace {

// List readers reserve at most this many bytes of elements ahead of their arrival.
constexpr std::size_t kMaxListReserveBytes = 1 << 20;

// Reads fields in turn. The first failure sticks: later reads return zeros and
// leave the position, so a record body reads straight through and checks once.
class Reader {
public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}

  bool failed() const { return error_.has_value(); }
  // Dereferences the optional, so it may be called only once failed() is true.
  DecodeError error() const { return *error_; }
  std::size_t position() const { return pos_; }

  std::uint8_t u8() {
    if (!take(1)) return 0;
    // take has already moved pos_ past the byte, hence the step back; f32 does the same with 4.
    return bytes_[pos_ - 1];
  }

  bool boolean() {
    const std::uint8_t b = u8();
    if (b > 1) fail(DecodeError::BadBool);
    return b == 1;
  }

  float f32() {
    if (!take(4)) return 0;
    return vantrel::common::read_le<float>(bytes_.data() + pos_ - 4);
  }

  // The second argument is the largest last byte that still fits the type. For u16 two bytes carry
  // 14 bits, leaving 2, so 0x03; for u32 four carry 28, leaving 4, so 0x0F; for u64 nine carry 63,
  // leaving 1, so 0x01. The narrowing casts therefore lose nothing.
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint(3, 0x03)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(5, 0x0F)); }
  std::uint64_t u64() { return varint(10, 0x01); }

  // An enumeration index below `variants`.
  std::uint8_t enumeration(std::uint32_t variants) {
    const std::uint32_t index = u32();
    if (!failed() && index >= variants) fail(DecodeError::BadEnum);
    // The cast keeps the index intact only while `variants` is at most 256.
    return failed() ? 0 : static_cast<std::uint8_t>(index);
  }

  template <class T, class ReadOne>
  void list(std::vector<T>& out, ReadOne read_one) {
    // Emptied before the count is read, so after a failure the list holds just the elements
    // decoded so far, never old ones.
    out.clear();
    const std::uint64_t count = u64();
    if (failed()) return;
    // Reserve only what the remaining input could hold, and at most 1 MiB of it,
    // so that a corrupt count ends in end-of-input rather than a huge allocation.
    const std::size_t remaining = bytes_.size() - pos_;
    // An element takes at least one byte, so a count above the remaining bytes cannot succeed and
    // reserves nothing. The comparison also guarantees that the cast of the count to size_t is
    // exact.
    if (remaining >= count) {
      out.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kMaxListReserveBytes / sizeof(T)));
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const T value = read_one();
      // Tested before the push, so the zero of a failed read is not stored and a huge count stops
      // at the first missing byte.
      if (failed()) return;
      out.push_back(value);
    }
  }

  template <class T, std::size_t N, class ReadOne>
  void array(std::array<T, N>& out, ReadOne read_one) {
    // There is no count to read; after a failure the remaining elements become zero.
    for (T& element : out) element = read_one();
  }

private:
  bool take(std::size_t n) {
    if (failed()) return false;
    // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could. With 3
    // bytes left, a 4-byte read fails and consumes none of them.
    if (bytes_.size() - pos_ < n) {
      fail(DecodeError::EndOfInput);
      return false;
    }
    pos_ += n;
    return true;
  }

  void fail(DecodeError error) {
    if (!error_) error_ = error;
  }

  // LEB128 of at most `max_bytes` bytes; the last permitted byte must end the
  // number and hold at most `last_byte_max`. Redundant encodings are accepted.
  std::uint64_t varint(int max_bytes, std::uint8_t last_byte_max) {
    // Low groups come first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. As a u16, FF FF 03 gives 65535
    // and FF FF 04 is BadVarint.
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      const std::uint8_t b = u8();
      if (failed()) return 0;
      // Each bound is below 0x80, so this also rejects a last byte that announces another one.
      if (i == max_bytes - 1 && b > last_byte_max) {
        fail(DecodeError::BadVarint);
        return 0;
      }
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    return value;
  }

  Bytes bytes_;
  std::size_t pos_ = 0;
  std::optional<DecodeError> error_;
};

void read(Reader& r, TripStart& t) {
  t.start_distance_km = r.f32();
  t.start_energy_out_kwh_1 = r.f32();
  t.start_energy_in_kwh_1 = r.f32();
  t.start_driving_hours_1 = r.f32();
  t.active = r.boolean();
  t.start_energy_out_kwh_2 = r.f32();
  t.start_energy_in_kwh_2 = r.f32();
  t.start_driving_hours_2 = r.f32();
}

// The fields trip and charge sessions share; a trip session has one value more.
template <class Session>
void read_session_head(Reader& r, Session& s) {
  s.valid = r.boolean();
  s.stamp = r.u64();
  s.number = r.u32();
  s.value_1 = r.f32();
  s.value_2 = r.f32();
  s.value_3 = r.f32();
  s.value_4 = r.f32();
}

// value_5 follows value_4 on the wire, which lets the shared head be read first.
void read(Reader& r, TripSession& s) {
  read_session_head(r, s);
  s.value_5 = r.f32();
}

void read(Reader& r, ChargeSession& s) { read_session_head(r, s); }

// All 16 sessions are on the wire whatever their valid flag says; the session type selects the
// read overload.
template <class Log>
void read_log(Reader& r, Log& log) {
  for (auto& session : log.sessions) read(r, session);
  log.index_a = r.u8();
  log.index_b = r.u8();
}

// The six counter parts and the trip starts that lead both energy records.
template <class Energy>
void read_energy_head(Reader& r, Energy& e) {
  e.energy_out_kwh_1 = r.f32();
  e.energy_in_kwh_1 = r.f32();
  e.driving_hours_1 = r.f32();
  e.energy_out_kwh_2 = r.f32();
  e.energy_in_kwh_2 = r.f32();
  e.driving_hours_2 = r.f32();
  for (TripStart& t : e.trip_starts) read(r, t);
}

void read(Reader& r, VehicleState& s) {
  s.mode = r.enumeration(kModeCount);
  s.soc_percent = r.f32();
  s.fast_value_1 = r.f32();
  s.pack_voltage_v = r.f32();
  s.pack_current_a = r.f32();
  s.fast_value_2 = r.f32();
  s.fast_value_3 = r.f32();
  s.fast_value_4 = r.f32();
  s.distance_km = r.f32();
  s.slow_code_1 = r.u8();
  s.slow_value_5 = r.f32();
  // Any list length is accepted here, so the default sizes of VehicleState are no guarantee after
  // decoding.
  r.list(s.cell_values, [&] { return r.u16(); });
  r.list(s.cell_capacities, [&] { return r.u16(); });
  r.list(s.thermal_list, [&] { return static_cast<std::int8_t>(r.u8()); });
  s.slow_code_2 = r.u8();
  s.slow_flag_1 = r.boolean();
  s.slow_flag_2 = r.boolean();
  s.slow_flag_3 = r.boolean();
  s.slow_flag_4 = r.boolean();
  s.charging = r.boolean();
  s.slow_code_3 = r.u8();
  s.speed_kmh = r.f32();
  s.drive_ready = r.boolean();
  s.slow_code_4 = r.u8();
  s.slow_counter_1 = r.u32();
  s.slow_counter_2 = r.u32();
  s.thermal_value_1 = r.f32();
  s.thermal_value_2 = r.f32();
  s.thermal_value_3 = r.f32();
  s.thermal_value_4 = r.f32();
  r.array(s.thermal_bytes, [&] { return static_cast<std::int8_t>(r.u8()); });
  s.fast_count_1 = r.u64();
  s.fast_count_2 = r.u64();
  s.fast_count_3 = r.u64();
  s.fast_count_4 = r.u64();
  s.fast_value_5 = r.f32();
  s.fast_value_6 = r.f32();
  s.slow_value_1 = r.f32();
  s.slow_value_2 = r.f32();
  s.slow_value_3 = r.f32();
  s.slow_value_4 = r.f32();
  s.odometer_km = r.f32();
  s.max_charge_power_kw = r.f32();
  s.slow_flag_5 = r.boolean();
  s.slow_code_5 = r.u8();
  s.slow_flag_6 = r.boolean();
  s.power_kw = r.f32();
  s.thermal_value_5 = r.f32();
  s.thermal_value_6 = r.f32();
  s.thermal_value_7 = r.f32();
  s.thermal_value_8 = r.f32();
  s.thermal_value_9 = r.f32();
  s.thermal_value_10 = r.f32();
  s.thermal_value_11 = r.f32();
  s.thermal_flag = r.boolean();
}

// A bad mode fails the record at once, and every field after it is set to zero or false.
void read(Reader& r, UdpVehicleFast& f) {
  f.mode = r.enumeration(kModeCount);
  f.soc_percent = r.f32();
  f.fast_value_1 = r.f32();
  f.pack_voltage_v = r.f32();
  f.pack_current_a = r.f32();
  f.fast_value_2 = r.f32();
  f.fast_value_3 = r.f32();
  f.fast_value_4 = r.f32();
  f.distance_km = r.f32();
  f.odometer_km = r.f32();
  f.charging = r.boolean();
  f.speed_kmh = r.f32();
  f.fast_count_1 = r.u64();
  f.fast_count_2 = r.u64();
  f.fast_count_3 = r.u64();
  f.fast_count_4 = r.u64();
  f.fast_value_5 = r.f32();
  f.fast_value_6 = r.f32();
  f.max_charge_power_kw = r.f32();
  f.power_kw = r.f32();
}

void read(Reader& r, UdpVehicleSlow& s) {
  r.list(s.cell_values, [&] { return r.u16(); });
  r.list(s.cell_capacities, [&] { return r.u16(); });
  s.slow_code_2 = r.u8();
  s.slow_flag_1 = r.boolean();
  s.slow_flag_2 = r.boolean();
  s.slow_flag_3 = r.boolean();
  s.slow_flag_4 = r.boolean();
  s.slow_code_3 = r.u8();
  s.drive_ready = r.boolean();
  s.slow_code_5 = r.u8();
  s.slow_flag_5 = r.boolean();
  s.slow_flag_6 = r.boolean();
  s.slow_value_1 = r.f32();
  s.slow_value_2 = r.f32();
  s.slow_value_3 = r.f32();
  s.slow_value_4 = r.f32();
  s.slow_code_1 = r.u8();
  s.slow_value_5 = r.f32();
  s.slow_code_4 = r.u8();
  s.slow_counter_1 = r.u32();
  s.slow_counter_2 = r.u32();
}

void read(Reader& r, ThermalSnapshot& t) {
  t.thermal_value_1 = r.f32();
  t.thermal_value_2 = r.f32();
  t.thermal_value_3 = r.f32();
  t.thermal_value_4 = r.f32();
  // The fixed bytes precede the counted list here; in VehicleState the list comes first.
  r.array(t.thermal_bytes, [&] { return static_cast<std::int8_t>(r.u8()); });
  r.list(t.thermal_list, [&] { return static_cast<std::int8_t>(r.u8()); });
  t.thermal_value_5 = r.f32();
  t.thermal_value_6 = r.f32();
  t.thermal_value_7 = r.f32();
  t.thermal_value_8 = r.f32();
  t.thermal_value_9 = r.f32();
  t.thermal_value_10 = r.f32();
  t.thermal_value_11 = r.f32();
  t.thermal_flag = r.boolean();
}

// Fixed size: 6 floats (24), 10 trip starts of 29 bytes (290) and this last float make 318 bytes.
void read(Reader& r, EnergySnapshot& e) {
  read_energy_head(r, e);
  e.usable_kwh = r.f32();
}

// The logs lie between the trip starts and usable_kwh, so that field cannot move into the shared
// head.
void read(Reader& r, EnergyState& e) {
  read_energy_head(r, e);
  read_log(r, e.trip_log);
  read_log(r, e.charge_log);
  e.log_value = r.u64();
  e.usable_kwh = r.f32();
}

// The varints make the length vary from 5 to 18 bytes.
void read(Reader& r, OtaUrlPreflightResult& p) {
  p.flag_1 = r.boolean();
  p.code_1 = r.u16();
  p.value = r.u64();
  p.flag_2 = r.boolean();
  p.code_2 = r.u16();
}

// By the time failure is detected `out` has been written, so callers must not use it after an
// error. On success the position tells them where a following record starts.
template <class Record>
std::expected<std::size_t, DecodeError> decode_record(Bytes bytes, Record& out) {
  Reader reader(bytes);
  read(reader, out);
  if (reader.failed()) return std::unexpected(reader.error());
  return reader.position();
}

}  // namespace

// A new record type needs both a read overload above and an entry here, since decode_record is
// local to this source.
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, VehicleState& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, UdpVehicleFast& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, UdpVehicleSlow& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, ThermalSnapshot& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, TripStart& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, EnergySnapshot& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, TripSession& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, ChargeSession& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, EnergyState& out) { return decode_record(bytes, out); }
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, OtaUrlPreflightResult& out) {
  return decode_record(bytes, out);
}

}  // namespace esp32can
