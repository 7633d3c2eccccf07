// The persisted navigation state: what a file restores, what is written and in
// which order, the state directory, and writes that race each other.

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "fixtures/working_dir.hpp"
#include "largest_navigation_state.hpp"
#include "navigation/nav_persistence.hpp"
#include "runtime/state_dir.hpp"
#include "test_files.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
namespace lg = common::log;

::routing::RouteWaypoint wp(std::string label, double lat, double lon) {
  ::routing::RouteWaypoint w;
  w.set_label(std::move(label));
  w.set_latitude(lat);
  w.set_longitude(lon);
  return w;
}

// A complete plan: both ends, one stop between them and a profile, with ev_mode on. Tests that
// need a gap or a bad value take this one and change a single part, so whatever differs in the
// result comes from that part.
SessionRoutePlan plan(std::string profile = "car-fast") {
  SessionRoutePlan p;
  p.start = wp("Home", 47.5, 8.0);
  p.end = wp("Work", 47.25, 8.5);
  p.waypoints = {wp("Via", 47.4, 8.25)};
  p.profile = std::move(profile);
  p.ev_mode = true;
  return p;
}

// Coordinates are compared exactly, without a tolerance. A number that lost its last digit on the
// way through the file therefore counts as different, and a NaN never matches, not even itself.
bool same(const ::routing::RouteWaypoint& a, const ::routing::RouteWaypoint& b) {
  return a.label() == b.label() && a.latitude() == b.latitude() && a.longitude() == b.longitude();
}

// Sizes and the presence of both ends are compared first. That makes the later dereferences of
// b.start and b.end valid whenever a has them, and keeps the index into b.waypoints in range.
bool same(const SessionRoutePlan& a, const SessionRoutePlan& b) {
  if (a.profile != b.profile || a.ev_mode != b.ev_mode || a.waypoints.size() != b.waypoints.size()) return false;
  if (a.start.has_value() != b.start.has_value() || a.end.has_value() != b.end.has_value()) return false;
  if (a.start && !same(*a.start, *b.start)) return false;
  if (a.end && !same(*a.end, *b.end)) return false;
  for (std::size_t i = 0; i < a.waypoints.size(); ++i) {
    if (!same(a.waypoints[i], b.waypoints[i])) return false;
  }
  return true;
}

// Each test gets its own state directory through the variable.
class NavPersistenceTest : public ::testing::Test {
protected:
  // The variable is set before each test body, so the load and persist calls in it work inside the
  // scratch directory. The directory itself is not created here: a test that neither writes a file
  // nor persists starts without one.
  void SetUp() override { ::setenv("VANTREL_STATE_DIR", dir().c_str(), 1); }
  void TearDown() override { ::unsetenv("VANTREL_STATE_DIR"); }
  fs::path dir() const { return scratch_.path() / "state"; }
  fs::path file() const { return dir() / "navigation_session.json"; }
  // The path is relative to the scratch directory and has to name the same file as file(). If one
  // of them changes alone, the loader looks at a place where nothing was written.
  void write_file(const std::string& text) const { scratch_.write("state/navigation_session.json", text); }

  fixtures::ScratchDir scratch_;
};

// The rejection test below cuts pieces out of this text by searching for exact substrings, spaces
// included. After a change in spacing or values here, find() returns npos and replace() throws
// std::out_of_range.
const char* const kEntry =
    R"({"session_id": "s1", "start_lat": 47.5, "start_lon": 8, "start_label": "A",)"
    R"( "end_lat": 46.0, "end_lon": 7.5, "end_label": "B",)"
    R"( "waypoints": [{"latitude": 47.0, "longitude": 8.0, "label": "V"}], "profile": "car-fast", "ev_mode": false})";

TEST_F(NavPersistenceTest, RestoresWhatTheFileHolds) {
  lg::ScopedCapture capture("info");
  // Besides the known members, the text has a longitude written as the integer 8, an unknown
  // member with nested values, and a space and newline after the closing brace. None of these may
  // prevent the restore.
  write_file(std::string(R"({"route_plans": [)") + kEntry + R"(], "destination_name": "Home",)" +
             R"( "destination_lat": 47.5, "destination_lon": 8.0, "unknown": [1, {"x": null}]} )" + "\n");
  const NavigationState state = load_navigation_state();
  ASSERT_EQ(state.route_plans.size(), 1u);
  const SessionRoutePlan& p = state.route_plans.at("s1");
  EXPECT_TRUE(same(*p.start, wp("A", 47.5, 8)));
  EXPECT_TRUE(same(*p.end, wp("B", 46.0, 7.5)));
  ASSERT_EQ(p.waypoints.size(), 1u);
  EXPECT_TRUE(same(p.waypoints[0], wp("V", 47.0, 8.0)));
  EXPECT_EQ(p.profile, "car-fast");
  EXPECT_FALSE(p.ev_mode);
  ASSERT_TRUE(state.destination.coordinates);
  EXPECT_EQ(*state.destination.coordinates, (std::pair{47.5, 8.0}));
  EXPECT_EQ(state.destination.name, "Home");
  const auto events = capture.events();
  // Capturing from info upwards and expecting exactly one event also shows that the unknown member
  // causes no warning.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vantrel::nav_persistence");
  EXPECT_EQ(events[0].message, "Restored navigation persistence: 1 route plan(s), destination=true");
}

TEST_F(NavPersistenceTest, FilesThatRestoreLittleOrNothing) {
  // This entry has the same id as kEntry but no waypoints member, so it serves two cases: a plan
  // whose waypoints may be absent, and a later duplicate that can be told apart from the first.
  const std::string entry_without_waypoints =
      R"({"session_id": "s1", "start_lat": 1, "start_lon": 2, "start_label": "", "end_lat": 3, "end_lon": 4,)"
      R"( "end_label": "", "profile": "p", "ev_mode": true})";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::size_t plans;
    bool coordinates;
    std::string dest_name;
    std::string info;  // the INFO line, or empty for none
  } cases[] = {
      {"no file", std::nullopt, 0, false, "", ""},
      {"empty object", "{}", 0, false, "", ""},
      {"latitude only", R"({"destination_name":"X","destination_lat":47.0,"destination_lon":null})", 0, false, "X", ""},
      {"no waypoints", R"({"route_plans":[)" + entry_without_waypoints + "]}", 1, false, "",
       "Restored navigation persistence: 1 route plan(s), destination=false"},
      {"later duplicate wins",
       std::string(R"({"route_plans":[)") + kEntry + "," + entry_without_waypoints + "]}", 1, false, "",
       "Restored navigation persistence: 1 route plan(s), destination=false"},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the file of the previous case has to go first. Otherwise "no
    // file" would depend on its position in the table.
    fs::remove_all(dir());
    if (c.text) write_file(*c.text);
    lg::ScopedCapture capture("info");
    const NavigationState state = load_navigation_state();
    EXPECT_EQ(state.route_plans.size(), c.plans) << c.name;
    // A latitude with a null longitude gives no coordinates at all, while the name is still
    // restored. With neither a plan nor coordinates, the INFO line stays away too.
    EXPECT_EQ(state.destination.coordinates.has_value(), c.coordinates) << c.name;
    EXPECT_EQ(state.destination.name, c.dest_name) << c.name;
    const auto infos = capture.messages(lg::Level::Info);
    EXPECT_EQ(infos.empty() ? std::string() : infos[0], c.info) << c.name;
    EXPECT_TRUE(capture.messages(lg::Level::Warn).empty()) << c.name;
    // In the duplicate case kEntry comes first and has the waypoint "V". An empty list here means
    // the later entry replaced it whole, rather than being merged into it.
    if (c.plans == 1) {
      EXPECT_TRUE(state.route_plans.at("s1").waypoints.empty()) << c.name;
    }
  }
}

TEST_F(NavPersistenceTest, AFileThatIsNotOfTheRightShapeIsRejectedWholeAndKept) {
  const std::string valid = std::string(R"({"route_plans":[)") + kEntry + R"(],"destination_name":"H"})";
  std::string missing_end_label = valid;
  // The count is the length of the text searched for, 18 characters with the leading space and the
  // comma. What remains is still well-formed JSON, so the rejection is about the absent member and
  // not about syntax.
  missing_end_label.replace(missing_end_label.find(R"( "end_label": "B",)"), 18, "");
  std::string twice = valid;
  // Both copies hold the same value, so the file is refused for the repetition itself and not for
  // a contradiction.
  twice.replace(twice.find(R"("ev_mode": false)"), 16, R"("ev_mode": true, "ev_mode": true)");
  std::string wrong_type = valid;
  wrong_type.replace(wrong_type.find(R"("ev_mode": false)"), 16, R"("ev_mode": 1)");
  std::string null_lat = valid;
  // A null is refused for a plan's coordinate, although the test above accepts one for
  // destination_lon.
  null_lat.replace(null_lat.find(R"("start_lat": 47.5)"), 17, R"("start_lat": null)");
  struct Case {
    const char* name;
    std::string text;
    bool warned;
  } cases[] = {
      {"missing end_label", missing_end_label, true},
      {"member given twice", twice, true},
      {"wrong type", wrong_type, true},
      {"null required coordinate", null_lat, true},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, true},
      {"trailing junk", valid + " x", true},
      {"truncated", valid.substr(0, valid.size() / 2), true},
      {"invalid UTF-8", "{\"destination_name\":\"\xff\"}", false},  // unreadable: silent
  };
  for (const auto& c : cases) {
    write_file(c.text);
    lg::ScopedCapture capture("info");
    const NavigationState state = load_navigation_state();
    // One bad entry costs the whole file: the destination name "H" stands outside the damaged plan
    // in most cases, and yet it is not restored either.
    EXPECT_TRUE(state.route_plans.empty()) << c.name;
    EXPECT_FALSE(state.destination.coordinates) << c.name;
    EXPECT_EQ(state.destination.name, "") << c.name;
    const auto warns = capture.messages(lg::Level::Warn);
    if (c.warned) {
      ASSERT_EQ(warns.size(), 1u) << c.name;
      // The warning must name the file. The reason after the colon is left open, so the parser's
      // wording can change without breaking the test.
      EXPECT_TRUE(warns[0].starts_with("Failed to parse navigation persistence " + file().string() + ": ")) << warns[0];
    } else {
      EXPECT_TRUE(warns.empty()) << c.name;
    }
    EXPECT_TRUE(capture.messages(lg::Level::Info).empty()) << c.name;
    EXPECT_EQ(test::read_text(file()), c.text) << c.name;  // left as it was for the next change to replace
  }
}

TEST_F(NavPersistenceTest, WritesSortedPrettyJsonWithoutTrailingNewline) {
  // The ids go in unsorted and mix upper and lower case. The order expected in the file is by
  // bytes: "B" (0x42) comes before "a" (0x61), and "ab" falls between "a" and "b".
  SessionRoutePlans plans;
  plans["b"] = plan();
  plans["a"] = plan();
  plans["B"] = plan();
  plans["ab"] = plan();
  SessionRoutePlan open_ended = plan();
  // A plan without an end is left out of the file, but the write as a whole still succeeds and the
  // other four plans are stored.
  open_ended.end.reset();
  plans["no end"] = open_ended;
  ASSERT_TRUE(persist_navigation_state(plans, {std::pair{47.5, 8.0}, "Home"}));

  const std::string text = test::read_text(file());
  EXPECT_EQ(text.back(), '}');
  std::vector<std::size_t> positions;
  for (const char* id : {R"("session_id": "B")", R"("session_id": "a")", R"("session_id": "ab")",
                         R"("session_id": "b")"}) {
    positions.push_back(text.find(id));
    // A missing id would put npos, the largest value, into the list, and in last place that would
    // still look sorted. This check catches it.
    EXPECT_NE(positions.back(), std::string::npos) << id;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
  EXPECT_EQ(text.find("no end"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / "navigation_session.json.tmp"));

  // The whole text is compared here, which fixes the member order, the two-space indent, the empty
  // list on one line and 8.0 keeping its fraction.
  EXPECT_EQ(navigation_state_json({}, {std::pair{47.5, 8.0}, "Home"}),
            "{\n"
            "  \"route_plans\": [],\n"
            "  \"destination_name\": \"Home\",\n"
            "  \"destination_lat\": 47.5,\n"
            "  \"destination_lon\": 8.0\n"
            "}");
  const std::string entry = navigation_state_json({{"s", plan()}}, {});
  EXPECT_NE(entry.find("{\n      \"session_id\": \"s\",\n      \"start_lat\": 47.5,\n      \"start_lon\": 8.0,\n"
                       "      \"start_label\": \"Home\",\n      \"end_lat\": 47.25,\n      \"end_lon\": 8.5,\n"
                       "      \"end_label\": \"Work\",\n      \"waypoints\": [\n        {\n"
                       "          \"latitude\": 47.4,\n          \"longitude\": 8.25,\n          \"label\": \"Via\"\n"
                       "        }\n      ],\n      \"profile\": \"car-fast\",\n      \"ev_mode\": true\n    }"),
            std::string::npos)
      << entry;
  // Without a destination both coordinates are still written, as null, instead of being left out.
  EXPECT_NE(entry.find("\"destination_lat\": null,\n  \"destination_lon\": null\n}"), std::string::npos) << entry;
}

TEST_F(NavPersistenceTest, RoundTripsThroughTheFile) {
  SessionRoutePlans plans;
  SessionRoutePlan p = plan("ev-efficient");
  // The quote, the newline and the backslash need escaping in JSON, and the other letters take
  // several bytes in UTF-8.
  p.start = wp("Ünïcødé \"q\"\n\\", -33.8688, 151.2093);
  // 0.1 + 0.2 is 0.30000000000000004 as a double and needs 17 significant digits to come back
  // exactly; -1e-7 tests a small negative number. The empty label must survive as well.
  p.waypoints.push_back(wp("", 0.1 + 0.2, -1e-7));
  plans["Ω session"] = p;
  plans["x"] = plan();
  ASSERT_TRUE(persist_navigation_state(plans, {std::pair{-0.5, 179.999999999}, "Zürich \t HB"}));

  const NavigationState restored = load_navigation_state();
  ASSERT_EQ(restored.route_plans.size(), 2u);
  EXPECT_TRUE(same(restored.route_plans.at("Ω session"), p));
  EXPECT_TRUE(same(restored.route_plans.at("x"), plan()));
  EXPECT_EQ(restored.destination.coordinates, (std::pair{-0.5, 179.999999999}));
  EXPECT_EQ(restored.destination.name, "Zürich \t HB");
}

// Past the bound the plan stored least recently goes; plans read from the file
// count as stored before any other, in the order of their ids.
TEST(RoutePlansPartTest, KeepsThePlansStoredMostRecently) {
  RoutePlansPart part;
  // Putting plans straight into the map bypasses store(), which is how a restored plan looks:
  // present, but with no place in the order of storing.
  part.plans["restored b"] = plan();
  part.plans["restored a"] = plan();
  const std::vector<std::string> stored = {"1", "2", "3", "4", "5", "6", "7", "1", "8", "9"};
  // Storing "1" to "6" fills the eight places. "7" pushes out "restored a", the second "1" only
  // renews that plan, "8" pushes out "restored b" and "9" pushes out "2", by then the plan stored
  // longest ago.
  for (const auto& id : stored) part.store(id, plan());
  std::vector<std::string> kept;
  for (const auto& [id, p] : part.plans) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"1", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(kept.size(), kMaxStoredRoutePlans);
}

// Every change rewrites the state file whole: at its largest it stays small.
TEST(NavigationStateFileTest, TheLargestStateCallersCanStoreStaysSmall) {
  const NavigationState largest = test::largest_navigation_state();
  EXPECT_LT(navigation_state_json(largest.route_plans, largest.destination).size(), 12'000'000u);
}

TEST_F(NavPersistenceTest, NonFiniteCoordinatesNeverMakeTheFileUnreadable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  SessionRoutePlans plans;
  plans["good"] = plan();
  plans["bad start"] = plan();
  plans["bad start"].start = wp("s", nan, 8);
  plans["bad waypoint"] = plan();
  plans["bad waypoint"].waypoints.push_back(wp("w", 1, -inf));
  lg::ScopedCapture capture("warn");
  // JSON has no notation for NaN or infinity, so such numbers must not reach the text. The write
  // still succeeds and keeps what is usable.
  ASSERT_TRUE(persist_navigation_state(plans, {std::pair{inf, 8.0}, "Somewhere"}));
  EXPECT_EQ(capture.messages(lg::Level::Warn).size(), 2u);

  const NavigationState restored = load_navigation_state();
  EXPECT_EQ(restored.route_plans.size(), 1u);
  // One bad number is enough to drop a plan: "bad waypoint" has valid ends and a valid first stop,
  // and is not restored either.
  EXPECT_TRUE(restored.route_plans.contains("good"));
  // The longitude 8.0 is finite, but coordinates are kept only as a pair, so the infinite latitude
  // takes it along. The name is independent of them.
  EXPECT_FALSE(restored.destination.coordinates);
  EXPECT_EQ(restored.destination.name, "Somewhere");
}

TEST_F(NavPersistenceTest, TheStateDirectoryComesFromTheVariable) {
  // Both relative directories tested below resolve against the working directory, so it is moved
  // into the scratch directory to keep the files there.
  fixtures::WorkingDir cwd(scratch_.path());
  ::setenv("VANTREL_STATE_DIR", "", 1);
  // A variable that is set but empty is not treated as unset: it gives the empty path, meaning the
  // working directory, while an unset one gives "vantrel-state".
  EXPECT_EQ(state_dir(), fs::path());
  ASSERT_TRUE(persist_navigation_state({}, {}));
  EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "navigation_session.json"));

  ::unsetenv("VANTREL_STATE_DIR");
  EXPECT_EQ(state_dir(), fs::path("vantrel-state"));
  ASSERT_TRUE(persist_navigation_state({}, {}));
  EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "vantrel-state" / "navigation_session.json"));

  ::setenv("VANTREL_STATE_DIR", (scratch_.path() / "navigation_session.json" / "sub").c_str(), 1);
  // This step relies on the file written under the empty variable above: it is now a component of
  // the path, so no directory can be made below it.
  EXPECT_FALSE(persist_navigation_state({}, {}));  // a file where a directory belongs
}

TEST_F(NavPersistenceTest, AFailedWriteIsReportedAndKeepsThePreviousFile) {
  auto plans = std::make_shared<RoutePlansPart>();
  auto destination = std::make_shared<DestinationPart>();
  destination->value = {std::pair{1.0, 2.0}, "first"};
  {
    // Joining the pool waits for the write to finish. A joined pool runs no further work, so the
    // second write below gets a pool of its own.
    boost::asio::thread_pool pool(1);
    persist_runtime_navigation_async(pool, plans, destination);
    pool.join();
  }
  const std::string first = test::read_text(file());
  // A directory in place of the temporary file makes opening it for writing fail before the real
  // file is touched. create_directory makes one level only, so the first write must already have
  // created the state directory.
  fs::create_directory(dir() / "navigation_session.json.tmp");  // the temporary file cannot be created
  destination->value.name = "second";
  lg::ScopedCapture capture("warn");
  {
    boost::asio::thread_pool pool(1);
    persist_runtime_navigation_async(pool, plans, destination);
    pool.join();
  }
  const auto warns = capture.messages(lg::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Failed to persist navigation state: ")) << warns[0];
  EXPECT_EQ(test::read_text(file()), first);
  EXPECT_EQ(destination->value.name, "second");  // memory is not rolled back
}

TEST_F(NavPersistenceTest, RacingChangesEndWithTheNewestStateOnDisk) {
  auto plans = std::make_shared<RoutePlansPart>();
  auto destination = std::make_shared<DestinationPart>();
  boost::asio::thread_pool pool(4);
  std::vector<std::thread> writers;
  // Five threads with ten names each give 50 distinct plans. They go straight into the map and not
  // through store(), so the limit on stored plans does not remove any.
  for (int t = 0; t < 5; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        {
          // The two locks are taken one after the other and both are released before the write is
          // requested. A snapshot may thus hold a new plan with an older destination, but the
          // request that follows covers both.
          std::lock_guard lock(plans->mutex);
          plans->plans[name] = plan();
        }
        {
          std::lock_guard lock(destination->mutex);
          destination->value = {std::pair{t, i}, name};
        }
        persist_runtime_navigation_async(pool, plans, destination);
      }
    });
  }
  // The writers are joined first because they hand work to the pool. Once the pool is joined too,
  // nothing else touches the shared state, and the reads below need no lock.
  for (auto& w : writers) w.join();
  pool.join();

  const NavigationState on_disk = load_navigation_state();
  EXPECT_EQ(on_disk.route_plans.size(), 50u);
  // Which thread sets the destination last is not fixed, so the file is compared with memory and
  // not with a certain name.
  EXPECT_EQ(on_disk.destination.name, destination->value.name);
  EXPECT_EQ(on_disk.destination.coordinates, destination->value.coordinates);
}


// A slow disk: a burst of changes while a write runs merges into the one write
// that follows it; nothing queues up per change.
TEST_F(NavPersistenceTest, ABurstOfChangesKeepsOneWriteRunningAndOneWaiting) {
  std::mutex mutex;
  std::condition_variable changed;
  bool disk_free = false;
  int writes_started = 0;
  int writing = 0;
  int most_writing = 0;
  // This function stands in for the file write. It counts itself in, blocks until the test frees
  // the disk, and then does the real write with the snapshot it was given.
  auto plans = std::make_shared<RoutePlansPart>([&](const NavigationState& snapshot) {
    {
      std::unique_lock lock(mutex);
      ++writes_started;
      most_writing = std::max(most_writing, ++writing);
      changed.notify_all();
      // Waiting releases the mutex, so a second write running at the same time could enter and
      // raise most_writing to 2. Once disk_free is set it stays set, and the following write
      // passes straight through.
      changed.wait(lock, [&] { return disk_free; });
    }
    // The real write runs outside the lock; holding it would hide an overlap from the counter.
    auto written = persist_navigation_state(snapshot.route_plans, snapshot.destination);
    std::lock_guard lock(mutex);
    --writing;
    return written;
  });
  auto destination = std::make_shared<DestinationPart>();
  boost::asio::thread_pool pool(4);
  const auto change = [&](int i) {
    {
      std::lock_guard lock(destination->mutex);
      destination->value = {std::pair{47.0, 8.0 + i * 1e-4}, "d" + std::to_string(i)};
    }
    persist_runtime_navigation_async(pool, plans, destination);
  };

  change(0);
  {
    std::unique_lock lock(mutex);
    // Without this wait the burst could begin before the first write has its snapshot, and some or
    // all changes would go into that write, so the count of two would no longer be certain.
    changed.wait(lock, [&] { return writes_started == 1; });  // the first write is on the slow disk
  }
  for (int i = 1; i <= 1000; ++i) change(i);
  {
    std::lock_guard lock(mutex);
    // After 1000 further changes no second write has begun, although the pool has three idle
    // threads.
    EXPECT_EQ(writes_started, 1);
    disk_free = true;
  }
  changed.notify_all();
  plans->writer.wait_idle();

  EXPECT_EQ(writes_started, 2);  // the running one, then one with the newest state
  EXPECT_EQ(most_writing, 1);
  // The first change plus the 1000 of the burst: each request is counted, even when it is merged
  // into a waiting write.
  EXPECT_EQ(plans->writer.requests(), 1001u);
  EXPECT_EQ(load_navigation_state().destination.name, "d1000");
  EXPECT_FALSE(fs::exists(dir() / "navigation_session.json.tmp"));
  pool.join();
}

}  // namespace
}  // namespace vantrel
