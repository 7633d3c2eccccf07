// The recorder, tick by tick on simulated vehicle and GPS stores: the automatic
// driving and charging sessions, records without vehicle data, starts retried
// until they succeed; and the task itself on a runtime.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "runtime/runtime.hpp"
#include "telemetry_test_support.hpp"

namespace vantrel::telemetry {
namespace {

namespace fs = std::filesystem;
using test::kStartMs;

enum class Kind { None, Driving, Charging };

// Drives the logger by hand: a test sets the vehicle state, moves the clock and calls tick()
// itself, so each record and each session change belongs to a known tick.
class RecorderTest : public ::testing::Test, public test::LoggerFixture {
protected:
  void SetUp() override {
    auto created = create();
    ASSERT_TRUE(created) << created.error().debug();
    logger_ = *created;
  }

  void set_auto(bool enabled) {
    logger_->write([&](LoggerState& state) { state.set_auto_record(enabled); });
  }

  // Replaces the whole snapshot, which then stays in the store for all later ticks until the next
  // call. A test that never calls this runs without vehicle data.
  void vehicle(bool drive_ready, bool charging) {
    vehicle::Esp32Snapshot snapshot;
    snapshot.vehicle.drive_ready = drive_ready;
    snapshot.vehicle.charging = charging;
    snapshot.vehicle.soc_percent = 64;
    esp32_store_->replace(std::move(snapshot));
  }

  // The clock moves first, so that the tick sees `ms` as its time; session ids are derived from
  // that time.
  void tick_at(std::int64_t ms) {
    set_now(ms);
    logger_->tick();
  }

  // The active session's kind, label and samples.
  Kind kind() const {
    return logger_->read([](const LoggerState& state) {
      if (!state.active) return Kind::None;
      return state.active->meta.is_charging_session ? Kind::Charging : Kind::Driving;
    });
  }
  // Returns a copy, so the result stays usable after the read ends but does not follow later
  // ticks. It is empty when no session is active.
  std::optional<SessionMeta> active() const {
    return logger_->read(
        [](const LoggerState& state) { return state.active ? std::optional(state.active->meta) : std::nullopt; });
  }
  std::vector<SessionMeta> finished() const {
    return logger_->read([](const LoggerState& state) { return state.sessions; });
  }

  std::shared_ptr<TelemetryLogger> logger_;
};

// Each row sets up a session by hand, shows the tick one vehicle state and checks what is left.
// Charging wins when both flags are set and nothing runs, but a running driving session is only
// stopped by it: no row goes from one kind to the other in a single tick.
TEST_F(RecorderTest, TheAutomaticRules) {
  const struct {
    const char* name;
    Kind before;
    bool drive_ready;
    bool charging;
    Kind after;
    std::optional<std::string> label;  // of the session started, if any
  } cases[] = {
      {"ready to drive", Kind::None, true, false, Kind::Driving, "Auto"},
      {"charging", Kind::None, false, true, Kind::Charging, "Charging"},
      {"ready and charging", Kind::None, true, true, Kind::Charging, "Charging"},
      {"neither", Kind::None, false, false, Kind::None, std::nullopt},
      {"driving on", Kind::Driving, true, false, Kind::Driving, std::nullopt},
      {"driving, not ready", Kind::Driving, false, false, Kind::None, std::nullopt},
      {"driving, starts charging", Kind::Driving, true, true, Kind::None, std::nullopt},
      {"charging on", Kind::Charging, false, true, Kind::Charging, std::nullopt},
      {"charging ends, ready", Kind::Charging, true, false, Kind::None, std::nullopt},
  };
  set_auto(true);
  std::int64_t t = kStartMs;
  for (const auto& c : cases) {
    // Session ids count whole seconds, so the first row starts at 08:00:10 and the next at
    // 08:00:20, and no row meets a file name already taken.
    t += 10'000;  // a second of its own for every session
    logger_->write([&](LoggerState& state) {
      // Ends whatever the previous row left running, before the clock moves on to this row's
      // second.
      state.stop_session();
      set_now(t);
      if (c.before != Kind::None) {
        // A failed assertion here leaves only the lambda; the loop goes on with the row.
        ASSERT_TRUE(state.start_session_inner("Manual", {}, c.before == Kind::Charging));
      }
    });
    // Counted after the stop above, so that a difference comes from this row's tick alone.
    const std::size_t stopped_before = finished().size();
    vehicle(c.drive_ready, c.charging);
    tick_at(t + 100);
    EXPECT_EQ(kind(), c.after) << c.name;
    if (c.label) {
      EXPECT_EQ(active()->label, *c.label) << c.name;
      EXPECT_EQ(active()->sample_count, 1) << c.name << ": the starting tick writes the first record";
    }
    // Only a session that was set up and is gone after the tick adds to the finished list; rows
    // that start or keep one leave the list as it was.
    const bool stopped = c.before != Kind::None && c.after == Kind::None;
    EXPECT_EQ(finished().size(), stopped_before + (stopped ? 1 : 0)) << c.name;
    if (stopped) {
      // The session set up by hand has seen no other tick, so any sample in it would have come
      // from the one that stopped it.
      EXPECT_EQ(finished().back().sample_count, 0) << c.name << ": the stopping tick writes no record";
    }
  }
}

// The car starts charging while a driving session runs: the tick stops it, and
// the charging session starts on the first tick whose second names no file yet.
TEST_F(RecorderTest, DriveToChargeInTheSameSecondGetsItsOwnFile) {
  set_auto(true);
  vehicle(true, false);
  std::int64_t t = kStartMs;
  // Ticks at 0, 100, ... 500 ms: the first starts the session and writes a record, which makes six
  // in all. The loop leaves t at 600 ms.
  for (; t < kStartMs + 600; t += 100) tick_at(t);
  ASSERT_EQ(active()->session_id, "20240501T080000");
  ASSERT_EQ(active()->sample_count, 6);

  vehicle(true, true);
  tick_at(t);  // 600 ms: stops "Auto"
  ASSERT_EQ(kind(), Kind::None);
  // The stopped session keeps its file, and a start within the same second would need the same
  // name. These three ticks therefore start nothing, and the loop ends with t at 1000 ms.
  for (t += 100; t < kStartMs + 1000; t += 100) {
    tick_at(t);  // 700 to 900 ms: "20240501T080000.tlm" is taken
    EXPECT_EQ(kind(), Kind::None) << t - kStartMs;
  }
  tick_at(t);  // the next second
  ASSERT_EQ(kind(), Kind::Charging);
  EXPECT_EQ(active()->session_id, "20240501T080001");
  EXPECT_EQ(active()->label, "Charging");

  ASSERT_EQ(finished().size(), 1u);
  EXPECT_EQ(finished()[0].label, "Auto");
  // Six records from the driving ticks and one from the tick that started charging; the ticks from
  // 600 to 900 ms added nothing to either file.
  EXPECT_EQ(file_size("20240501T080000"), 6 * kRecordSize);
  EXPECT_EQ(file_size("20240501T080001"), kRecordSize);
}

// Both halves use a vehicle state that the rules would act on: ready to drive with no session,
// then charging during a driving session. With the rules off, neither starts or stops anything,
// yet a session started by hand still gets its records.
TEST_F(RecorderTest, WithAutoRecordingOffOnlyTheActiveSessionIsRecorded) {
  vehicle(true, false);
  for (int i = 0; i < 3; ++i) tick_at(kStartMs + 100 * i);
  EXPECT_EQ(kind(), Kind::None);

  ASSERT_TRUE(logger_->write([](LoggerState& state) { return state.start_session_inner("m", {}, false); }));
  vehicle(false, true);  // would stop a driving session with auto-recording on
  for (int i = 3; i < 8; ++i) tick_at(kStartMs + 100 * i);
  EXPECT_EQ(kind(), Kind::Driving);
  // The loop runs i from 3 to 7, one record for each of five ticks; the three earlier ticks had no
  // session to write to.
  EXPECT_EQ(active()->sample_count, 5);
}

TEST_F(RecorderTest, WithoutVehicleDataTheRulesWaitAndRecordsCarryTheFixOnly) {
  set_auto(true);
  ASSERT_TRUE(logger_->write([](LoggerState& state) { return state.start_session_inner("m", {}, false); }));
  // The fix is put in the store once and both ticks read it, so only the first record may be
  // flagged as having a new one.
  gps_store_->replace({.lat = 47.2, .lon = 8.3, .timestamp_ms = kStartMs, .valid = true});
  tick_at(kStartMs + 100);
  tick_at(kStartMs + 200);
  EXPECT_EQ(kind(), Kind::Driving);  // no vehicle state: no rule applies
  const std::string bytes = vantrel::test::read_text(session_file_path(dir(), "20240501T080000"));
  ASSERT_EQ(bytes.size(), 2 * kRecordSize);
  const SessionRecord first = decode_record(reinterpret_cast<const std::uint8_t*>(bytes.data()));
  EXPECT_EQ(first.flags, kFlagNewFix);
  EXPECT_EQ(first.lat, 47.2);
  // With no vehicle snapshot the current holds the marker -999, which keeps a missing reading
  // apart from a real 0 A.
  EXPECT_EQ(first.pack_current_a, -999.0f);
  const SessionRecord second = decode_record(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kRecordSize);
  EXPECT_EQ(second.flags, 0);  // the same fix is not new
}

TEST_F(RecorderTest, AStartThatFailsIsRetriedEveryTick) {
  set_auto(true);
  vehicle(true, false);
  // Without its directory the session file cannot be created, so the starts at 0 and 100 ms fail.
  // The vehicle state stays the same throughout, which shows that the retry needs no new change to
  // set it off.
  fs::remove_all(dir());
  tick_at(kStartMs);
  tick_at(kStartMs + 100);
  EXPECT_EQ(kind(), Kind::None);
  fs::create_directories(dir());
  tick_at(kStartMs + 200);
  EXPECT_EQ(kind(), Kind::Driving);
  // The failed starts leave no samples behind; the one record is from the tick that succeeded.
  EXPECT_EQ(active()->sample_count, 1);
}

// Here the spawned task does the ticking on a worker thread, so the test cannot know how many
// ticks will run. It waits for at least three samples and then checks a relation that holds for
// any number.
TEST(RecorderTaskTest, RecordsOnTheRuntime) {
  test::LoggerFixture fixture;
  auto logger = fixture.create();
  ASSERT_TRUE(logger);
  ASSERT_TRUE((*logger)->write([](LoggerState& state) { return state.start_session_inner("m", {}, false); }));
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  TelemetryLogger::spawn_recorder(*logger, runtime.executor(), runtime.blocking_pool());
  auto samples = [&] {
    // Reads through state.active without a check, relying on the session started above still being
    // active.
    return (*logger)->read([](const LoggerState& state) { return state.active->meta.sample_count; });
  };
  EXPECT_TRUE(vantrel::test::eventually([&] { return samples() >= 3; }));
  // Stopped before the comparison, so that no further tick changes the count or the file between
  // the two readings.
  runtime.stop();
  (*logger)->read([&](const LoggerState& state) {
    // Each counted sample must be one whole record on disk: with 3 samples the file is 3 *
    // kRecordSize bytes long.
    EXPECT_EQ(fixture.file_size("20240501T080000"),
              static_cast<std::uint64_t>(state.active->meta.sample_count) * kRecordSize);
  });
}

}  // namespace
}  // namespace vantrel::telemetry
