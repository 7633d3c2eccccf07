// What GPS streams send: fixes from the store with their running distance, and
// the simulated drive.

#include <stdlib.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/common/geo.hpp"
#include "vehicle/gps_stream_settings.hpp"
#include "vehicle/gps_stream_update.hpp"
#include "vehicle/simulated_drive.hpp"

namespace vantrel::vehicle {
namespace {

// Checks what a stream client receives, either stored fixes turned into updates or positions from
// a simulated drive, along with the settings that choose the interval and the source. A track
// remembers the last position and the sum so far, so the order of the update calls decides the
// distance. The drive draws its random numbers from a replaceable function, which makes exact
// results testable with constant draws, while a long run with its own random source checks the
// limits. The sample fix has a time ending in 999 ms and a speed of 0.1f so that rounding or a
// changed value would show.
GpsFix fix_at(double lat, double lon) {
  return {.lat = lat,
          .lon = lon,
          .timestamp_ms = 1'700'000'000'999,
          .alt_m = 512.25f,
          .speed_kmh = 0.1f,
          .track_deg = 271.5f,
          .accuracy_m = 4.5f,
          .satellites_used = 9,
          .valid = true};
}

TEST(StoreStreamTrack, SendsValidFixesWithTheDistanceSoFar) {
  EXPECT_FALSE(StoreStreamTrack::sendable(std::nullopt));
  // Coordinates alone are not enough. The valid flag decides.
  EXPECT_FALSE(StoreStreamTrack::sendable(GpsFix{.lat = 47, .lon = 8, .valid = false}));
  EXPECT_TRUE(StoreStreamTrack::sendable(fix_at(47, 8)));

  StoreStreamTrack track;
  const GpsStreamUpdate first = track.update_for(fix_at(47.0, 8.0));
  EXPECT_EQ(first.lat, 47.0);
  EXPECT_EQ(first.lon, 8.0);
  // 0.1f widened to double is not equal to the double 0.1, so the expected value has to take the
  // same route.
  EXPECT_EQ(first.speed_kmh, static_cast<double>(0.1f)) << "widened without change of value";
  EXPECT_EQ(first.heading_deg, 271.5);
  EXPECT_EQ(first.altitude_m, 512.25);
  // Rounding would give 1'700'000'001, because the fix is 999 ms into its second.
  EXPECT_EQ(first.timestamp_s, 1'700'000'000) << "whole seconds, cut";
  EXPECT_EQ(first.satellites_used, 9);
  EXPECT_EQ(first.accuracy_m, 4.5);
  EXPECT_EQ(first.distance_km, 0.0);

  // A hundredth of a degree of latitude is about 1.112 km.
  EXPECT_NEAR(track.update_for(fix_at(47.01, 8.0)).distance_km, 1.1119, 0.001);
  EXPECT_NEAR(track.update_for(fix_at(47.01, 8.0)).distance_km, 1.1119, 0.001) << "the same fix again adds nothing";
  // Driving back adds to the distance instead of cancelling it, as the path is measured and not
  // the gap from the start.
  EXPECT_NEAR(track.update_for(fix_at(47.0, 8.0)).distance_km, 2.2239, 0.001);

  GpsFix reversing = fix_at(47.0, 8.0);
  reversing.speed_kmh = -3.6f;
  // The reader keeps a negative speed in the fix, so it is raised to zero here, on the way to the
  // client.
  EXPECT_EQ(track.update_for(reversing).speed_kmh, 0.0);
}

// Every draw returns the same number, which makes the whole drive computable by hand.
SimulatedDrive::Uniform constant(double u) {
  return [u] { return u; };
}

TEST(SimulatedDrive, StandsThreeSecondsThenAccelerates) {
  // u = 0.5 makes every random nudge zero: target speed 60 km/h, straight on at 45°.
  SimulatedDrive drive(1.0, constant(0.5));
  std::vector<GpsStreamUpdate> updates;
  // The first update describes the starting point, and each later call moves the drive by one step
  // of one second.
  for (int i = 0; i < 8; ++i) updates.push_back(drive.next(1'700'000'000 + i));

  const GpsStreamUpdate& first = updates[0];
  EXPECT_EQ(first.lat, 47.3769);
  EXPECT_EQ(first.lon, 8.5417);
  EXPECT_EQ(first.heading_deg, 45.0);
  EXPECT_EQ(first.altitude_m, 400.0);
  EXPECT_EQ(first.distance_km, 0.0);
  EXPECT_EQ(first.satellites_used, 10);
  EXPECT_EQ(first.accuracy_m, 4.0);
  EXPECT_EQ(first.timestamp_s, 1'700'000'000);

  // Three updates at rest, then 15 km/h more in each second until the target of 60 is reached and
  // held.
  const double speeds[] = {0, 0, 0, 15, 30, 45, 60, 60};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(updates[i].speed_kmh, speeds[i]) << "update " << i + 1;

  // The first move: 15 km/h for one second along 45°, longitude scaled by the latitude before it.
  const double step_m = 15.0 / 3600.0 * 1000.0;
  const double h = 45.0 * common::kDegToRad;
  // The step is about 4.17 m, and its northward part of 2.95 m is some 0.0000265 degrees at 111 km
  // per degree.
  EXPECT_DOUBLE_EQ(updates[3].lat, 47.3769 + std::cos(h) * step_m / 111'000.0);
  EXPECT_DOUBLE_EQ(updates[3].lon, 8.5417 + std::sin(h) * step_m / (std::cos(47.3769 * common::kDegToRad) * 111'000.0));
  // The three updates at rest add nothing. The other five sum to 210 km/h for one second each,
  // about 0.058 km.
  EXPECT_DOUBLE_EQ(updates[7].distance_km, (15 + 30 + 45 + 60 + 60) / 3600.0);
}

TEST(SimulatedDrive, ExtremeDrawsStayInRange) {
  SimulatedDrive low(1.0, constant(0.0));
  const GpsStreamUpdate l = low.next(0);
  EXPECT_EQ(l.satellites_used, 8);
  EXPECT_EQ(l.accuracy_m, 3.0);
  EXPECT_EQ(l.altitude_m, 399.0);

  SimulatedDrive high(1.0, constant(0.9999));
  const GpsStreamUpdate h = high.next(0);
  // Draws of 0, 0.5 and 0.9999 give 8, 10 and 11 satellites, so a draw just below 1 must not reach
  // 12.
  EXPECT_EQ(h.satellites_used, 11);
  EXPECT_LT(h.accuracy_m, 5.0);
  EXPECT_LT(h.altitude_m, 401.0);
}

TEST(SimulatedDrive, LongRandomDriveKeepsItsBounds) {
  constexpr double dt = 0.5;
  // Without a given source the drive makes its own random draws, so the limits below have to hold
  // for whatever sequence comes up.
  SimulatedDrive drive(dt);
  double distance = 0.0;
  bool moved = false;
  bool stopped_again = false;
  // 20'000 steps of half a second are 10'000 s of driving, long enough to expect a stop.
  for (int i = 0; i < 20'000; ++i) {
    const GpsStreamUpdate u = drive.next(i);
    ASSERT_GE(u.speed_kmh, 0.0);
    ASSERT_LT(u.speed_kmh, 82.0);
    ASSERT_GE(u.altitude_m, 350.0);
    ASSERT_LE(u.altitude_m, 450.0);
    ASSERT_GE(u.heading_deg, 0.0);
    ASSERT_LT(u.heading_deg, 360.0);
    ASSERT_GE(u.satellites_used, 8);
    ASSERT_LE(u.satellites_used, 11);
    ASSERT_GE(u.accuracy_m, 3.0);
    ASSERT_LT(u.accuracy_m, 5.0);
    // Rebuilds the distance from the reported speeds, which holds only if each update shows the
    // speed used for its own step. The small tolerance covers rounding that adds up over the run.
    distance += u.speed_kmh / 3600.0 * dt;
    ASSERT_NEAR(u.distance_km, distance, 1e-9);
    moved = moved || u.speed_kmh > 0;
    // Zero speed counts only after the drive has moved, because it begins at rest.
    stopped_again = stopped_again || (moved && u.speed_kmh == 0);
  }
  EXPECT_TRUE(stopped_again) << "the drive stops now and then";
}

TEST(GpsStreamSettings, IntervalIsClampedAndShownWithItsUnit) {
  // Requests are held between 0.1 and 10 seconds. NaN needs its own row because it compares false
  // with both bounds, and it must give the lower one. Intervals below one second are shown in
  // milliseconds.
  const struct {
    double requested;
    double used;
    const char* text;
  } cases[] = {{1, 1, "1s"},          {0.5, 0.5, "500ms"}, {2.5, 2.5, "2.5s"}, {0.1, 0.1, "100ms"},
               {0, 0.1, "100ms"},     {-1, 0.1, "100ms"},  {60, 10, "10s"},    {0.25, 0.25, "250ms"},
               {std::numeric_limits<double>::quiet_NaN(), 0.1, "100ms"},
               {std::numeric_limits<double>::infinity(), 10, "10s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(stream_interval_s(c.requested), c.used) << c.requested;
    EXPECT_EQ(interval_text(stream_interval_s(c.requested)), c.text) << c.requested;
  }
}

TEST(GpsStreamSettings, OnlyTheExactWordFalseSwitchesGpsdOff) {
  ::unsetenv("USE_GPSD");
  // With the variable unset, gpsd is used.
  EXPECT_TRUE(use_gpsd());
  for (const char* value : {"False", "FALSE", "false ", "0", "no", ""}) {
    ::setenv("USE_GPSD", value, 1);
    EXPECT_TRUE(use_gpsd()) << '"' << value << '"';
  }
  ::setenv("USE_GPSD", "false", 1);
  // The variable is read on each call. A value remembered from the checks above would fail here.
  EXPECT_FALSE(use_gpsd());
  ::unsetenv("USE_GPSD");
}

}  // namespace
}  // namespace vantrel::vehicle
