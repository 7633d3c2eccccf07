// Pack calibration: the PACK_* settings, and the learning of a full pack from a
// simulated full charge, with the clock given by the test.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vehicle/pack_calibration.hpp"

namespace vantrel::vehicle {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PackSettings, EachVariableFallsBackToItsDefaultOutsideItsFormOrRange) {
  const struct {
    const char* name;
    const char* value;
    double expected;
  } cases[] = {
      {"PACK_USABLE_KWH", "20", 20},        {"PACK_USABLE_KWH", "12.5", 12.5},  {"PACK_USABLE_KWH", "+12", 12},
      {"PACK_USABLE_KWH", "1.2e1", 12},     {"PACK_USABLE_KWH", " 20", 16},     {"PACK_USABLE_KWH", "20 ", 16},
      {"PACK_USABLE_KWH", "1", 16},         {"PACK_USABLE_KWH", "200", 16},     {"PACK_USABLE_KWH", "abc", 16},
      {"PACK_USABLE_KWH", "", 16},          {"PACK_USABLE_KWH", "\xff", 16},    {"PACK_USABLE_KWH", "inf", 16},
      {"PACK_USABLE_KWH_CAP", "199.9", 199.9}, {"PACK_USABLE_KWH_CAP", "0x10", 16},
      {"PACK_FULL_MIN_SOC", "90", 90},      {"PACK_FULL_MIN_SOC", "100", 100},  {"PACK_FULL_MIN_SOC", "89.9", 99.2},
      {"PACK_FULL_MIN_SOC", "nan", 99.2},
      {"PACK_FULL_IDLE_SEC", "+60", 60},    {"PACK_FULL_IDLE_SEC", "1", 1},     {"PACK_FULL_IDLE_SEC", "86399", 86399},
      {"PACK_FULL_IDLE_SEC", "0", 180},     {"PACK_FULL_IDLE_SEC", "86400", 180}, {"PACK_FULL_IDLE_SEC", "-0", 180},
      {"PACK_FULL_IDLE_SEC", "60.0", 180},  {"PACK_FULL_IDLE_SEC", "99999999999999999999", 180},
      {"PACK_FULL_IDLE_MAX_CURRENT_A", "0", 0}, {"PACK_FULL_IDLE_MAX_CURRENT_A", "49.5", 49.5},
      {"PACK_FULL_IDLE_MAX_CURRENT_A", "50", 2}, {"PACK_FULL_IDLE_MAX_CURRENT_A", "-1", 2},
  };
  const auto read = [](const std::string& name, const PackSettings& s) -> double {
    if (name == "PACK_USABLE_KWH") return s.usable_kwh;
    if (name == "PACK_USABLE_KWH_CAP") return s.usable_kwh_cap;
    if (name == "PACK_FULL_MIN_SOC") return s.full_min_soc;
    if (name == "PACK_FULL_IDLE_SEC") return static_cast<double>(s.full_idle_sec);
    return s.full_idle_max_current_a;
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(read(c.name, PackSettings::from_env()), c.expected) << c.name << "=\"" << c.value << '"';
    ::unsetenv(c.name);
  }
  const PackSettings unset = PackSettings::from_env();
  EXPECT_EQ(unset.usable_kwh, 16);
  EXPECT_EQ(unset.usable_kwh_cap, 16);
  EXPECT_EQ(unset.full_min_soc, 99.2);
  EXPECT_EQ(unset.full_idle_sec, 180);
  EXPECT_EQ(unset.full_idle_max_current_a, 2.0);
}

TEST(PackSettings, TheProcessReadsThemOnceAndKeepsThem) {
  ::setenv("PACK_USABLE_KWH", "12", 1);
  EXPECT_EQ(PackSettings::of_process().usable_kwh, 12);
  ::setenv("PACK_USABLE_KWH", "14", 1);
  EXPECT_EQ(PackSettings::of_process().usable_kwh, 12);
  EXPECT_EQ(PackCalibration().settings().usable_kwh, 12);
  ::unsetenv("PACK_USABLE_KWH");
}

// One telemetry update's inputs; the defaults describe a full pack at rest.
struct Reading {
  std::int64_t now_ms = 0;
  double soc = 99.5;
  double current_a = 0.5;
  double voltage_v = 400;
  bool fresh = true;
  double reported_kwh = 0;
  bool reported_valid = false;
};

class PackCalibrationTest : public ::testing::Test {
protected:
  // PACK_USABLE_KWH=12, so that a confirmed full pack shows as the cap, 16.
  PackSettings settings_{.usable_kwh = 12};
  PackCalibrationState state_;

  double update(const Reading& r) {
    return update_effective_usable_kwh(state_, settings_, r.now_ms, r.fresh, r.reported_valid, r.soc, r.voltage_v,
                                       r.current_a, r.reported_kwh);
  }
  // Full and idle for the configured time from `start_ms`: confirmed.
  void confirm_full(std::int64_t start_ms) {
    update({.now_ms = start_ms});
    ASSERT_EQ(update({.now_ms = start_ms + 180'000}), 16);
    ASSERT_TRUE(state_.full_confirmed);
  }
};

TEST_F(PackCalibrationTest, AFullChargeLearnsTheFullPackAndAHighCurrentForgetsIt) {
  // The charge: the pack fills while the current flows; no span starts.
  for (double soc = 95.0; soc < 99.5; soc += 0.5) {
    EXPECT_EQ(update({.now_ms = -60'000, .soc = soc, .current_a = 20}), 12);
    EXPECT_FALSE(state_.idle_since_ms);
  }
  // The charger stops: full and idle from t = 0.
  EXPECT_EQ(update({.now_ms = 0}), 12);
  EXPECT_EQ(state_.idle_since_ms, 0);
  EXPECT_EQ(update({.now_ms = 179'999}), 12);
  EXPECT_FALSE(state_.full_confirmed);
  EXPECT_EQ(update({.now_ms = 180'000}), 16);
  EXPECT_TRUE(state_.full_confirmed);

  // Neither idle nor clearing: the span ends, the confirmation stays.
  EXPECT_EQ(update({.now_ms = 181'000, .current_a = 2.5}), 16);
  EXPECT_TRUE(state_.full_confirmed);
  EXPECT_FALSE(state_.idle_since_ms);
  // Stale data, a voltage dip, 3 A exactly or 98 % exactly keep it too.
  EXPECT_EQ(update({.now_ms = 182'000, .fresh = false}), 16);
  EXPECT_EQ(update({.now_ms = 183'000, .voltage_v = 150}), 16);
  EXPECT_EQ(update({.now_ms = 184'000, .soc = 98.0, .current_a = -3.0}), 16);
  // Over 3 A, in either direction, clears it.
  EXPECT_EQ(update({.now_ms = 185'000, .current_a = -3.5}), 12);
  EXPECT_FALSE(state_.full_confirmed);

  confirm_full(200'000);
  EXPECT_EQ(update({.now_ms = 400'000, .soc = 97.9}), 12);
  EXPECT_FALSE(state_.full_confirmed);
}

TEST_F(PackCalibrationTest, OnlyFreshHighFullAndQuietReadingsCountAsFullAndIdle) {
  const struct {
    const char* what;
    Reading reading;
    bool full_and_idle;
  } cases[] = {
      {"at rest", {}, true},
      {"120 % counts as 100 %", {.soc = 120}, true},
      {"at the lowest full state of charge", {.soc = 99.2}, true},
      {"at the idle current, either direction", {.current_a = -2.0}, true},
      {"stale", {.fresh = false}, false},
      {"200 V", {.voltage_v = 200}, false},
      {"below the full state of charge", {.soc = 99.1}, false},
      {"over the idle current", {.current_a = 2.01}, false},
      {"no state of charge", {.soc = kNaN}, false},
      {"no current", {.current_a = kNaN}, false},
  };
  for (const auto& c : cases) {
    state_ = {};
    update(c.reading);
    EXPECT_EQ(state_.idle_since_ms.has_value(), c.full_and_idle) << c.what;
  }
  // A stale reading neither starts nor continues a span.
  state_ = {};
  update({.now_ms = 0});
  update({.now_ms = 100'000, .fresh = false});
  update({.now_ms = 180'000});
  EXPECT_FALSE(state_.full_confirmed);
  EXPECT_EQ(state_.idle_since_ms, 180'000);
}

TEST_F(PackCalibrationTest, TheBridgesFigureWinsUpToTheCap) {
  const struct {
    double reported_kwh;
    bool reported_valid;
    bool confirmed;
    double usable_kwh;
  } cases[] = {
      {12.5, true, false, 12.5},  {40, true, false, 16},  {12.5, true, true, 12.5},
      {0.005, false, false, 12},  {0.005, false, true, 16},  // not valid: the nominal rule
      {0, true, false, 12},                                  // valid yet not above 0
  };
  for (const auto& c : cases) {
    state_ = {.idle_since_ms = std::nullopt, .full_confirmed = c.confirmed};
    // A reading that keeps the confirmation as it is.
    const double usable =
        update({.now_ms = 0, .current_a = 2.5, .reported_kwh = c.reported_kwh, .reported_valid = c.reported_valid});
    EXPECT_EQ(usable, c.usable_kwh) << c.reported_kwh << (c.confirmed ? " confirmed" : "");
  }
  // Nominal over the cap: the cap.
  settings_.usable_kwh = 20;
  state_ = {};
  EXPECT_EQ(update({.current_a = 10}), 16);
}

TEST_F(PackCalibrationTest, TheSharedCalibrationHoldsItsStateAcrossCalls) {
  PackCalibration calibration(settings_);
  const auto step = [&](std::int64_t now_ms) {
    return calibration.locked([&](PackCalibrationState& state, const PackSettings& settings) {
      return update_effective_usable_kwh(state, settings, now_ms, true, false, 99.5, 400, 0.5, 0);
    });
  };
  EXPECT_EQ(step(0), 12);
  EXPECT_EQ(step(180'000), 16);
  EXPECT_TRUE(calibration.state().full_confirmed);
}

}  // namespace
}  // namespace vantrel::vehicle
