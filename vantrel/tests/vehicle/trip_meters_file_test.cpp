// The trip-meter file's text: what is written, what reads back, what makes a file
// unreadable, and the last-sample time in both directions.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/common/log.hpp"
#include "vehicle/trip_meters_file.hpp"

namespace vantrel::vehicle {
namespace {

namespace lg = common::log;

// Pins the text form of the trip-meter record in both directions. The writing tests start from one
// sample record, built anew at each call, change the field they are about, serialize it and parse
// the text again. The reading tests feed hand-written JSON straight to the parser and look at the
// record or the refusal. The sample holds an empty name and a name with outer spaces, so trimming
// or filling in names on the way would break the round trip. Time conversions get the present time
// as an argument, so no result depends on the clock.
TripMetersFile sample() {
  return {.current_trip = {"Current Trip", 12.5, 0.25, 2.0},
          .since_charging = {"", 0, 0, 0},
          .trip_a = {" A ", 100, 1.5, 17.25},
          .trip_b = {"Trip B", 3, 0.1, 0.5},
          .trip_counters = {{"Trip A", 1, 2, 3}},
          .last_sample_utc = "2024-05-01T08:00:00.123Z"};
}

TEST(TripMetersFile, WritesKeysInOrderIndentedByTwo) {
  TripMetersFile file = sample();
  file.trip_counters.clear();
  // The letter outside ASCII must come out as plain UTF-8, while the quotes must be escaped.
  file.since_charging.name = "Ünterwegs \"x\"";
  const auto text = serialize_trip_meters(file);
  ASSERT_TRUE(text);
  // Comparing the whole text also fixes what a parser would not notice: whole numbers keep a ".0",
  // an empty list is "[]" on one line, and no newline follows the last brace.
  EXPECT_EQ(*text, R"({
  "currentTrip": {
    "name": "Current Trip",
    "distanceKm": 12.5,
    "drivingHours": 0.25,
    "energyUsedKwh": 2.0
  },
  "sinceCharging": {
    "name": "Ünterwegs \"x\"",
    "distanceKm": 0.0,
    "drivingHours": 0.0,
    "energyUsedKwh": 0.0
  },
  "tripA": {
    "name": " A ",
    "distanceKm": 100.0,
    "drivingHours": 1.5,
    "energyUsedKwh": 17.25
  },
  "tripB": {
    "name": "Trip B",
    "distanceKm": 3.0,
    "drivingHours": 0.1,
    "energyUsedKwh": 0.5
  },
  "tripCounters": [],
  "lastSampleUtc": "2024-05-01T08:00:00.123Z"
})");
  EXPECT_EQ(parse_trip_meters(*text), file);
  // The first round trip had its counters cleared, so this one covers a list with an entry.
  const auto full = serialize_trip_meters(sample());
  ASSERT_TRUE(full);
  EXPECT_EQ(parse_trip_meters(*full), sample());
}

TEST(TripMetersFile, NumbersThatAreNotFiniteAreWrittenAsZero) {
  // The capture has to be in place before the write, because the warnings are logged while
  // serializing.
  lg::ScopedCapture capture("warn");
  TripMetersFile file = sample();
  file.trip_a.distance_km = std::numeric_limits<double>::quiet_NaN();
  // A bad number inside the list shows that the warning names the entry by its index.
  file.trip_counters[0].energy_used_kwh = -std::numeric_limits<double>::infinity();
  const auto text = serialize_trip_meters(file);
  ASSERT_TRUE(text);
  const auto read = parse_trip_meters(*text);
  ASSERT_TRUE(read) << "a written file always reads back";
  EXPECT_EQ(read->trip_a.distance_km, 0.0);
  EXPECT_EQ(read->trip_a.energy_used_kwh, 17.25);
  EXPECT_EQ(read->trip_counters[0].energy_used_kwh, 0.0);
  // The full list is compared, so there is one warning for each replaced number, in the order of
  // the keys in the file, and reading the text back adds none.
  EXPECT_EQ(capture.messages(lg::Level::Warn),
            (std::vector<std::string>{"trip_meters: tripA.distanceKm is not a finite number (nan); saved as 0",
                                      "trip_meters: tripCounters[0].energyUsedKwh is not a finite number (-inf); saved as 0"}));
}

TEST(TripMetersFile, NamesThatAreNotUtf8CannotBeWritten) {
  TripMetersFile file = sample();
  // The byte 0xff occurs in no UTF-8 text. Unlike a number that is not finite, it is not replaced:
  // the whole write fails.
  file.trip_b.name = "Trip \xff";
  EXPECT_FALSE(serialize_trip_meters(file));
}


struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
  // Runs only on a successful read, so the unreadable cases leave it at this default, which
  // accepts every record.
  std::function<bool(const TripMetersFile&)> check = [](const TripMetersFile&) { return true; };
};

TEST(TripMetersFile, ReadsTolerantlyOutsideMetersAndStrictlyInside) {
  const std::string meter = R"({"name": "T", "distanceKm": 1.5, "drivingHours": 2, "energyUsedKwh": 3})";
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", true,
       [](const TripMetersFile& f) { return f == TripMetersFile{}; }},
      {"nulls at the top level",
       R"({"currentTrip": null, "sinceCharging": null, "tripA": null, "tripB": null, "tripCounters": null, "lastSampleUtc": null})",
       true, [](const TripMetersFile& f) { return f == TripMetersFile{}; }},
      {"missing keys in a meter", R"({"tripA": {"distanceKm": 4}})", true,
       [](const TripMetersFile& f) { return f.trip_a == MeterRec{"", 4, 0, 0}; }},
      {"integers for numbers, unknown keys at both levels",
       R"({"x": {"currentTrip": null}, "tripB": {"drivingHours": 7, "color": [1, {"a": null}]}, "tripCounters": [)" + meter + "]}",
       true,
       [](const TripMetersFile& f) {
         // Unknown values are skipped whole, nested ones included, and the known keys beside them
         // still count. Keys left out of tripB stay at "" and 0.
         return f.trip_b == MeterRec{"", 0, 7, 0} && f.trip_counters == std::vector{MeterRec{"T", 1.5, 2, 3}};
       }},
      {"white space after the object", "{}\n\t ", true},
      {"null number in a meter", R"({"tripA": {"distanceKm": null}})", false},
      {"null name in a counter", R"({"tripCounters": [{"name": null}]})", false},
      {"null counter", R"({"tripCounters": [null]})", false},
      {"meter twice", R"({"tripA": {}, "tripA": {}})", false},
      {"key twice in a meter", R"({"tripA": {"name": "a", "name": "b"}})", false},
      {"text after the object", "{} x", false},
      {"a second object", "{}{}", false},
      {"meter as a number", R"({"currentTrip": 5})", false},
      {"meter as a list", R"({"currentTrip": []})", false},
      {"counters as an object", R"({"tripCounters": {}})", false},
      {"number as text", R"({"tripA": {"distanceKm": "1"}})", false},
      {"name as a number", R"({"tripA": {"name": 1}})", false},
      {"time as a number", R"({"lastSampleUtc": 1714550400})", false},
      {"list at the top", "[]", false},
      {"empty text", "", false},
  };
  for (const ReadCase& c : cases) {
    const auto read = parse_trip_meters(c.text);
    // An error exists only when the read failed, so the message asks for it only then.
    EXPECT_EQ(read.has_value(), c.readable) << c.name << (read ? "" : ": " + read.error().message());
    if (read) {
      EXPECT_TRUE(c.check(*read)) << c.name;
    }
  }
}

TEST(TripMetersFile, BlankNamesGiveWayToTheDefault) {
  const struct {
    const char* stored;
    const char* shown;
  } cases[] = {{"", "Trip A"}, {"   ", "Trip A"}, {"\u00a0\t", "Trip A"}, {" x ", " x "}, {"Work", "Work"}};
  for (const auto& c : cases) {
    // Blankness decides, not trimming: a no-break space with a tab counts as blank, but " x "
    // keeps its spaces. The numbers pass through unchanged.
    EXPECT_EQ(meter_with_default_name(MeterRec{c.stored, 1, 2, 3}, "Trip A"), (MeterRec{c.shown, 1, 2, 3})) << c.stored;
  }
}

TEST(TripMetersFile, LastSampleTextToUnixMs) {
  const struct {
    const char* text;
    std::int64_t ms;
  } cases[] = {
      {"2024-05-01T08:00:00.123Z", 1'714'550'400'123},
      {"2024-05-01T10:00:00+02:00", 1'714'550'400'000},
      {"2024-05-01T08:00:00.123456789Z", 1'714'550'400'123},
      {" 2024-05-01T08:00:00Z\n", 1'714'550'400'000},
      {"1969-12-31T23:59:59.500Z", -500},
      {"2024-02-30T08:00:00Z", 0},
      {"2024-05-01 08:00:00", 0},
      {"garbage", 0},
      {"", 0},
      {"   ", 0},
  };
  // 10:00 at +02:00 is 08:00 UTC, hence the same milliseconds as the plain UTC text. Digits past
  // the third decimal are dropped, and half a second before 1970 gives -500. Text that is no valid
  // time gives 0: February 30 does not roll over into March, and a time without "T" and zone is
  // not guessed at.
  for (const auto& c : cases) EXPECT_EQ(last_sample_unix_ms(c.text), c.ms) << '"' << c.text << '"';
}

TEST(TripMetersFile, LastSampleTextForASetTime) {
  constexpr std::int64_t now = 1'700'000'000'007;
  EXPECT_EQ(last_sample_utc_for(1'714'550'400'123, now), "2024-05-01T08:00:00.123Z");
  // The smallest time that counts as set; 0 and negative values below fall back to the present
  // time.
  EXPECT_EQ(last_sample_utc_for(1, now), "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(last_sample_utc_for(0, now), "2023-11-14T22:13:20.007Z");
  EXPECT_EQ(last_sample_utc_for(-5, now), "2023-11-14T22:13:20.007Z");
  // The last millisecond that a four-digit year can express. One more gives empty text, not the
  // present time, so too large a value is told apart from one that was not set.
  EXPECT_EQ(last_sample_utc_for(253'402'300'799'999, now), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(last_sample_utc_for(253'402'300'800'000, now), "");
  EXPECT_EQ(last_sample_utc_for(std::numeric_limits<std::int64_t>::max(), now), "");
}

TEST(TripMetersFile, Defaults) {
  const TripMetersFile file = default_trip_meters_file(1'714'550'400'123);
  EXPECT_EQ(file.current_trip, (MeterRec{"Current Trip", 0, 0, 0}));
  EXPECT_EQ(file.since_charging, (MeterRec{"Since last charge", 0, 0, 0}));
  EXPECT_EQ(file.trip_a, (MeterRec{"Trip A", 0, 0, 0}));
  EXPECT_EQ(file.trip_b, (MeterRec{"Trip B", 0, 0, 0}));
  // The counter list does not start empty: it holds two zeroed entries with the same names as the
  // fixed trips A and B.
  EXPECT_EQ(file.trip_counters, (std::vector{MeterRec{"Trip A"}, MeterRec{"Trip B"}}));
  EXPECT_EQ(file.last_sample_utc, "2024-05-01T08:00:00.123Z");
}

}  // namespace
}  // namespace vantrel::vehicle
