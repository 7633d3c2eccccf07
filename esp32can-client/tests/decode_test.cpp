// Bridge records against byte arrays assembled by hand from each record's wire
// order (not from the encoder), and the limits of the encoding.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "esp32can/decode.hpp"
#include "fixtures/bridge_encoder.hpp"

namespace esp32can {
namespace {

using ByteList = std::vector<std::uint8_t>;

// Joins hand-written byte pieces into whole records, decodes them, and compares every outcome with
// values worked out beforehand. The record tests also encode the result and expect the same bytes,
// which ties the fixture encoder used by other tests to an independent source. Further tests probe
// the edges: the largest and overlong varints, bad bools and enumeration indices, input that stops
// early, and list counts far beyond the data. The final test needs no bytes and checks the default
// vehicle state and how the telemetry records are laid over it.
ByteList cat(std::initializer_list<ByteList> parts) {
  ByteList out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Little-endian binary32 of small whole numbers, written out.
const ByteList F1 = {0x00, 0x00, 0x80, 0x3F}, F2 = {0x00, 0x00, 0x00, 0x40}, F3 = {0x00, 0x00, 0x40, 0x40},
               F4 = {0x00, 0x00, 0x80, 0x40}, F5 = {0x00, 0x00, 0xA0, 0x40}, F6 = {0x00, 0x00, 0xC0, 0x40},
               F7 = {0x00, 0x00, 0xE0, 0x40}, F8 = {0x00, 0x00, 0x00, 0x41}, F9 = {0x00, 0x00, 0x10, 0x41},
               F10 = {0x00, 0x00, 0x20, 0x41}, F11 = {0x00, 0x00, 0x30, 0x41}, F12 = {0x00, 0x00, 0x40, 0x41},
               F13 = {0x00, 0x00, 0x50, 0x41}, F14 = {0x00, 0x00, 0x60, 0x41}, F15 = {0x00, 0x00, 0x70, 0x41},
               F16 = {0x00, 0x00, 0x80, 0x41}, F17 = {0x00, 0x00, 0x88, 0x41}, F18 = {0x00, 0x00, 0x90, 0x41},
               F19 = {0x00, 0x00, 0x98, 0x41}, F20 = {0x00, 0x00, 0xA0, 0x41}, FM1000 = {0x00, 0x00, 0x7A, 0xC4},
               F0 = {0x00, 0x00, 0x00, 0x00};

template <class Record>
Decoded<Record> decode_ok(const ByteList& bytes) {
  auto decoded = decode<Record>(bytes);
  // The streamed text is evaluated only when the check fails, which is the only time error() may
  // be called.
  EXPECT_TRUE(decoded.has_value()) << decode_error_text(decoded.error());
  return decoded.value_or(Decoded<Record>{});
}

TEST(BridgeRecords, FastRecordInItsWireOrder) {
  // Most numbers equal the field's position in the record, from F2 for the second to F20 for the
  // twentieth, so two swapped floats show up at once.
  const ByteList bytes = cat({{0x02}, F2, F3, F4, F5, F6, F7, F8, F9, F10, {0x01}, F12, {0x0D}, {0x0E}, {0xAC, 0x02},
                              {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, F17, F18, F19, F20});
  const auto [f, consumed] = decode_ok<UdpVehicleFast>(bytes);
  // One mode byte, 14 floats (56), one bool, two one-byte counts, a two-byte count and a ten-byte
  // count make 72.
  EXPECT_EQ(consumed, 72u);
  EXPECT_EQ(f.mode, 2);
  EXPECT_EQ(f.soc_percent, 2);
  EXPECT_EQ(f.fast_value_1, 3);
  EXPECT_EQ(f.pack_voltage_v, 4);
  EXPECT_EQ(f.pack_current_a, 5);
  EXPECT_EQ(f.fast_value_2, 6);
  EXPECT_EQ(f.fast_value_3, 7);
  EXPECT_EQ(f.fast_value_4, 8);
  EXPECT_EQ(f.distance_km, 9);
  EXPECT_EQ(f.odometer_km, 10);
  EXPECT_TRUE(f.charging);
  EXPECT_EQ(f.speed_kmh, 12);
  EXPECT_EQ(f.fast_count_1, 13u);
  EXPECT_EQ(f.fast_count_2, 14u);
  // AC 02 carries the low seven bits first: 0x2C is 44, plus 2 * 128 gives 300.
  EXPECT_EQ(f.fast_count_3, 300u);
  // Nine FF bytes supply 63 one bits and the final 01 supplies the top bit.
  EXPECT_EQ(f.fast_count_4, UINT64_MAX);
  EXPECT_EQ(f.fast_value_5, 17);
  EXPECT_EQ(f.fast_value_6, 18);
  EXPECT_EQ(f.max_charge_power_kw, 19);
  EXPECT_EQ(f.power_kw, 20);
  // Checks the encoder against the hand-written bytes as well, which a round trip starting from
  // the encoder could not do.
  EXPECT_EQ(vantrel::fixtures::encode_record(f), bytes);
}

TEST(BridgeRecords, SlowRecordInItsWireOrder) {
  const ByteList bytes = cat({{0x03, 0x01, 0xAC, 0x02, 0xFF, 0xFF, 0x03},  // cell values 1, 300, 65535
                              {0x02, 0x00, 0x07},                          // capacities 0, 7
                              {0x21, 0x01, 0x00, 0x01, 0x00, 0x22, 0x01},  // code 2, flags 1-4, code 3, drive ready
                              {0x23, 0x01, 0x00},                          // code 5, flag 5, flag 6
                              F13, F14, F15, F16, {0x24}, F18, {0x25}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {0x01}});
  const auto [s, consumed] = decode_ok<UdpVehicleSlow>(bytes);
  EXPECT_EQ(consumed, bytes.size());
  // The leading 03 is the element count. 65535 needs three bytes: 127 + 127 * 128 + 3 * 16384.
  EXPECT_EQ(s.cell_values, (std::vector<std::uint16_t>{1, 300, 65535}));
  EXPECT_EQ(s.cell_capacities, (std::vector<std::uint16_t>{0, 7}));
  EXPECT_EQ(s.slow_code_2, 0x21);
  // The first four flags alternate, so a decoder that slips by one field gets them wrong.
  EXPECT_TRUE(s.slow_flag_1);
  EXPECT_FALSE(s.slow_flag_2);
  EXPECT_TRUE(s.slow_flag_3);
  EXPECT_FALSE(s.slow_flag_4);
  EXPECT_EQ(s.slow_code_3, 0x22);
  EXPECT_TRUE(s.drive_ready);
  EXPECT_EQ(s.slow_code_5, 0x23);
  EXPECT_TRUE(s.slow_flag_5);
  EXPECT_FALSE(s.slow_flag_6);
  EXPECT_EQ(s.slow_value_1, 13);
  EXPECT_EQ(s.slow_value_2, 14);
  EXPECT_EQ(s.slow_value_3, 15);
  EXPECT_EQ(s.slow_value_4, 16);
  EXPECT_EQ(s.slow_code_1, 0x24);
  EXPECT_EQ(s.slow_value_5, 18);
  EXPECT_EQ(s.slow_code_4, 0x25);
  // Four FF bytes hold 28 bits and 0F the remaining four, the longest form a 32-bit counter takes.
  EXPECT_EQ(s.slow_counter_1, 4294967295u);
  EXPECT_EQ(s.slow_counter_2, 1u);
  EXPECT_EQ(vantrel::fixtures::encode_record(s), bytes);
}

TEST(BridgeRecords, ThermalRecordInItsWireOrder) {
  const ByteList bytes = cat({F1, F2, F3, F4, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF6},
                              {0x0C, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xFF}, F5, F6, F7,
                              F8, F9, F10, F11, {0x01}});
  const auto [t, consumed] = decode_ok<ThermalSnapshot>(bytes);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(t.thermal_value_1, 1);
  EXPECT_EQ(t.thermal_value_4, 4);
  // The array has a fixed size and so no count in front. Its elements are plain two's complement
  // bytes: F6 is 246 - 256 = -10.
  EXPECT_EQ(t.thermal_bytes, (std::array<std::int8_t, 9>{1, 2, 3, 4, 5, 6, 7, 8, -10}));
  // Unlike the array, the list starts with its count, 0C for twelve elements.
  EXPECT_EQ(t.thermal_list, (std::vector<std::int8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1}));
  EXPECT_EQ(t.thermal_value_5, 5);
  EXPECT_EQ(t.thermal_value_8, 8);
  EXPECT_EQ(t.thermal_value_9, 9);
  EXPECT_EQ(t.thermal_value_11, 11);
  EXPECT_TRUE(t.thermal_flag);
  EXPECT_EQ(vantrel::fixtures::encode_record(t), bytes);
}

TEST(BridgeRecords, VehicleStateInItsWireOrder) {
  // The fields of the fast, slow and thermal records are interleaved here in an order of their
  // own, so this layout is not those three records joined together. The float values start again
  // at 1 after 20.
  const ByteList bytes = cat({{0x03}, F1, F2, F3, F4, F5, F6, F7, F8,  // mode, soc .. distance
                              {0x09}, FM1000,                         // slow code 1, slow value 5
                              {0x02, 0x05, 0x06}, {0x01, 0x80, 0x01}, {0x01, 0x80},  // cells, capacities, thermal list
                              {0x0A, 0x01, 0x01, 0x00, 0x00, 0x01, 0x0B},  // code 2, slow flags 1-4, charging, code 3
                              F12, {0x01, 0x0C, 0x0D, 0x80, 0x01},          // speed, drive ready, code 4, counters
                              F13, F14, F15, F16, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
                              {0x11, 0x12, 0x13, 0x14},              // fast counts
                              F17, F18, F19, F20, F1, F2, F3, F4,    // fast 5-6, slow 1-4, odometer, max charge power
                              {0x01, 0x0E, 0x00},                    // slow flag 5, slow code 5, slow flag 6
                              F5, F6, F7, F8, F9, F10, F11, F12, {0x01}});  // power, thermal 5-11, thermal flag
  const auto [s, consumed] = decode_ok<VehicleState>(bytes);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(s.mode, 3);
  EXPECT_EQ(s.soc_percent, 1);
  EXPECT_EQ(s.pack_current_a, 4);
  EXPECT_EQ(s.distance_km, 8);
  EXPECT_EQ(s.slow_code_1, 9);
  EXPECT_EQ(s.slow_value_5, -1000);
  EXPECT_EQ(s.cell_values, (std::vector<std::uint16_t>{5, 6}));
  // In a list of 16-bit values 80 01 is one varint, 128.
  EXPECT_EQ(s.cell_capacities, (std::vector<std::uint16_t>{128}));
  // In a list of signed bytes the same 80 is a complete element, -128. Reading it as a varint
  // would swallow the byte after it.
  EXPECT_EQ(s.thermal_list, (std::vector<std::int8_t>{-128}));
  EXPECT_EQ(s.slow_code_2, 10);
  EXPECT_TRUE(s.slow_flag_1 && s.slow_flag_2 && !s.slow_flag_3 && !s.slow_flag_4 && s.charging);
  EXPECT_EQ(s.slow_code_3, 11);
  EXPECT_EQ(s.speed_kmh, 12);
  EXPECT_TRUE(s.drive_ready);
  EXPECT_EQ(s.slow_code_4, 12);
  EXPECT_EQ(s.slow_counter_1, 13u);
  EXPECT_EQ(s.slow_counter_2, 128u);
  EXPECT_EQ(s.thermal_value_1, 13);
  EXPECT_EQ(s.thermal_value_4, 16);
  EXPECT_EQ(s.thermal_bytes[8], 9);
  EXPECT_EQ(s.fast_count_1, 17u);
  EXPECT_EQ(s.fast_count_4, 20u);
  EXPECT_EQ(s.fast_value_5, 17);
  EXPECT_EQ(s.fast_value_6, 18);
  EXPECT_EQ(s.slow_value_1, 19);
  // The float numbering has wrapped by now: slow values 1 to 4 are F19, F20, F1 and F2.
  EXPECT_EQ(s.slow_value_4, 2);
  EXPECT_EQ(s.odometer_km, 3);
  EXPECT_EQ(s.max_charge_power_kw, 4);
  EXPECT_TRUE(s.slow_flag_5);
  EXPECT_EQ(s.slow_code_5, 14);
  EXPECT_FALSE(s.slow_flag_6);
  EXPECT_EQ(s.power_kw, 5);
  EXPECT_EQ(s.thermal_value_5, 6);
  EXPECT_EQ(s.thermal_value_11, 12);
  EXPECT_TRUE(s.thermal_flag);
  EXPECT_EQ(vantrel::fixtures::encode_record(s), bytes);
}

TEST(BridgeRecords, EnergySnapshotIsFixedSizeAndLeavesTrailingBytes) {
  // A slot is four floats, a bool and three floats: 16 + 1 + 12 = 29 bytes.
  const ByteList zero_slot(29, 0x00);
  const ByteList slot_3 = cat({F7, F8, F9, F10, {0x01}, F11, F12, F13});
  ByteList bytes = cat({F1, F2, F3, F4, F5, F6, zero_slot, zero_slot, zero_slot, slot_3, zero_slot, zero_slot, zero_slot,
                        zero_slot, zero_slot, zero_slot, F16});
  // Six floats, ten slots and a last float: 24 + 290 + 4 = 318.
  ASSERT_EQ(bytes.size(), 318u);
  // Adds 82 filler bytes, which the decoder must neither count nor reject.
  bytes.resize(400, 0xEE);
  const auto [e, consumed] = decode_ok<EnergySnapshot>(bytes);
  EXPECT_EQ(consumed, 318u);
  EXPECT_EQ(e.energy_out_kwh_1, 1);
  EXPECT_EQ(e.energy_in_kwh_1, 2);
  EXPECT_EQ(e.driving_hours_1, 3);
  EXPECT_EQ(e.energy_out_kwh_2, 4);
  EXPECT_EQ(e.energy_in_kwh_2, 5);
  EXPECT_EQ(e.driving_hours_2, 6);
  EXPECT_EQ(e.trip_starts[3], (TripStart{7, 8, 9, 10, true, 11, 12, 13}));
  // The slot before the filled one must be untouched, and a slot of zero bytes equals a default
  // one.
  EXPECT_EQ(e.trip_starts[2], TripStart{});
  EXPECT_EQ(e.usable_kwh, 16);
}

TEST(BridgeRecords, EnergyStateDropsItsLogsInTheSnapshot) {
  EnergyState state;
  state.energy_out_kwh_1 = 1.5f;
  state.driving_hours_2 = 2.5f;
  state.trip_starts[9] = TripStart{.start_distance_km = 4, .active = true};
  // Sets the last of the sixteen sessions, with both of its integers at their longest encoding.
  state.trip_log.sessions[15] = TripSession{.valid = true, .stamp = UINT64_MAX, .number = UINT32_MAX, .value_5 = 1};
  state.charge_log.index_b = 7;
  state.log_value = UINT64_MAX;
  state.usable_kwh = 15.5f;
  const auto bytes = vantrel::fixtures::encode_record(state);
  // With one-byte varints the record takes 314 bytes up to the trip starts, 16 * 23 for trip
  // sessions, 16 * 19 for charge sessions, 4 index bytes, 1 for the log value and 4 for the last
  // float: 995. The stamp and the log value each grow from one byte to ten, the session number
  // from one to five.
  EXPECT_EQ(bytes.size(), 995u + 9 + 4 + 9);  // three of the varints at their longest
  const auto [decoded, consumed] = decode_ok<EnergyState>(bytes);
  // Plain comparison works here because no field is NaN.
  EXPECT_EQ(decoded, state);
  EXPECT_EQ(consumed, bytes.size());
  // The snapshot carries over the energy figures, trip starts and usable energy, the parts checked
  // below.
  const EnergySnapshot snapshot = decoded.snapshot();
  EXPECT_EQ(snapshot.energy_out_kwh_1, 1.5f);
  EXPECT_EQ(snapshot.driving_hours_2, 2.5f);
  EXPECT_EQ(snapshot.trip_starts, state.trip_starts);
  EXPECT_EQ(snapshot.usable_kwh, 15.5f);
}

TEST(BridgeRecords, PreflightResult) {
  const auto [p, consumed] =
      decode_ok<OtaUrlPreflightResult>({0x01, 0xB4, 0x24, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x07, 0x99});
  // B4 24 is 52 + 36 * 128 = 0x1234, and the next six bytes place 0x20 at bit 35, giving 2^40. The
  // record ends after 07, so the 0x99 stays unread.
  EXPECT_EQ(consumed, 11u);
  EXPECT_EQ(p, (OtaUrlPreflightResult{true, 0x1234, 1ull << 40, false, 7}));
}

TEST(BridgeRecords, VarintLimitsBoolsAndEnumerations) {
  // The five floats that close a trip session, 20 bytes.
  const ByteList floats_5(20, 0x00);
  struct Case {
    const char* what;
    ByteList bytes;
    bool trip_session;  // else a preflight result
    // Empty when the bytes must decode; otherwise the exact error expected.
    std::optional<DecodeError> error;
    std::uint64_t value = 0;  // code_1 of the preflight, or number / stamp of the session
  };
  // Nine full bytes fill bits 0 to 62. A tenth may add only bit 63, so 01 is accepted and 02 is
  // too large.
  const ByteList max9(9, 0xFF);
  // For 16 bits the third byte may be at most 03, since 04 would give 81919. A fourth byte is
  // refused even if it adds nothing, but a redundant zero within three bytes is accepted.
  const Case cases[] = {
      {"u16 at its largest", {0x01, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}, false, {}, 65535},
      {"u16 too large", {0x01, 0xFF, 0xFF, 0x04, 0x00, 0x00, 0x00}, false, DecodeError::BadVarint},
      {"u16 too long", {0x01, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00}, false, DecodeError::BadVarint},
      {"u16 redundant zero", {0x01, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00}, false, {}, 0},
      {"u32 at its largest", cat({{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, floats_5}), true, {}, 4294967295u},
      {"u32 too large", cat({{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, floats_5}), true, DecodeError::BadVarint},
      {"u64 at its largest", cat({{0x01}, max9, {0x01, 0x00}, floats_5}), true, {}, UINT64_MAX},
      {"u64 too large", cat({{0x01}, max9, {0x02, 0x00}, floats_5}), true, DecodeError::BadVarint},
      {"bool 2", cat({{0x02, 0x00, 0x00}, floats_5}), true, DecodeError::BadBool},
      {"varint cut short", {0x01, 0xFF}, false, DecodeError::EndOfInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trip_session) {
      const auto decoded = decode<TripSession>(c.bytes);
      // Stops the test on a mismatch, so that neither error() nor the record is read from the
      // wrong kind of result.
      ASSERT_EQ(decoded.has_value(), !c.error);
      if (c.error) {
        EXPECT_EQ(decoded.error(), *c.error);
      } else {
        // Only the largest 64-bit case is stored in the stamp; the other successful session case
        // tests the number.
        EXPECT_EQ(c.value == UINT64_MAX ? decoded->record.stamp : decoded->record.number, c.value);
        EXPECT_EQ(decoded->consumed, c.bytes.size());
      }
    } else {
      const auto decoded = decode<OtaUrlPreflightResult>(c.bytes);
      ASSERT_EQ(decoded.has_value(), !c.error);
      if (c.error) {
        EXPECT_EQ(decoded.error(), *c.error);
      } else {
        EXPECT_EQ(decoded->record.code_1, c.value);
        // Both successful cases spend three bytes on the code and one on each of the other four
        // fields.
        EXPECT_EQ(decoded->consumed, 7u);
      }
    }
  }
}

TEST(BridgeRecords, BadEnumerationAndEndOfInput) {
  ByteList fast = vantrel::fixtures::encode_record(UdpVehicleFast{.mode = 3});
  EXPECT_TRUE(decode<UdpVehicleFast>(fast).has_value());
  // The index fills just the first byte, so this changes nothing else. Index 3 is the last one
  // accepted.
  fast[0] = 0x04;
  EXPECT_EQ(decode<UdpVehicleFast>(fast).error(), DecodeError::BadEnum);
  const ByteList huge_index = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  // The index is itself a varint and is checked as soon as it is read, so BadEnum comes before the
  // missing fields are noticed.
  EXPECT_EQ(decode<UdpVehicleFast>(huge_index).error(), DecodeError::BadEnum);

  EXPECT_EQ(decode<UdpVehicleFast>(ByteList{}).error(), DecodeError::EndOfInput);
  EXPECT_EQ(decode<EnergySnapshot>(ByteList{}).error(), DecodeError::EndOfInput);
  EXPECT_EQ(decode<UdpVehicleFast>(ByteList{0x01, 0x00, 0x00}).error(), DecodeError::EndOfInput);  // inside a float

  EXPECT_EQ(decode_error_text(DecodeError::EndOfInput), "Hit the end of buffer, expected more data");
  EXPECT_EQ(decode_error_text(DecodeError::BadBool), "Found a bool that wasn't 0 or 1");
}

TEST(BridgeRecords, HugeListCountEndsWithoutAHugeAllocation) {
  // 1,000,000 cell values announced, three bytes present.
  const ByteList bytes = {0xC0, 0x84, 0x3D, 0x01, 0x02, 0x03};
  UdpVehicleSlow slow;
  // decode_into leaves the partly filled record with the caller, which makes the list's capacity
  // visible after a failure. C0 84 3D is 64 + 4 * 128 + 61 * 16384 = 1,000,000.
  EXPECT_EQ(decode_into(bytes, slow).error(), DecodeError::EndOfInput);
  EXPECT_LE(slow.cell_values.capacity(), 4u);
  // A count the input could hold is reserved at once.
  const ByteList three = {0x03, 0x01, 0x02, 0x03};
  EXPECT_EQ(decode_into(three, slow).error(), DecodeError::EndOfInput);
  // The list itself was read whole; the input ran out at the next field. It holds just these three
  // values although slow had already been used for a decode.
  EXPECT_EQ(slow.cell_values, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(VehicleStateOperations, DefaultsAndTelemetryRecords) {
  const VehicleState d;
  EXPECT_EQ(d.fast_value_1, -1);
  EXPECT_EQ(d.pack_current_a, -999);
  EXPECT_EQ(d.slow_value_5, -1000);
  EXPECT_EQ(d.thermal_value_8, -1000);
  EXPECT_EQ(d.thermal_value_9, -1);
  EXPECT_EQ(d.slow_code_4, 255);
  EXPECT_EQ(d.slow_counter_2, 4294967295u);
  EXPECT_EQ(d.cell_values, std::vector<std::uint16_t>(93, 0));
  EXPECT_EQ(d.thermal_list, std::vector<std::int8_t>(12, -128));
  EXPECT_EQ(d.thermal_bytes[0], -128);

  UdpVehicleFast fast{.mode = 1, .soc_percent = 55.5f, .speed_kmh = 42};
  UdpVehicleSlow slow{.cell_values = std::vector<std::uint16_t>(96, 3), .drive_ready = true, .slow_counter_1 = 9};
  const VehicleState split = VehicleState::from_udp_split(fast, slow);
  EXPECT_EQ(split.mode, 1);
  EXPECT_EQ(split.soc_percent, 55.5f);
  EXPECT_TRUE(split.drive_ready);
  // The list takes the length of the incoming record, 96, and does not keep the default 93.
  EXPECT_EQ(split.cell_values.size(), 96u);
  // The slow record had no capacities, and an empty list is carried over as empty.
  EXPECT_TRUE(split.cell_capacities.empty());
  // No thermal record takes part in the split, so the thermal fields keep their defaults.
  EXPECT_EQ(split.thermal_value_1, -1000);
  EXPECT_EQ(split.thermal_list, std::vector<std::int8_t>(12, -128));

  VehicleState state;
  state.apply_udp_slow(slow);
  EXPECT_EQ(state.cell_values.size(), 96u);
  // Applying a slow record alone leaves the fields of the fast record at their defaults.
  EXPECT_EQ(state.soc_percent, 0);
  EXPECT_EQ(state.slow_counter_1, 9u);
}

}  // namespace
}  // namespace esp32can
