// The trip meters on disk: surviving a restart and a crash mid-save, broken files,
// failed saves and saves that overlap.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "fixtures/working_dir.hpp"
#include "test_files.hpp"
#include "vantrel/common/log.hpp"
#include "vehicle/trip_meters_store.hpp"

namespace vantrel::vehicle {
namespace {

namespace fs = std::filesystem;
namespace lg = common::log;

// Runs the trip-meter store against real files and checks that a load finds one whole record or
// falls back to the defaults. Each test has its own scratch directory, and VANTREL_STATE_DIR
// points the store into it. A save creates the directory, writes a temporary file beside the
// target and renames it over the target. The tests disturb that path with planted directories, a
// half-written temporary file, a killed process and overlapping threads, then load again to see
// what is left.
constexpr std::int64_t kNow = 1'714'550'400'123;

// The distance tells one version from another, and the number of counters sets how long the text
// is, so tests can replace a long file with a short one.
TripMetersFile meters(double distance_km, std::size_t counters = 2) {
  TripMetersFile file;
  file.current_trip = {"Current Trip", distance_km, 0.5, 1.25};
  file.trip_a = {"Trip A", distance_km * 2, 1, 2};
  for (std::size_t i = 0; i < counters; ++i) file.trip_counters.push_back({"C" + std::to_string(i), 1, 2, 3});
  file.last_sample_utc = "2024-05-01T08:00:00.123Z";
  return file;
}

class TripMetersStoreTest : public ::testing::Test {
protected:
  // The last argument overwrites a value the variable already has. The directory itself is not
  // created here, so the first save has to do it.
  void SetUp() override { ::setenv("VANTREL_STATE_DIR", dir().c_str(), 1); }
  void TearDown() override { ::unsetenv("VANTREL_STATE_DIR"); }
  fs::path dir() const { return scratch_.path() / "state"; }
  fs::path file() const { return dir() / "trip_meters.json"; }
  fs::path tmp() const { return dir() / "trip_meters.json.tmp"; }

  // Built before SetUp and destroyed after TearDown, so dir() is valid in both.
  fixtures::ScratchDir scratch_;
};

TEST_F(TripMetersStoreTest, NoFileGivesTheDefaultsQuietly) {
  // Captures from the lowest level up, since a missing file is the normal first start and must not
  // log even a trace line.
  lg::ScopedCapture capture("trace");
  const LoadedTripMeters loaded = load_from_disk(TripMetersStore::path(), kNow);
  EXPECT_FALSE(loaded.has_stored_state);
  EXPECT_EQ(loaded.file, default_trip_meters_file(kNow));
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(fs::exists(dir())) << "reading creates nothing";
}

TEST_F(TripMetersStoreTest, SavedMetersSurviveARestart) {
  EXPECT_EQ(TripMetersStore::path(), file());
  {
    // The inner block ends this store before the next one is made, so what is loaded later can
    // only come from disk.
    TripMetersStore store;
    ASSERT_TRUE(store.save(meters(1)));
    // The second text is shorter than the first. If it were written over the old bytes without
    // cutting them off, the rest would make the file unreadable.
    ASSERT_TRUE(store.save(meters(2, 0)));
  }
  TripMetersStore restarted;
  const LoadedTripMeters loaded = restarted.load();
  EXPECT_TRUE(loaded.has_stored_state);
  EXPECT_EQ(loaded.file, meters(2, 0));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(TripMetersStoreTest, UnreadableFilesGiveTheDefaultsWithAWarningAndStay) {
  const struct {
    const char* name;
    std::string bytes;
    // Only the start of the message, naming the step that failed. Bytes that are not UTF-8 fail
    // while the file is read as text, before any parsing.
    const char* warning;
  } cases[] = {
      {"null number", R"({"tripA": {"distanceKm": null}})", "trip_meters: parse "},
      {"known key twice", R"({"tripA": {}, "tripA": {}})", "trip_meters: parse "},
      {"text after the object", R"({"tripA": {}} {)", "trip_meters: parse "},
      {"not UTF-8", "{\"tripA\": {\"name\": \"\xff\"}}", "trip_meters: read "},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of one warning per load exact.
    lg::ScopedCapture capture("warn");
    scratch_.write("state/trip_meters.json", c.bytes);
    const LoadedTripMeters loaded = TripMetersStore().load();
    EXPECT_FALSE(loaded.has_stored_state) << c.name;
    // Tells the defaults from a half-read file: in the case with the doubled key, the tripA read
    // so far would have an empty name.
    EXPECT_EQ(loaded.file.trip_a.name, "Trip A") << c.name;
    const auto warnings = capture.messages(lg::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with(std::string(c.warning) + file().string() + ": ")) << warnings[0];
    EXPECT_EQ(test::read_text(file()), c.bytes) << c.name << ": the file stays until the next save";
  }
  // A null meter is no error: it reads as an empty one, shown with its default name.
  scratch_.write("state/trip_meters.json", R"({"currentTrip": null})");
  const LoadedTripMeters loaded = TripMetersStore().load();
  EXPECT_TRUE(loaded.has_stored_state);
  EXPECT_EQ(meter_with_default_name(loaded.file.current_trip, "Current Trip"), (MeterRec{"Current Trip", 0, 0, 0}));
}

TEST_F(TripMetersStoreTest, ACrashBeforeTheRenameLeavesTheOldFileWhole) {
  TripMetersStore store;
  ASSERT_TRUE(store.save(meters(1)));
  // What a crash after writing the temporary file and before the rename leaves.
  const std::string full = test::read_text(file());
  scratch_.write("state/trip_meters.json.tmp", full.substr(0, full.size() / 2));
  EXPECT_EQ(store.load().file, meters(1));
  // The leftover temporary file must be overwritten, not taken as a reason to fail.
  ASSERT_TRUE(store.save(meters(2)));
  EXPECT_EQ(store.load().file, meters(2));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(TripMetersStoreTest, AProcessKilledWhileSavingLeavesOneWholeFile) {
  // One version has 50 counters and the other none, so a mixture of the two would equal neither.
  const TripMetersFile versions[] = {meters(1, 50), meters(2, 0)};
  // Saved before the first fork, so a whole file exists even if the child is killed before its
  // first rename.
  ASSERT_TRUE(save_to_disk(file(), versions[0]));
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot return into the test framework and run the
      // remaining tests a second time.
      for (std::size_t i = 0;; ++i) (void)save_to_disk(file(), versions[i % 2]);
    }
    // Waits of 5, 12, 19, 26, 33 and 40 ms let the kill land at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(child, SIGKILL);
    // Waiting for the child's end makes sure that it has stopped writing before the file is
    // loaded.
    int status = 0;
    ::waitpid(child, &status, 0);
    const LoadedTripMeters loaded = load_from_disk(file(), kNow);
    ASSERT_TRUE(loaded.has_stored_state) << "round " << round;
    EXPECT_TRUE(loaded.file == versions[0] || loaded.file == versions[1]) << "round " << round;
  }
}

TEST_F(TripMetersStoreTest, FailedSavesNameTheStepAndKeepTheOldFile) {
  TripMetersStore store;
  ASSERT_TRUE(store.save(meters(1)));
  // A directory where the temporary file goes.
  fs::create_directories(tmp() / "x");
  auto saved = store.save(meters(2));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "write " + tmp().string());
  EXPECT_EQ(store.load().file, meters(1));
  fs::remove_all(tmp());

  // A directory where the file goes.
  fs::remove(file());
  // A file cannot be renamed over a directory, so the write succeeds and the rename fails. The
  // temporary file must then be removed again.
  fs::create_directories(file() / "x");
  saved = store.save(meters(2));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "rename " + tmp().string() + " -> " + file().string());
  EXPECT_FALSE(fs::exists(tmp()));

  // A state directory beneath a regular file.
  const fs::path blocked = scratch_.write("plain", "x") / "state";
  ::setenv("VANTREL_STATE_DIR", blocked.c_str(), 1);
  // The store was made before the variable changed, yet the error names the new directory: the
  // path is looked up at each save.
  saved = store.save(meters(2));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "create_dir_all " + blocked.string());
}

TEST_F(TripMetersStoreTest, AnEmptyStateDirectoryIsTheWorkingDirectory) {
  fs::create_directories(dir());
  fixtures::WorkingDir cwd(dir());
  ::setenv("VANTREL_STATE_DIR", "", 1);
  // This path has no parent part, so the save must cope with an empty directory name.
  EXPECT_EQ(TripMetersStore::path(), fs::path("trip_meters.json"));
  TripMetersStore store;
  ASSERT_TRUE(store.save(meters(3)));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(store.load().file, meters(3));
}

TEST_F(TripMetersStoreTest, OverlappingSavesAreOneAtATime) {
  TripMetersStore store;
  std::vector<std::jthread> savers;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    savers.emplace_back([&, t] {
      // Each thread counts in its own element, so the vector needs no lock. All saves go through
      // the same temporary path; without taking turns, one thread's rename could take away the
      // file another is still writing.
      for (int i = 0; i < 15; ++i) failures[t] += store.save(meters(t, 40)) ? 0 : 1;
    });
  }
  // Destroying a jthread joins it, so all counts are final before they are read.
  savers.clear();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
  const LoadedTripMeters loaded = store.load();
  ASSERT_TRUE(loaded.has_stored_state);
  // Which thread saves last is open, so only the counter count, equal in all versions, is checked.
  EXPECT_EQ(loaded.file.trip_counters.size(), 40u);
  EXPECT_FALSE(fs::exists(tmp()));
}

}  // namespace
}  // namespace vantrel::vehicle
