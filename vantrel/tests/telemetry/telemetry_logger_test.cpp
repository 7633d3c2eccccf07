// The logger's state on disk: creating it from the directory (recordings left
// without an entry included), starting and stopping sessions, the record of a
// tick and its counters, a write that fails half-way, pruning to the storage
// budget, and the index surviving a kill.

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "telemetry/session_index.hpp"
#include "telemetry_test_support.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::telemetry {
namespace {

namespace fs = std::filesystem;
namespace lg = common::log;
using test::kStartMs;

// Runs real loggers over a scratch directory with a clock the tests set, and checks both the state
// in memory and the files left behind. State is reached through read and write, which pass it to a
// callback and hand back the callback's result. A session goes through start_session_inner,
// write_record and stop_session; the last of these puts it into the list and the index on disk.
// What a restart would find is tested by creating another logger over the same directory. The
// build_record tests need no logger, just an ActiveSession that carries the windows from call to
// call.
class TelemetryLoggerTest : public ::testing::Test, public test::LoggerFixture {
protected:
  std::shared_ptr<TelemetryLogger> make(std::uint64_t prune_threshold = kPruneThresholdBytes) {
    auto logger = create(prune_threshold);
    // The streamed part runs only when the check fails, so error() is not called on a logger that
    // was created. The check does not end the test, and a failure hands null to the caller.
    EXPECT_TRUE(logger) << logger.error().debug();
    return logger ? *logger : nullptr;
  }
};

// ---- creation ----

TEST_F(TelemetryLoggerTest, CreatesTheDirectoryAndReadsIndexAndSetting) {
  auto logger = make();
  EXPECT_TRUE(fs::is_directory(dir()));
  logger->read([](const LoggerState& state) {
    EXPECT_TRUE(state.sessions.empty());
    EXPECT_FALSE(state.auto_record_enabled);
    EXPECT_FALSE(state.active);
  });

  // There is no .tlm file for this entry, and it stays in the list nonetheless.
  const SessionMeta stored[] = {{.session_id = "20240501T080000", .label = "Auto", .start_unix_ms = 1}};
  scratch_.write("telemetry/sessions.json", format_session_index(stored));
  // A missing file, a missing key and a value of the wrong type all leave recording off, and none
  // of them affects the sessions read from the index.
  struct Case {
    const char* config;  // null: no file
    bool auto_record;
  } cases[] = {{nullptr, false},
               {R"({"auto_record_enabled":true,"x":1})", true},
               {"{}", false},
               {R"({"auto_record_enabled":"yes"})", false}};
  for (const auto& c : cases) {
    // Clears the file of the case before; on the first round there is none, which remove accepts.
    fs::remove(dir() / "config.json");
    if (c.config) scratch_.write("telemetry/config.json", c.config);
    // Index and setting are read at creation, so every case needs a logger of its own.
    make()->read([&](const LoggerState& state) {
      EXPECT_EQ(state.auto_record_enabled, c.auto_record) << (c.config ? c.config : "no file");
      ASSERT_EQ(state.sessions.size(), 1u);
      EXPECT_EQ(state.sessions[0].session_id, "20240501T080000");
    });
  }
}

TEST_F(TelemetryLoggerTest, AnInvalidIndexReadsAsEmptyUntilTheNextWrite) {
  const std::string invalid = "[] trailing";
  scratch_.write("telemetry/sessions.json", invalid);
  auto logger = make();
  EXPECT_EQ(logger->read([](const LoggerState& state) { return state.sessions.size(); }), 0u);
  // Creation does not write over a text it could not parse; the old content stays until something
  // saves the index.
  EXPECT_EQ(index_text(), invalid);
  ASSERT_TRUE(logger->write([](LoggerState& state) { return state.save_index(); }));
  EXPECT_EQ(index_text(), "[]");
}

TEST_F(TelemetryLoggerTest, FailuresThatStopTheStart) {
  // A directory in the place of the index cannot be read at all. That is an error, unlike text
  // that is read but does not parse, which counts as an empty index.
  fs::create_directories(dir() / "sessions.json");
  auto unreadable = create();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read sessions.json");

  // No directory can be made below a regular file. The logger is created directly here, since this
  // case needs another dir than the fixture's.
  const fs::path file = scratch_.write("plain", "x");
  auto blocked = TelemetryLogger::create(esp32_store_, gps_store_, {.dir = file / "telemetry"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "create telemetry dir");
}

// ---- sessions ----

TEST_F(TelemetryLoggerTest, StartAndStopWriteTheFileAndTheIndex) {
  // Set up before the logger, and events[0] is still the session start: creation over an empty
  // directory logs nothing at this level.
  lg::ScopedCapture capture("info");
  auto logger = make();
  const auto id = logger->write([&](LoggerState& state) {
    return state.start_session_inner("trip", {"a", "b"}, false);
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "20240501T080000");
  EXPECT_TRUE(fs::exists(dir() / "20240501T080000.tlm"));

  set_now(kStartMs + 60'500);
  const auto stopped = logger->write([](LoggerState& state) { return state.stop_session(); });
  EXPECT_EQ(stopped, "20240501T080000");
  const auto index = parse_session_index(index_text());
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 1u);
  // The members not named keep their defaults: 60.5 seconds pass without a record, so sample_count
  // stays 0, as it counts records and not time.
  EXPECT_EQ(index->front(), (SessionMeta{.session_id = "20240501T080000",
                                         .label = "trip",
                                         .tags = {"a", "b"},
                                         .start_unix_ms = kStartMs,
                                         .end_unix_ms = kStartMs + 60'500}));

  const auto events = capture.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Telemetry session started");
  EXPECT_EQ(vantrel::test::field_of(events[0], "session_id"), "20240501T080000");
  EXPECT_EQ(vantrel::test::field_of(events[0], "is_charging"), "false");
  EXPECT_EQ(events[1].message, "Telemetry session stopped");
  EXPECT_EQ(vantrel::test::field_of(events[1], "session_id"), "20240501T080000");
  // A second stop has no session to end and gives no id.
  EXPECT_EQ(logger->write([](LoggerState& state) { return state.stop_session(); }), std::nullopt);
}

TEST_F(TelemetryLoggerTest, TwoSessionsNeverShareAFile) {
  auto logger = make();
  auto start = [&] {
    return logger->write([](LoggerState& state) { return state.start_session_inner("s", {}, false); });
  };
  auto stop = [&] { logger->write([](LoggerState& state) { state.stop_session(); }); };
  ASSERT_TRUE(start());
  // Gives the file 96 bytes, so that the size check after the failed start shows whether the name
  // clash emptied it.
  logger->write([](LoggerState& state) { state.write_record(SessionRecord{}); });
  stop();

  // Later in the same second: the name is taken, and the start fails as any
  // other open would, leaving no session.
  set_now(kStartMs + 900);
  const auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open session file");
  // A start that fails must not leave a session active, or later records would have no file to go
  // to.
  EXPECT_FALSE(logger->read([](const LoggerState& state) { return state.active.has_value(); }));
  EXPECT_EQ(file_size("20240501T080000"), kRecordSize);

  set_now(kStartMs + 1000);
  // One second on, the id differs and the start succeeds, so the failure before left nothing that
  // blocks it.
  EXPECT_EQ(start(), "20240501T080001");
}

// A recording is its records end to end, with nothing before or between them.
std::string record_bytes(const std::vector<SessionRecord>& records) {
  std::string bytes;
  for (const SessionRecord& record : records) {
    const RecordBytes encoded = encode_record(record);
    bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  return bytes;
}

// Recordings whose process ended before their stop (a power cut) are entered
// at the next start as a stop would have entered them, from their whole records.
TEST_F(TelemetryLoggerTest, RecordingsWithoutAnEntryAreEnteredAsStopped) {
  constexpr std::uint8_t kCharging = kFlagVehicle | kFlagCharging;
  constexpr std::uint8_t kDriving = kFlagVehicle | kFlagNewFix;
  const std::int64_t hour = 3'600'000;
  // The start comes from the file name and the end from the last whole record: the first case
  // starts at kStartMs although its first record lies 100 ms later. In the second, two records of
  // 36 kW over 0.1 s give 2 Wh, and 2 / 0.11119 km is about 18 Wh/km. The last has no whole
  // record, so it ends where it starts.
  const struct {
    std::string id;
    std::vector<SessionRecord> records;
    std::string tail;  // part of a record, cut off
    SessionMeta expected;
  } cases[] = {
      {"20240501T080000",
       {{.timestamp_ms = kStartMs + 100, .power_kw = 36, .flags = kCharging},
        {.timestamp_ms = kStartMs + 200, .power_kw = 36, .flags = kCharging}},
       std::string(50, '\x7f'),
       {.session_id = "20240501T080000",
        .label = "Charging",
        .start_unix_ms = kStartMs,
        .end_unix_ms = kStartMs + 200,
        .sample_count = 2,
        .is_charging_session = true}},
      {"20240501T090000",
       {{.timestamp_ms = kStartMs + hour + 100, .lat = 47.000, .lon = 8.0, .power_kw = 36, .flags = kDriving,
         .vehicle_flags = kVehicleFlagDriveReady},
        {.timestamp_ms = kStartMs + hour + 200, .lat = 47.001, .lon = 8.0, .power_kw = 36, .flags = kDriving,
         .vehicle_flags = kVehicleFlagDriveReady}},
       "",
       {.session_id = "20240501T090000",
        .label = "Auto",
        .start_unix_ms = kStartMs + hour,
        .end_unix_ms = kStartMs + hour + 200,
        .sample_count = 2,
        .distance_km = 0.11119,
        .avg_wh_per_km = 2 / 0.11119}},
      // Without vehicle data, or with both kinds, the kind cannot be known.
      {"20240501T100000",
       {{.timestamp_ms = kStartMs + 2 * hour + 100}, {.timestamp_ms = kStartMs + 2 * hour + 200, .flags = kCharging}},
       "",
       {.session_id = "20240501T100000",
        .start_unix_ms = kStartMs + 2 * hour,
        .end_unix_ms = kStartMs + 2 * hour + 200,
        .sample_count = 2}},
      {"20240501T110000",
       {},
       std::string(95, '\0'),
       {.session_id = "20240501T110000", .start_unix_ms = kStartMs + 3 * hour, .end_unix_ms = kStartMs + 3 * hour}},
  };
  // The files have to be there before make(), because creation is what enters them.
  for (const auto& c : cases) scratch_.write("telemetry/" + c.id + ".tlm", record_bytes(c.records) + c.tail);
  // The name is no session id, so this file must not turn up among the entries.
  scratch_.write("telemetry/notes.tlm", "not a recording");
  // One stopped between the first two.
  const SessionMeta stopped{.session_id = "20240501T083000",
                            .label = "trip",
                            .start_unix_ms = kStartMs + hour / 2,
                            .end_unix_ms = kStartMs + hour / 2 + 1000};
  scratch_.write("telemetry/sessions.json", format_session_index(std::vector{stopped}));

  lg::ScopedCapture capture("warn");
  const auto sessions = make()->read([](const LoggerState& state) { return state.sessions; });
  // Four recordings and the stopped session; notes.tlm is not among them.
  ASSERT_EQ(sessions.size(), 5u);
  EXPECT_EQ(sessions[1], stopped);
  // The list is in order of time, so the session of 08:30 takes place 1 and the four cases stand
  // around it.
  const std::size_t position[] = {0, 2, 3, 4};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const SessionMeta& got = sessions[position[i]];
    const SessionMeta& want = cases[i].expected;
    EXPECT_EQ(got.session_id, want.session_id);
    EXPECT_EQ(got.label, want.label) << want.session_id;
    EXPECT_EQ(got.start_unix_ms, want.start_unix_ms) << want.session_id;
    EXPECT_EQ(got.end_unix_ms, want.end_unix_ms) << want.session_id;
    EXPECT_EQ(got.sample_count, want.sample_count) << want.session_id;
    EXPECT_NEAR(got.distance_km, want.distance_km, 1e-4) << want.session_id;
    EXPECT_NEAR(got.avg_wh_per_km, want.avg_wh_per_km, 1e-2) << want.session_id;
    EXPECT_EQ(got.is_charging_session, want.is_charging_session) << want.session_id;
    // The first file shrinks from 242 to 192 bytes, the last from 95 to 0, yet the empty one keeps
    // its entry.
    EXPECT_EQ(file_size(want.session_id), static_cast<std::uint64_t>(want.sample_count) * kRecordSize)
        << want.session_id << ": the part of a record is cut off";

    const auto named = [&](const lg::Event& e) {
      return e.level == lg::Level::Warn && e.message == "Telemetry session without an index entry entered as stopped" &&
             vantrel::test::field_of(e, "session_id") == want.session_id;
    };
    EXPECT_EQ(std::ranges::count_if(capture.events(), named), 1) << want.session_id;
  }
  // The entries are saved at once, not just held in memory until a later stop.
  EXPECT_EQ(parse_session_index(index_text()), sessions);
  // Entered once: the next start finds every recording in the index.
  lg::ScopedCapture again("warn");
  EXPECT_EQ(make()->read([](const LoggerState& state) { return state.sessions; }), sessions);
  EXPECT_TRUE(again.events().empty());
}

TEST_F(TelemetryLoggerTest, AverageConsumptionNeedsMoreThanTenMetres) {
  auto logger = make();
  // 0.01 km is the limit itself and still gives 0; at 0.5 km, 100 Wh make 100 / 0.5 = 200 Wh/km.
  for (const double distance : {0.01, 0.5}) {
    // Both sessions need a second of their own, because the id is also the file name and a taken
    // name makes the start fail.
    set_now(now() + 1000);
    logger->write([&](LoggerState& state) {
      // A failed ASSERT returns from the callback, not from the test.
      ASSERT_TRUE(state.start_session_inner("s", {}, false));
      // The totals are set by hand, so that the division at the stop is tested without records or
      // their rounding.
      state.active->meta.distance_km = distance;
      state.active->energy_wh = 100;
      state.stop_session();
      EXPECT_EQ(state.sessions.back().avg_wh_per_km, distance > 0.01 ? 200.0 : 0.0) << distance;
    });
  }
}

// ---- records ----

esp32can::VehicleState moving(float speed_kmh, float power_kw = 0, float odometer_km = -1) {
  // Without an argument the odometer is -1, the value a record also holds when there is no
  // vehicle.
  esp32can::VehicleState vehicle;
  vehicle.speed_kmh = speed_kmh;
  vehicle.power_kw = power_kw;
  vehicle.odometer_km = odometer_km;
  return vehicle;
}

// The longitude is fixed, so distance between two fixes depends on the latitude alone. The
// timestamp is what tells a new fix from a repeated one.
vehicle::GpsFix fix_at(double lat, std::int64_t timestamp_ms, float alt_m = 0, bool valid = true) {
  return {.lat = lat, .lon = 8.0, .timestamp_ms = timestamp_ms, .alt_m = alt_m, .valid = valid};
}

TEST(BuildRecordTest, VehicleAndFixFields) {
  ActiveSession active;
  esp32can::VehicleState vehicle = moving(36, 12.5f, 1234.5f);
  vehicle.soc_percent = 81;
  vehicle.charging = true;
  vehicle.drive_ready = true;
  vehicle.slow_flag_2 = true;
  vehicle.slow_flag_4 = true;
  const vehicle::GpsFix fix{
      .lat = 47.5, .lon = 8.5, .timestamp_ms = 10, .alt_m = 400, .speed_kmh = 35, .track_deg = 90, .valid = true};
  // Either pointer may be null. The call also changes `active`, which remembers the time of the
  // last fix, so the order of the calls below matters.
  const SessionRecord record = build_record(kStartMs, &vehicle, &fix, active);
  EXPECT_EQ(record.timestamp_ms, kStartMs);
  EXPECT_EQ(record.lat, 47.5);
  EXPECT_EQ(record.gps_track_deg, 90);
  EXPECT_EQ(record.soc_percent, 81);
  EXPECT_EQ(record.odometer_km, 1234.5);
  EXPECT_EQ(record.flags, kFlagNewFix | kFlagVehicle | kFlagCharging);
  EXPECT_EQ(record.vehicle_flags, kVehicleFlagDriveReady | kVehicleFlagSlow2 | kVehicleFlagSlow4);
  // 12.5 kW at 36 km/h are 12,500 / 36, about 347.2 Wh/km.
  EXPECT_NEAR(record.wh_per_km, 12.5 * 1000 / 36, 1e-3);
  EXPECT_NEAR(record.accel_mps2, 36 / 3.6 / 0.1, 1e-3);  // the first record: 100 ms from standstill

  // The same fix again is no new fix; an invalid one is written but never new.
  EXPECT_EQ(build_record(kStartMs + 100, nullptr, &fix, active).flags, 0);
  const vehicle::GpsFix invalid = fix_at(1, 11, 0, false);
  const SessionRecord without = build_record(kStartMs + 200, nullptr, &invalid, active);
  EXPECT_EQ(without.flags, 0);
  EXPECT_EQ(without.lat, 1.0);
  // The time of an invalid fix is remembered as well; what keeps its record from being marked new
  // is the valid flag.
  EXPECT_EQ(active.last_gps_timestamp_ms, 11);
  // No vehicle: its defaults, and speed 0 for the acceleration.
  const SessionRecord nothing = build_record(kStartMs + 300, nullptr, nullptr, active);
  EXPECT_EQ(nothing.pack_current_a, -999.0f);
  EXPECT_EQ(nothing.odometer_km, -1.0);
  // The drop from 36 km/h fell into the record at +100 ms, the first without a vehicle. By now the
  // speed before is 0 too, so nothing changes.
  EXPECT_EQ(nothing.accel_mps2, 0.0f);
}

TEST(BuildRecordTest, GradeConsumptionAndAccelerationWindows) {
  ActiveSession active;
  // Grade is the rise over the distance kept in the window. One point gives 0; then 1 m over 50 m
  // is 2 %. At 10.12 the point at 10.00 is 120 m back and drops out, which leaves 103 - 101 = 2 m
  // over 70 m, about 2.86 %.
  const struct {
    double odometer;
    float alt;
    float grade;
  } steps[] = {{10.00, 100, 0}, {10.05, 101, 2.0f}, {10.12, 103, 2.0f / 70 * 100}};
  // The time runs on through the whole test, as the windows and the acceleration depend on the
  // records before.
  std::int64_t t = kStartMs;
  for (const auto& s : steps) {
    const esp32can::VehicleState vehicle = moving(0, 0, static_cast<float>(s.odometer));
    const vehicle::GpsFix fix = fix_at(47, t, s.alt);
    EXPECT_NEAR(build_record(t, &vehicle, &fix, active).grade_percent, s.grade, 1e-2) << s.odometer;
    // The fix takes its timestamp from t, so without this step the next one would count as a
    // repeat.
    t += 100;
  }
  EXPECT_EQ(active.grade_window.size(), 2u);  // 10.00 lies more than 0.1 km back

  // 150 ticks under power: the window keeps the last 100.
  for (int i = 1; i <= 150; ++i) {
    // At 100 km/h, i kW are i * 10 Wh/km, so every value in the window tells which tick it came
    // from.
    const esp32can::VehicleState vehicle = moving(100, static_cast<float>(i));
    build_record(t += 100, &vehicle, nullptr, active);
  }
  ASSERT_EQ(active.consumption_window.size(), 100u);
  // Of the values for 1 to 150 the first 50 have left, so the oldest is 51 * 10 = 510.
  EXPECT_NEAR(active.consumption_window.front(), 51 * 10, 1e-3);
  // Coasting adds nothing and still writes the mean.
  const esp32can::VehicleState coasting = moving(100);
  const SessionRecord record = build_record(t += 100, &coasting, nullptr, active);
  EXPECT_EQ(record.wh_per_km, 0.0f);
  // The mean of 510 to 1500 is 1005. Had the coasting tick put a 0 in and pushed the 510 out, it
  // would be 999.9.
  EXPECT_NEAR(record.avg_wh_per_km, (51 + 150) / 2.0 * 10, 1e-2);

  // Acceleration over the time since the last record, at least 1 ms.
  const esp32can::VehicleState faster = moving(103.6f);
  // 3.6 km/h more are 1 m/s, gained in 500 ms: 2 m/s².
  EXPECT_NEAR(build_record(t += 500, &faster, nullptr, active).accel_mps2, 1.0 / 0.5, 1e-3);
  const esp32can::VehicleState slower = moving(100);
  // t has not moved, so the elapsed time is 0 and is taken as 1 ms: -1 m/s over 0.001 s is -1000.
  // The tolerance is wider because the rounding of 103.6f is multiplied by a thousand as well.
  EXPECT_NEAR(build_record(t, &slower, nullptr, active).accel_mps2, -1.0 / 0.001, 1e-1);
}

// While the car stands (charging, parked, in a jam) the odometer does not move:
// the window keeps the last two minutes and never more than its cap.
TEST(BuildRecordTest, TheGradeWindowStaysBoundedWhileTheOdometerStands) {
  // A sample exactly at the age limit still counts, hence the + 1: two minutes in steps of 100 ms
  // have 1,201 ends. At 10 ms the 10,000 ticks cover just 100 seconds, so nothing is too old and
  // the cap alone sets the size.
  const struct {
    const char* name;
    std::int64_t tick_ms;
    std::size_t kept;
  } cases[] = {
      {"ten ticks a second: two minutes of them", 100, kGradeWindowMaxAgeMs / 100 + 1},
      {"ticks that catch up: the newest", 10, kGradeWindowMaxSamples},
  };
  for (const auto& c : cases) {
    ActiveSession active;
    const esp32can::VehicleState standing = moving(0, 0, 5000);
    std::int64_t t = kStartMs;
    for (int i = 0; i < 10'000; ++i, t += c.tick_ms) {
      const vehicle::GpsFix fix = fix_at(47, t, 400);
      build_record(t, &standing, &fix, active);
    }
    EXPECT_EQ(active.grade_window.size(), c.kept) << c.name;
    // The loop moves t on once more after its last record, so the newest sample is one tick back.
    EXPECT_EQ(active.grade_window.back().at_ms, t - c.tick_ms) << c.name;

    // An odometer that reads less than before starts the window anew.
    const esp32can::VehicleState reset = moving(0, 0, 12);
    // The altitude is 10 m higher than before, so a grade worked out against an old sample would
    // not be 0.
    const vehicle::GpsFix fix = fix_at(47, t, 410);
    EXPECT_EQ(build_record(t, &reset, &fix, active).grade_percent, 0.0f) << c.name;
    EXPECT_EQ(active.grade_window.size(), 1u) << c.name;
  }
}

TEST_F(TelemetryLoggerTest, RecordsAddDistanceEnergyAndSamples) {
  auto logger = make();
  logger->write([&](LoggerState& state) {
    ASSERT_TRUE(state.start_session_inner("s", {}, false));
    // 36 kW over one tick of 0.1 s are 3.6 kJ, which is 1 Wh.
    state.write_record(SessionRecord{.power_kw = 36});  // no fix: no distance
    const SessionRecord first{.lat = 47.000, .lon = 8.0, .power_kw = -5, .flags = kFlagNewFix};
    state.write_record(first);  // the first fix only marks the start
    SessionRecord second = first;
    second.lat = 47.001;
    state.write_record(second);
    // The jump to latitude 50 would add more than 300 km if it were counted.
    state.write_record(SessionRecord{.lat = 50, .lon = 8.0});  // no new fix
    // The great-circle distance along one meridian: 12,742 km is twice the earth's radius, 0.0005
    // is half the step in degrees, and the last factor turns degrees into radians.
    EXPECT_NEAR(state.active->meta.distance_km, 12742 * std::asin(std::sin(0.0005 * 0.017453292519943295)), 1e-9);
    EXPECT_NEAR(state.active->meta.distance_km, 0.11119, 1e-4);
    // The record with -5 kW takes nothing off: the sum holds drawn power only.
    EXPECT_EQ(state.active->energy_wh, 1.0);
    // Records without a new fix are samples too, even though they add no distance.
    EXPECT_EQ(state.active->meta.sample_count, 4);
  });
  // The session is still running here, so a record has reached the file by the time write_record
  // returns.
  EXPECT_EQ(file_size("20240501T080000"), 4 * kRecordSize);
  // Without a session nothing is written.
  logger->write([](LoggerState& state) {
    state.stop_session();
    state.write_record(SessionRecord{});
  });
  EXPECT_EQ(file_size("20240501T080000"), 4 * kRecordSize);
}

// A write cut short by the file size limit leaves part of a record: the file is
// cut back to its whole records, so that the next one lands aligned.
TEST_F(TelemetryLoggerTest, AShortWriteIsCutBackToTheLastWholeRecord) {
  auto logger = make();
  ASSERT_TRUE(logger->write([](LoggerState& state) { return state.start_session_inner("s", {}, false); }));
  // The limit and the ignored signal hold for a whole process, so a child takes them and the
  // parent can go on writing to the same file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 242 bytes leave room for two records and 50 bytes of the third. SIGXFSZ has to be ignored
    // above, as by default it ends the process before the write can report its failure.
    const rlimit limit{.rlim_cur = 2 * kRecordSize + 50, .rlim_max = RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = logger->write([&](LoggerState& state) {
      for (int i = 0; i < 3; ++i) state.write_record(SessionRecord{.timestamp_ms = i});
      // The record that failed is counted all the same: three samples, but two records in the
      // file.
      return state.active->meta.sample_count == 3 && file_size("20240501T080000") == 2 * kRecordSize;
    });
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The next record follows the whole ones.
  logger->write([](LoggerState& state) { state.write_record(SessionRecord{.timestamp_ms = 7}); });
  const std::string bytes = vantrel::test::read_text(session_file_path(dir(), "20240501T080000"));
  ASSERT_EQ(bytes.size(), 3 * kRecordSize);
  EXPECT_EQ(decode_record(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2 * kRecordSize).timestamp_ms, 7);
}

// ---- pruning ----

class PruneTest : public TelemetryLoggerTest {
protected:
  // Small enough that three recordings of 10,000 bytes and a filler decide each case by plain
  // sums.
  static constexpr std::uint64_t kThreshold = 100'000;
  static constexpr std::uint64_t kRecording = 10'000;

  // Sessions A, B, C (stopped in that order), each with a file of 10,000 bytes,
  // and a filler that is no recording.
  std::shared_ptr<TelemetryLogger> with_sessions(std::uint64_t filler_bytes) {
    auto logger = make(kThreshold);
    // Entered into the state after creation. Had the files been there first, the logger would have
    // added the entries itself, with labels and times of its own.
    logger->write([&](LoggerState& state) {
      for (const char* id : {kA, kB, kC}) {
        state.sessions.push_back({.session_id = id, .label = "Auto"});
        recording(id, kRecording);
      }
    });
    // The length counts towards the budget, whether or not the file takes up blocks on the disk.
    fs::resize_file(scratch_.write("telemetry/filler.bin", ""), filler_bytes);
    return logger;
  }

  void recording(const std::string& id, std::uint64_t bytes) {
    fs::resize_file(scratch_.write(fs::path("telemetry") / (id + ".tlm"), ""), bytes);
  }

  std::vector<std::string> indexed(const TelemetryLogger& logger) const {
    return logger.read([](const LoggerState& state) {
      std::vector<std::string> ids;
      for (const auto& meta : state.sessions) ids.push_back(meta.session_id);
      return ids;
    });
  }

  // The ids come in the order of the log events, which is the order of deletion. The message is
  // matched word for word, so a new wording there empties this list.
  static std::vector<std::string> pruned(const lg::ScopedCapture& capture) {
    std::vector<std::string> ids;
    for (const auto& event : capture.events()) {
      if (event.message == "Pruned oldest telemetry session (storage budget)") {
        ids.push_back(vantrel::test::field_of(event, "session_id"));
      }
    }
    return ids;
  }

  // The ids sort as text in the order of their times, which is what makes kA the oldest.
  static constexpr const char* kA = "20240501T080000";
  static constexpr const char* kB = "20240501T090000";
  static constexpr const char* kC = "20240501T100000";
};

TEST_F(PruneTest, DeletesTheOldestUntilTheDirectoryFits) {
  // In the first case the filler alone is over the budget, so all three go and the call still
  // succeeds. In the second, 115,000 bytes fall to 105,000 and then to 95,000, which fits, so C
  // stays. The third comes to exactly 100,000, which is not yet too much.
  const struct {
    const char* name;
    std::uint64_t filler;
    std::vector<std::string> pruned;
    std::vector<std::string> kept;
  } cases[] = {
      {"far above", kThreshold + 1, {kA, kB, kC}, {}},
      {"15,000 above", kThreshold - 3 * kRecording + 15'000, {kA, kB}, {kC}},
      {"at the threshold", kThreshold - 3 * kRecording, {}, {kA, kB, kC}},
  };
  for (const auto& c : cases) {
    // Takes away the files of the case before; with_sessions makes the directory anew through its
    // logger.
    fs::remove_all(dir());
    auto logger = with_sessions(c.filler);
    lg::ScopedCapture capture("info");
    EXPECT_TRUE(logger->write([](LoggerState& state) { return prune_old_sessions(state); })) << c.name;
    EXPECT_EQ(pruned(capture), c.pruned) << c.name;
    EXPECT_EQ(indexed(*logger), c.kept) << c.name;
    for (const auto& id : c.pruned) EXPECT_FALSE(fs::exists(session_file_path(dir(), id))) << c.name << " " << id;
    for (const auto& id : c.kept) EXPECT_TRUE(fs::exists(session_file_path(dir(), id))) << c.name << " " << id;
    // The index is written in every case.
    const auto index = parse_session_index(index_text());
    ASSERT_TRUE(index) << c.name;
    EXPECT_EQ(index->size(), c.kept.size()) << c.name;
  }
}

TEST_F(PruneTest, RecordingsWithoutAnEntryTakeTheirTurnButNeverTheActiveOne) {
  // The filler fills the budget by itself, so every recording that may go has to go.
  auto logger = with_sessions(kThreshold);
  recording("20240430T120000", kRecording);  // left by a process that ended while recording
  recording("20240601T120000", kRecording);
  set_now(kStartMs + 86'400'000);  // the active session: 20240502T080000
  lg::ScopedCapture capture("info");
  logger->write([](LoggerState& state) {
    ASSERT_TRUE(state.start_session_inner("now", {}, false));
    for (int i = 0; i < 200; ++i) state.write_record(SessionRecord{});
    EXPECT_TRUE(prune_old_sessions(state));
  });
  // Indexed and unindexed recordings are taken together in order of their ids. The one of June is
  // later than the active session and still goes: being active is what spares a file, not being
  // the newest.
  EXPECT_EQ(pruned(capture), (std::vector<std::string>{"20240430T120000", kA, kB, kC, "20240601T120000"}));
  EXPECT_TRUE(fs::exists(session_file_path(dir(), "20240502T080000")));
  EXPECT_TRUE(fs::exists(dir() / "filler.bin"));
}

TEST_F(PruneTest, IdsThatLeaveTheDirectoryAreNeverDeleted) {
  auto logger = with_sessions(kThreshold + 1);
  // Lies one level above the telemetry directory, just where "../outside" with the suffix .tlm
  // would lead.
  const fs::path outside = scratch_.write("outside.tlm", "keep");
  logger->write([](LoggerState& state) {
    // Put first, so that it is the oldest and its turn comes before the budget could be met.
    state.sessions.insert(state.sessions.begin(), SessionMeta{.session_id = "../outside"});
    EXPECT_TRUE(prune_old_sessions(state));
    // The entry leaves the list like the others, although no file is deleted for it.
    EXPECT_TRUE(state.sessions.empty());
  });
  EXPECT_TRUE(fs::exists(outside));
}

// A tampered index entry whose id could name a path is listed but never
// found, so no call reads, deletes or relabels a file through it.
TEST_F(TelemetryLoggerTest, IdsWithASlashOrNulAreNeverFound) {
  auto logger = make();
  // The length keeps the NUL and the b; without it the id would be just "a".
  const std::string with_nul("a\0b", 3);
  logger->write([&](LoggerState& state) {
    for (const std::string& id : {std::string("../outside"), std::string("a/b"), with_nul, std::string("20240501T080000")}) {
      state.sessions.push_back(SessionMeta{.session_id = id});
    }
    EXPECT_EQ(state.find_session("../outside"), nullptr);
    EXPECT_EQ(state.find_session("a/b"), nullptr);
    EXPECT_EQ(state.find_session(with_nul), nullptr);
    // An ordinary id that stands after the refused ones is still found, so the nulls above are not
    // due to a search that finds nothing.
    EXPECT_NE(state.find_session("20240501T080000"), nullptr);
  });
}

// The budget as it stands, over a sparse file that takes no room on the disk.
TEST_F(PruneTest, TheRealThresholdOverASparseFile) {
  // Without an argument the logger gets kPruneThresholdBytes and not the small budget of this
  // class.
  auto logger = make();
  logger->write([&](LoggerState& state) {
    state.sessions.push_back({.session_id = kA});
    state.sessions.push_back({.session_id = kB});
  });
  recording(kA, kRecording);
  recording(kB, kRecording);
  std::error_code ec;
  // With both recordings the directory is 5,000 bytes over the budget, and without A it is 5,000
  // under, so B stays. The error code is taken because a file system may refuse such a length,
  // which skips the test instead of failing it.
  fs::resize_file(scratch_.write("telemetry/filler.bin", ""), kPruneThresholdBytes - 3 * kRecording / 2, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 162 GiB here: " << ec.message();
  logger->write([](LoggerState& state) { EXPECT_TRUE(prune_old_sessions(state)); });
  EXPECT_EQ(indexed(*logger), std::vector<std::string>{kB});
  EXPECT_FALSE(fs::exists(session_file_path(dir(), kA)));
}

TEST(DirTotalBytesTest, EntriesOnlyAndNoLinksFollowed) {
  fixtures::ScratchDir scratch;
  scratch.write("a", std::string(100, 'x'));
  scratch.write("sub/deep", std::string(5000, 'x'));  // not counted: no recursion
  fs::create_symlink(scratch.path() / "sub" / "deep", scratch.path() / "link");
  const auto sub_entry = fs::symlink_status(scratch.path() / "sub");
  ASSERT_TRUE(fs::is_directory(sub_entry));
  struct stat info {};
  ASSERT_EQ(::lstat((scratch.path() / "sub").c_str(), &info), 0);
  // The subdirectory counts with the size of its own entry. That size depends on the file system,
  // so it is asked for here instead of being written down.
  std::uint64_t expected = 100 + static_cast<std::uint64_t>(info.st_size);
  ASSERT_EQ(::lstat((scratch.path() / "link").c_str(), &info), 0);
  // lstat gives the size of the link itself, the length of the path it holds, and not the 5,000
  // bytes it points to.
  expected += static_cast<std::uint64_t>(info.st_size);
  EXPECT_EQ(dir_total_bytes(scratch.path()), expected);
  // A directory that is not there counts as 0 and does not throw.
  EXPECT_EQ(dir_total_bytes(scratch.path() / "missing"), 0u);
}

// ---- the index through a kill ----

// Runs `fn` in a child process and kills it at its `kill_at`-th stop on a system
// call (each call stops on entry and on exit), so that every state the file
// system can be left in is reached. True when `fn` ended before that stop; none
// when the child cannot be traced here.
constexpr int kNoTracing = 77;

// The child asks to be traced and stops itself, so that the parent has hold of it before `fn`
// begins. From there every PTRACE_SYSCALL lets it run to its next entry into or exit from a system
// call. `fn` works on the child's copy of memory, so what it changes there does not reach the
// parent; files do.
template <class F>
std::optional<bool> run_until_killed(F fn, int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    // An exit here, before the stop, is what the parent sees as WIFEXITED in its first wait and
    // reports as no value.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNoTracing);
    ::raise(SIGSTOP);
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);  // stopped before `fn`
  if (WIFEXITED(status)) return std::nullopt;
  for (int stop = 0;; ++stop) {
    // Checked before the child is let go, so 0 kills it before `fn` has done anything.
    if (stop == kill_at) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return true;
  }
}

TEST_F(TelemetryLoggerTest, TheIndexSurvivesAKillAtAnyPointOfARewrite) {
  // The two lists differ in every id and label, so a mixture of old and new entries would equal
  // neither.
  std::vector<SessionMeta> versions[2];
  for (int i = 0; i < 100; ++i) {
    versions[0].push_back({.session_id = "A" + std::to_string(i), .label = "old", .sample_count = i});
    versions[1].push_back({.session_id = "B" + std::to_string(i), .label = "new", .tags = {"t"}});
  }
  auto logger = make();
  // The new list is set in memory only. Every child inherits it and is the one to write it out, so
  // each round starts from the same state.
  logger->write([&](LoggerState& state) { state.sessions = versions[1]; });
  bool finished = false;
  // Moves the kill one stop further each round until the rewrite ends first, so no stop is left
  // out.
  for (int kill_at = 0; !finished; ++kill_at) {
    ASSERT_LT(kill_at, 10'000) << "the rewrite never ended";
    // Puts the old index back, since the round before may have got as far as replacing it.
    scratch_.write("telemetry/sessions.json", format_session_index(versions[0]));
    const auto ended =
        run_until_killed([&] { logger->write([](LoggerState& state) { (void)state.save_index(); }); }, kill_at);
    if (!ended) GTEST_SKIP() << "no tracing of child processes here";
    finished = *ended;
    // A restart reads the old index or the new one, whole.
    const auto sessions = make()->read([](const LoggerState& state) { return state.sessions; });
    EXPECT_TRUE(sessions == versions[0] || (sessions == versions[1])) << "killed at stop " << kill_at;
    if (finished) {
      // Without this a save that wrote nothing would pass, as the old index is accepted in the
      // other rounds.
      EXPECT_EQ(sessions, versions[1]);
    }
  }
}

}  // namespace
}  // namespace vantrel::telemetry
