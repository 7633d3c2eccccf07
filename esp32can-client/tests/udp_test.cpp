// The telemetry merge, datagram by datagram.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esp32can/udp.hpp"
#include "fixtures/bridge_encoder.hpp"

namespace esp32can {
namespace {

using vantrel::fixtures::BridgeBytes;
using vantrel::fixtures::encode_record;
using vantrel::fixtures::telemetry_datagram;

// Sets a few fields to values that differ from the defaults, so a test can tell a merged record
// from an untouched state.
UdpVehicleFast fast_record() {
  UdpVehicleFast fast;
  fast.mode = 2;
  fast.soc_percent = 55.5f;
  fast.pack_voltage_v = 400;
  fast.speed_kmh = 42;
  fast.charging = true;
  return fast;
}

// `cells` sets the length of both per-cell lists, letting tests vary the record's size: 96, 93 or
// just 2 cells.
UdpVehicleSlow slow_record(std::size_t cells) {
  UdpVehicleSlow slow;
  slow.cell_values.assign(cells, 3300);
  slow.cell_capacities.assign(cells, 50);
  slow.drive_ready = true;
  slow.slow_value_5 = 7;
  return slow;
}

// `list_length` decides whether the merge takes the list: 12 matches the stored length, 10 does
// not.
ThermalSnapshot thermal_record(std::size_t list_length) {
  ThermalSnapshot thermal;
  thermal.thermal_value_1 = 21.5f;
  thermal.thermal_value_11 = 3;
  thermal.thermal_bytes.fill(5);
  thermal.thermal_list.assign(list_length, 9);
  thermal.thermal_flag = true;
  return thermal;
}

EnergySnapshot energy_record() {
  EnergySnapshot energy;
  energy.energy_out_kwh_1 = 10;
  energy.trip_starts[0].active = true;
  energy.usable_kwh = 15;
  return energy;
}

// Folds a result into one string, so a failed comparison prints the actual error instead of just
// false.
std::string message(const Esp32Result<void>& result) { return result ? "ok" : result.error().message(); }

TEST(TelemetryMerge, ShortPacketsAndUnknownTagsChangeNothing) {
  Esp32TelemetryMerge merge;
  // Energy is filled first, so the final check can tell "left alone" from "reset to defaults".
  ASSERT_TRUE(merge.ingest(telemetry_datagram("ESPE", energy_record())));
  for (std::size_t length = 0; length < 4; ++length) {
    const BridgeBytes bytes(std::string_view("ESP").substr(0, length).begin(), std::string_view("ESP").substr(0, length).end());
    const auto result = merge.ingest(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Esp32CanClientError::Kind::ShortPacket);
    EXPECT_EQ(result.error().message(), "short UDP packet: expected at least 4 bytes, got " + std::to_string(length));
  }
  // The body is a valid fast record, so the tag alone causes the refusal. The lower-case tag below
  // shows that matching is case-sensitive.
  EXPECT_EQ(message(merge.ingest(telemetry_datagram("ESPQ", fast_record()))),
            "invalid UDP magic (expected ESPC, ESPT, ESPF, ESPS, ESPE, or ESPX)");
  EXPECT_EQ(message(merge.ingest(telemetry_datagram("espf", fast_record()))),
            "invalid UDP magic (expected ESPC, ESPT, ESPF, ESPS, ESPE, or ESPX)");
  EXPECT_EQ(merge.vehicle(), VehicleState{});
  EXPECT_EQ(merge.energy(), energy_record());
}

TEST(TelemetryMerge, FastSlowAndThermalRecordsOverwriteTheirOwnFields) {
  Esp32TelemetryMerge merge;
  BridgeBytes fast = telemetry_datagram("ESPF", fast_record());
  fast.push_back(0xEE);  // bytes after the record are ignored
  ASSERT_EQ(message(merge.ingest(fast)), "ok");
  EXPECT_EQ(merge.vehicle().soc_percent, 55.5f);
  EXPECT_EQ(merge.vehicle().speed_kmh, 42);
  EXPECT_EQ(merge.vehicle().slow_value_5, -1000);  // a slow field keeps its default

  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPS", slow_record(96)))), "ok");
  EXPECT_EQ(merge.vehicle().cell_values.size(), 96u);
  EXPECT_EQ(merge.vehicle().slow_value_5, 7);
  // The charge level came from the fast record; the slow record must not disturb it.
  EXPECT_EQ(merge.vehicle().soc_percent, 55.5f);

  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPX", thermal_record(12)))), "ok");
  EXPECT_EQ(merge.vehicle().thermal_value_1, 21.5f);
  EXPECT_EQ(merge.vehicle().thermal_list, std::vector<std::int8_t>(12, 9));
  // A thermal list of another length leaves the stored one; the rest still applies.
  ThermalSnapshot ten = thermal_record(10);
  // Differs from the 21.5 already stored, so the check below proves that the rest of this record
  // was applied.
  ten.thermal_value_1 = 30;
  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPX", ten))), "ok");
  EXPECT_EQ(merge.vehicle().thermal_value_1, 30);
  EXPECT_EQ(merge.vehicle().thermal_list, std::vector<std::int8_t>(12, 9));
  EXPECT_TRUE(merge.vehicle().thermal_flag);
  EXPECT_EQ(merge.vehicle().speed_kmh, 42);

  // A split state starts from the defaults: the thermal fields go back to theirs.
  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPT", fast_record(), slow_record(93)))), "ok");
  // The whole state is compared with one built from the two records alone, so anything left over
  // from the earlier datagrams would show up.
  EXPECT_EQ(merge.vehicle(), VehicleState::from_udp_split(fast_record(), slow_record(93)));
  EXPECT_EQ(merge.vehicle().thermal_value_1, -1000);
  // The twelve nines stored earlier are gone: the default is again twelve entries, each -128.
  EXPECT_EQ(merge.vehicle().thermal_list, std::vector<std::int8_t>(12, -128));
}

TEST(TelemetryMerge, RecordsThatFailChangeNothing) {
  Esp32TelemetryMerge merge;
  ASSERT_TRUE(merge.ingest(telemetry_datagram("ESPF", fast_record())));
  ASSERT_TRUE(merge.ingest(telemetry_datagram("ESPE", energy_record())));
  // Taken after both good datagrams, as the state that every failing one below must leave in
  // place.
  const VehicleState vehicle = merge.vehicle();
  for (const char* tag : {"ESPF", "ESPS", "ESPX", "ESPE", "ESPT", "ESPC"}) {
    SCOPED_TRACE(tag);
    // The same slow record serves as the body under every tag, and losing its last byte leaves it
    // incomplete even for ESPS, its own tag. Only the error kind is checked, not the text.
    BridgeBytes cut = telemetry_datagram(tag, slow_record(2));
    cut.resize(cut.size() - 1);
    // For the energy tag the datagram is set to 100 bytes, the 4-byte tag and 96 bytes of body,
    // which is too little for an energy record.
    if (std::string_view(tag) == "ESPE") cut.resize(100);
    const auto result = merge.ingest(cut);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Esp32CanClientError::Kind::Decode);
    EXPECT_EQ(merge.vehicle(), vehicle);
    EXPECT_EQ(merge.energy(), energy_record());
  }
  BridgeBytes bad_bool = telemetry_datagram("ESPF", fast_record());
  // Index 41: 4 tag bytes, then 1 + 36 bytes of earlier fields. The length stays right, so the
  // value 2 is what fails the decode.
  bad_bool[4 + 1 + 9 * 4] = 2;  // `charging`
  EXPECT_EQ(message(merge.ingest(bad_bool)), "bridge record decode/encode error: Found a bool that wasn't 0 or 1");
  EXPECT_EQ(merge.vehicle(), vehicle);
}

TEST(TelemetryMerge, FullStatesCarryOrResetTheEnergy) {
  Esp32TelemetryMerge merge;
  VehicleState state;
  state.soc_percent = 80;
  state.cell_values.assign(4, 1);

  // The energy record is an optional tail: both full-state tags, ESPC and ESPT, are tried with and
  // without it.
  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPC", state, energy_record()))), "ok");
  EXPECT_EQ(merge.vehicle(), state);
  EXPECT_EQ(merge.energy(), energy_record());

  // Nothing after the state: the energy is all zero again.
  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPC", state))), "ok");
  EXPECT_EQ(merge.energy(), EnergySnapshot{});

  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPT", fast_record(), slow_record(93), energy_record()))), "ok");
  EXPECT_EQ(merge.energy(), energy_record());
  ASSERT_EQ(message(merge.ingest(telemetry_datagram("ESPT", fast_record(), slow_record(93)))), "ok");
  EXPECT_EQ(merge.energy(), EnergySnapshot{});

  // A cut energy record fails the datagram, but the state before it stays merged.
  ASSERT_TRUE(merge.ingest(telemetry_datagram("ESPE", energy_record())));
  // 81 instead of the earlier 80 shows whether the state of the failing datagram was merged.
  state.soc_percent = 81;
  BridgeBytes cut = telemetry_datagram("ESPC", state, energy_record());
  // Energy comes last in the datagram, so dropping 10 bytes damages that record and leaves the
  // state before it whole.
  cut.resize(cut.size() - 10);
  EXPECT_EQ(message(merge.ingest(cut)), "bridge record decode/encode error: Hit the end of buffer, expected more data");
  EXPECT_EQ(merge.vehicle().soc_percent, 81);
  EXPECT_EQ(merge.energy(), energy_record());
}

}  // namespace
}  // namespace esp32can
