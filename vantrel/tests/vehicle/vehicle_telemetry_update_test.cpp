// The telemetry update built from a snapshot: the copied fields, freshness, the
// calibrated capacity and the energies, the charge-to-full estimate and the trip
// meters, with the clock given by the test.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "vehicle/charge_estimate.hpp"
#include "vehicle/vehicle_telemetry_update.hpp"

namespace vantrel::vehicle {
namespace {

// Checks how a telemetry update follows from a bridge snapshot, a staleness limit, the pack
// calibration and a given time. Most tests start from a charging snapshot or an empty one, change
// a few fields, and compare the results that depend on them. The fixture's helper passes the same
// calibration to each update of a test, and a fresh snapshot can change its state, so the order of
// updates matters where the idle span is looked at. Expected energies rest on the default capacity
// of 16 kWh, which is also the cap.
constexpr std::int64_t kNow = 1'714'550'400'123;
constexpr std::int64_t kStaleMs = 5000;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Charging at 400 V and 25 A from 50 % with an 11 kW charger, just received.
Esp32Snapshot charging_snapshot() {
  Esp32Snapshot s;
  s.updated_ms = kNow;
  // 400 V times 25 A is 10 kW, just below the charger's 11 kW. The bridge's own capacity stays
  // unset, so the configured one is used.
  s.vehicle.pack_voltage_v = 400;
  s.vehicle.pack_current_a = 25;
  s.vehicle.soc_percent = 50;
  s.vehicle.charging = true;
  s.vehicle.max_charge_power_kw = 11;
  return s;
}

class VehicleTelemetryUpdateTest : public ::testing::Test {
protected:
  // New for each test, but shared by all updates within one.
  PackCalibration calibration_{PackSettings{}};

  VehicleTelemetryUpdate update(const std::optional<Esp32Snapshot>& snapshot, std::int64_t now_ms = kNow) {
    return vehicle_telemetry_update(snapshot, kStaleMs, calibration_, now_ms);
  }
};

TEST_F(VehicleTelemetryUpdateTest, ChargingFromHalfFullEstimatesTheTimeToFull) {
  const VehicleTelemetryUpdate u = update(charging_snapshot());
  EXPECT_TRUE(u.fresh);
  // The default configured capacity equals the cap and the bridge reports none, so all three
  // figures are 16. Half of that is stored and half is missing.
  EXPECT_EQ(u.usable_kwh, 16);
  EXPECT_EQ(u.nominal_usable_kwh, 16);
  EXPECT_EQ(u.usable_kwh_cap, 16);
  EXPECT_EQ(u.reported_usable_kwh, 0);
  EXPECT_EQ(u.energy_remaining_kwh, 8.0);
  EXPECT_EQ(u.energy_to_full_kwh, 8.0);
  // 334 steps of 0.024 kWh: 10 kW below 90 %, then the larger of 11 kW tapered and 10 kW.
  EXPECT_NEAR(u.charge_time_to_full_h, 0.8007343009704717, 1e-12);
  // The hours above make about 2,882,643.48 ms, of which the whole milliseconds are added to the
  // present time.
  EXPECT_EQ(u.charge_complete_unix_ms, kNow + 2'882'643);
  EXPECT_FALSE(u.pack_full_confirmed);
}

TEST_F(VehicleTelemetryUpdateTest, NoEstimateUnlessFreshChargingPowerBelowFull) {
  const struct {
    const char* what;
    // Each case changes a single field of a snapshot that otherwise gives an estimate, so a zero
    // result is due to that field.
    void (*change)(Esp32Snapshot&);
  } cases[] = {
      {"full enough", [](Esp32Snapshot& s) { s.vehicle.soc_percent = 99.96f; }},  // 99.95f lies just below 99.95
      {"no current", [](Esp32Snapshot& s) { s.vehicle.pack_current_a = 0; }},
      {"discharging", [](Esp32Snapshot& s) { s.vehicle.pack_current_a = -25; }},
      {"no voltage", [](Esp32Snapshot& s) { s.vehicle.pack_voltage_v = -1; }},
      {"under 0.08 kW", [](Esp32Snapshot& s) { s.vehicle.pack_current_a = 0.19f; }},
      {"not charging", [](Esp32Snapshot& s) { s.vehicle.charging = false; }},
      {"stale", [](Esp32Snapshot& s) { s.updated_ms = kNow - kStaleMs - 1; }},
      {"no state of charge", [](Esp32Snapshot& s) { s.vehicle.soc_percent = kNaN; }},
  };
  for (const auto& c : cases) {
    Esp32Snapshot snapshot = charging_snapshot();
    c.change(snapshot);
    const VehicleTelemetryUpdate u = update(snapshot);
    EXPECT_EQ(u.charge_time_to_full_h, 0) << c.what;
    EXPECT_EQ(u.charge_complete_unix_ms, 0) << c.what;
  }
  // Just inside every limit: estimated, one step from 99.9 % with the charger's floor.
  Esp32Snapshot nearly = charging_snapshot();
  nearly.vehicle.soc_percent = 99.9f;
  // 0.2f lies just above 0.2, so at 400 V the power is just above 0.08 kW; the 0.19 A in the table
  // gave 0.076 kW.
  nearly.vehicle.pack_current_a = 0.2f;
  // An age equal to the limit still counts as fresh.
  nearly.updated_ms = kNow - kStaleMs;
  EXPECT_GT(update(nearly).charge_complete_unix_ms, kNow);
  // A reported maximum that is not a number leaves the present power.
  Esp32Snapshot nan_max = charging_snapshot();
  nan_max.vehicle.max_charge_power_kw = kNaN;
  // Calls the estimator directly with the values the update should hand on: 16 kWh, 50 %, 400 V
  // and 25 A. Comparing the hours for equality would fail if either were NaN, so this also shows
  // that the bad maximum does not spread.
  const auto with_nan = estimate_charge_to_full(16, 50, 400, 25, std::nan(""), true, true, kNow);
  EXPECT_EQ(update(nan_max).charge_time_to_full_h, with_nan.hours);
  // 8 kWh at 10 kW take 0.8 h, and counting in whole steps of 0.024 kWh adds a little.
  EXPECT_GT(with_nan.hours, 0.8);
}

TEST_F(VehicleTelemetryUpdateTest, FreshnessIsTheSnapshotsAgeAgainstTheLimit) {
  const struct {
    std::int64_t updated_ms;
    bool fresh;
  } cases[] = {{kNow, true},
               {kNow - kStaleMs, true},
               {kNow - kStaleMs - 1, false},
               {kNow + 60'000, true},  // a clock that went back
               {std::numeric_limits<std::int64_t>::min(), false},
               {std::numeric_limits<std::int64_t>::max(), true}};
  for (const auto& c : cases) {
    Esp32Snapshot snapshot;
    snapshot.updated_ms = c.updated_ms;
    // For the smallest 64-bit time the age does not fit into 64 bits, so a plain subtraction would
    // overflow; the snapshot must still be stale. An update time in the future, up to the largest
    // value, counts as fresh.
    EXPECT_EQ(update(snapshot).fresh, c.fresh) << c.updated_ms;
  }
  // A stale full pack at rest does not start the calibration's idle span.
  Esp32Snapshot rest;
  rest.vehicle.soc_percent = 99.5f;
  rest.vehicle.pack_voltage_v = 400;
  rest.vehicle.pack_current_a = 0.5f;
  rest.updated_ms = kNow - 5001;
  // Called for its effect on the calibration; the returned update is not needed.
  update(rest);
  EXPECT_FALSE(calibration_.state().idle_since_ms);
  rest.updated_ms = kNow;
  update(rest);
  // The same readings, now fresh, start the span, so only their age held it back before.
  EXPECT_EQ(calibration_.state().idle_since_ms, kNow);
}

TEST_F(VehicleTelemetryUpdateTest, TheBridgesCapacityCountsAboveOneHundredthOfAKilowattHour) {
  const struct {
    float reported;
    // What the update shows as reported, which can differ from what it uses: 40 is shown as 40
    // while the usable capacity stops at 16. Infinite and NaN reports are shown as 0, and the
    // configured capacity is used.
    double field;
    double usable;
  } cases[] = {{0, 0, 16},       {0.01f, 0, 16},  {0.02f, 0.02f, 0.02f}, {12.5f, 12.5, 12.5},
               {40, 40, 16},     {kInf, 0, 16},   {kNaN, 0, 16},         {-kInf, 0, 16}};
  for (const auto& c : cases) {
    Esp32Snapshot snapshot = charging_snapshot();
    snapshot.energy.usable_kwh = c.reported;
    const VehicleTelemetryUpdate u = update(snapshot);
    // The float 0.01f widens to slightly less than 0.01 and does not count. The 0.02f entries are
    // widened in the same way as the result, so exact comparison holds.
    EXPECT_EQ(u.reported_usable_kwh, c.field) << c.reported;
    EXPECT_EQ(u.usable_kwh, c.usable) << c.reported;
  }
  // The nominal capacity is shown as configured; what is used stays under the cap.
  PackCalibration larger(PackSettings{.usable_kwh = 20});
  // Calls the function directly, because the fixture's helper always passes its own calibration.
  const auto u = vehicle_telemetry_update(charging_snapshot(), kStaleMs, larger, kNow);
  EXPECT_EQ(u.nominal_usable_kwh, 20);
  EXPECT_EQ(u.usable_kwh, 16);
  EXPECT_EQ(u.usable_kwh_cap, 16);
}

TEST_F(VehicleTelemetryUpdateTest, EveryFieldComesFromItsOwnSource) {
  Esp32Snapshot s;
  s.updated_ms = kNow - 10;
  auto& v = s.vehicle;
  v.mode = 3;
  v.soc_percent = 120.5f;  // passed on unclamped
  // From here on the values differ from field to field, so two swapped sources show up. Halves are
  // exact in float and double, which allows exact comparison after widening.
  v.fast_value_1 = 1.5f;
  v.pack_voltage_v = 2.5f;
  v.pack_current_a = -3.5f;
  v.fast_value_2 = 4.5f;
  v.fast_value_3 = 5.5f;
  v.fast_value_4 = 6.5f;
  v.distance_km = 7.5f;
  v.odometer_km = 8.5f;
  v.speed_kmh = 9.5f;
  v.charging = true;
  v.fast_value_5 = 10.5f;
  v.fast_value_6 = 11.5f;
  v.max_charge_power_kw = 12.5f;
  v.slow_value_1 = 13.5f;
  v.slow_value_2 = 14.5f;
  v.slow_value_3 = 15.5f;
  v.slow_value_4 = 16.5f;
  v.fast_count_1 = 17;
  v.fast_count_2 = 18;
  v.fast_count_3 = 19;
  // The largest 64-bit count: a detour through double, with its 53 bits of precision, would change
  // it.
  v.fast_count_4 = 18'446'744'073'709'551'615ull;
  v.drive_ready = true;
  // Flags 1 and 3 stay false, so a flag taken from its neighbour is noticed.
  v.slow_flag_2 = true;
  v.slow_flag_4 = true;
  v.slow_code_2 = 200;
  v.slow_value_5 = 21.5f;
  v.thermal_value_1 = 22.5f;
  v.thermal_value_2 = 23.5f;
  v.thermal_value_3 = 24.5f;
  v.thermal_value_4 = 25.5f;
  v.power_kw = 0.1f;  // widened, not rounded to a decimal
  s.energy.energy_out_kwh_1 = 26.5f;
  s.energy.energy_out_kwh_2 = 1000;  // the second parts are not shown
  s.energy.energy_in_kwh_1 = 27.5f;
  s.energy.driving_hours_1 = 28.5f;

  const VehicleTelemetryUpdate u = update(s);
  EXPECT_EQ(u.updated_ms, kNow - 10);
  EXPECT_EQ(u.mode, 3);
  EXPECT_EQ(u.soc_percent, 120.5);
  EXPECT_EQ(u.energy_remaining_kwh, 16);  // from the clamped 100 %
  EXPECT_EQ(u.energy_to_full_kwh, 0);
  // Both lists must keep the same order, since they are compared by position and a failure names
  // only the index.
  const double copied[] = {u.fast_value_1,   u.pack_voltage_v, u.pack_current_a,      u.fast_value_2, u.fast_value_3,
                           u.fast_value_4,   u.distance_km,    u.odometer_km,         u.speed_kmh,    u.fast_value_5,
                           u.fast_value_6,   u.max_charge_power_kw, u.slow_value_1,   u.slow_value_2, u.slow_value_3,
                           u.slow_value_4,   u.slow_value_5,   u.thermal_value_1,     u.thermal_value_2,
                           u.thermal_value_3, u.thermal_value_4, u.energy_out_kwh_1,  u.energy_in_kwh_1,
                           u.driving_hours_1};
  const double expected[] = {1.5,  2.5,  -3.5, 4.5,  5.5,  6.5,  7.5,  8.5,  9.5,  10.5, 11.5, 12.5,
                             13.5, 14.5, 15.5, 16.5, 21.5, 22.5, 23.5, 24.5, 25.5, 26.5, 27.5, 28.5};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(copied[i], expected[i]) << "value " << i;
  // 0.1f widened is not the double 0.1, so a conversion through decimal text would fail here.
  EXPECT_EQ(u.power_kw, static_cast<double>(0.1f));
  EXPECT_EQ((std::array{u.fast_count_1, u.fast_count_2, u.fast_count_3, u.fast_count_4}),
            (std::array<std::uint64_t, 4>{17, 18, 19, 18'446'744'073'709'551'615ull}));
  EXPECT_TRUE(u.charging);
  EXPECT_TRUE(u.drive_ready);
  EXPECT_EQ((std::array{u.slow_flag_1, u.slow_flag_2, u.slow_flag_3, u.slow_flag_4}),
            (std::array{false, true, false, true}));
  EXPECT_EQ(u.slow_code_2, 200u);
}

TEST_F(VehicleTelemetryUpdateTest, TripMetersMeasureFromTheirStart) {
  Esp32Snapshot s = charging_snapshot();
  s.vehicle.distance_km = 150;
  s.energy.energy_out_kwh_1 = 10;
  s.energy.energy_out_kwh_2 = 0.5f;
  s.energy.energy_in_kwh_1 = 2;
  s.energy.driving_hours_1 = 1;
  s.energy.driving_hours_2 = 0.25f;
  s.energy.trip_starts[0] = {.start_distance_km = 100,
                             .start_energy_out_kwh_1 = 5,
                             .start_energy_in_kwh_1 = 1,
                             .start_driving_hours_1 = 0.5f,
                             .active = true};
  // Only 0.005 km before the present 150 km, so the meter is valid but too short for a consumption
  // figure.
  s.energy.trip_starts[4] = {.start_distance_km = 149.995f, .active = true};
  // Without the active flag this start must be ignored, although it would give 50 km.
  s.energy.trip_starts[9] = {.start_distance_km = 100};  // not in use

  const VehicleTelemetryUpdate u = update(s);
  const Esp32TripMeter& first = u.trip_meters[0];
  EXPECT_TRUE(first.valid);
  // The distance is 150 - 100 = 50 km.
  EXPECT_NEAR(first.distance_km, 50, 1e-9);
  // Energy out is 10 + 0.5 - 5 = 5.5 kWh and energy in is 2 - 1 = 1 kWh, which leaves 4.5 kWh
  // used. The second parts count in full, because their starts are unset.
  EXPECT_NEAR(first.energy_used_kwh, 4.5, 1e-9);
  // (1 + 0.25) - 0.5 hours.
  EXPECT_NEAR(first.driving_hours, 0.75, 1e-9);
  // 4.5 kWh are 4500 Wh; over 50 km that makes 90 Wh/km.
  EXPECT_NEAR(first.wh_per_km, 90, 1e-9);
  // Under 0.01 km: no consumption.
  EXPECT_TRUE(u.trip_meters[4].valid);
  EXPECT_LT(u.trip_meters[4].distance_km, 0.01);
  EXPECT_EQ(u.trip_meters[4].wh_per_km, 0);
  EXPECT_EQ(u.trip_meters[9], Esp32TripMeter{});
  EXPECT_EQ(u.trip_meters[1], Esp32TripMeter{});
}

TEST_F(VehicleTelemetryUpdateTest, WithoutASnapshotOnlyTheNoValueMarksAreSet) {
  // A calibration in the middle of a span stays as it is.
  Esp32Snapshot rest;
  // The resting, nearly full pack that starts the idle span when its snapshot is fresh.
  rest.vehicle.soc_percent = 99.5f;
  rest.vehicle.pack_voltage_v = 400;
  rest.vehicle.pack_current_a = 0.5f;
  rest.updated_ms = kNow;
  update(rest);

  // 200 seconds later, but with no snapshot: the time that has passed must not be counted as idle
  // time.
  const VehicleTelemetryUpdate u = update(std::nullopt, kNow + 200'000);
  EXPECT_EQ(u, VehicleTelemetryUpdate{});
  // Even the configured capacity and the cap stay 0, though the calibration could supply them.
  EXPECT_EQ(u.nominal_usable_kwh, 0);
  EXPECT_EQ(u.usable_kwh_cap, 0);
  // These five mark a missing value with -1000, where 0 could be a real reading.
  EXPECT_EQ((std::array{u.slow_value_5, u.thermal_value_1, u.thermal_value_2, u.thermal_value_3, u.thermal_value_4}),
            (std::array{-1000.0, -1000.0, -1000.0, -1000.0, -1000.0}));
  EXPECT_EQ(u.trip_meters.size(), 10u);
  // The span still starts at the first update, neither cleared nor moved, and the full pack is not
  // confirmed.
  EXPECT_EQ(calibration_.state().idle_since_ms, kNow);
  EXPECT_FALSE(calibration_.state().full_confirmed);
}

}  // namespace
}  // namespace vantrel::vehicle
