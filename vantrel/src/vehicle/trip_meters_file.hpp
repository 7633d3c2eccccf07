#pragma once
// The trip meters as the in-car interface keeps them, and their file
// "trip_meters.json": four meters, a list of further counters and the time of
// the last sample, stored exactly as the interface sent them.
//
// The file is JSON indented by two spaces, keys in a fixed order. Reading is
// tolerant at the top level (a missing or null meter is an empty one) and strict
// inside a meter: a null name or number, a key given twice, a value of the wrong
// type or text after the object make the whole file unreadable. Unknown keys are
// ignored and not written back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/common/error.hpp"

namespace vantrel::vehicle {

inline constexpr const char* kTripMetersFile = "trip_meters.json";

// The names a meter goes by when it has none of its own.
inline constexpr const char* kCurrentTripName = "Current Trip";
inline constexpr const char* kSinceChargingName = "Since last charge";
inline constexpr const char* kTripAName = "Trip A";
inline constexpr const char* kTripBName = "Trip B";

struct MeterRec {
  std::string name;  // may be empty
  double distance_km = 0.0;
  double driving_hours = 0.0;
  double energy_used_kwh = 0.0;

  bool operator==(const MeterRec&) const = default;
};

struct TripMetersFile {
  MeterRec current_trip;
  MeterRec since_charging;
  MeterRec trip_a;
  MeterRec trip_b;
  std::vector<MeterRec> trip_counters;  // in the client's order
  std::string last_sample_utc;          // e.g. "2024-05-01T08:00:00.123Z", or empty

  bool operator==(const TripMetersFile&) const = default;
};

// What is given back when no stored file can be read: the default names, zeros,
// counters "Trip A" and "Trip B", and the last sample at `now_ms`.
TripMetersFile default_trip_meters_file(std::int64_t now_ms);

// The file's text read by the rules above; the error names the breach and its place.
common::Result<TripMetersFile> parse_trip_meters(std::string_view text);

// The file's text. A number that is not finite would be written as null and make
// the file unreadable, costing every stored meter: it is written as 0 with a
// warning instead. Fails only for names that are not valid UTF-8.
common::Result<std::string> serialize_trip_meters(const TripMetersFile& file);

// The meter with `default_name` when its own name is blank (white space only);
// a name that is not blank is kept untrimmed.
MeterRec meter_with_default_name(MeterRec meter, std::string_view default_name);

// The stored last-sample text as Unix ms: RFC 3339 with any offset, parts of a
// millisecond dropped; 0 when blank or not such a time.
std::int64_t last_sample_unix_ms(std::string_view stored);

// The last-sample text for a time a client sends: that instant as
// "YYYY-MM-DDTHH:MM:SS.mmmZ", or `now_ms` when the value is 0 or less. Years
// beyond 9999 have no such text: they give the empty text.
std::string last_sample_utc_for(std::int64_t unix_ms, std::int64_t now_ms);

}  // namespace vantrel::vehicle
