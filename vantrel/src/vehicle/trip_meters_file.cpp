/*
 * Turns the trip meters into JSON text and back, and the last-sample time into Unix milliseconds
 * and back. Reading is driven by the field tables, which tie each key to a member; writing builds
 * the document by hand, in the order the keys are to appear. A new key therefore has to be added
 * in both places, or it is lost on the next save. Numbers are checked on the way out because the
 * reader refuses a null inside a meter.
 */
#include "vehicle/trip_meters_file.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "routing_store/document.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::vehicle {
namespace {

constexpr common::log::Logger log("vantrel::trip_meters_store");

using routing_store::document::field;
using routing_store::document::FieldSpec;
using routing_store::document::list_field;
using routing_store::document::Presence;
using routing_store::document::record_field;
using routing_store::document::RecordSchema;

// Inside a meter a missing key reads as "" or 0, a null one fails the file.
constexpr FieldSpec kMeterFields[] = {
    field<&MeterRec::name>("name", Presence::DefaultEmpty),
    field<&MeterRec::distance_km>("distanceKm", Presence::DefaultEmpty),
    field<&MeterRec::driving_hours>("drivingHours", Presence::DefaultEmpty),
    field<&MeterRec::energy_used_kwh>("energyUsedKwh", Presence::DefaultEmpty),
};
constexpr RecordSchema kMeterSchema{kMeterFields};

// At the top level a missing or null value reads as empty.
using F = TripMetersFile;
constexpr FieldSpec kFileFields[] = {
    record_field<&F::current_trip>("currentTrip", Presence::Optional, kMeterSchema),
    record_field<&F::since_charging>("sinceCharging", Presence::Optional, kMeterSchema),
    record_field<&F::trip_a>("tripA", Presence::Optional, kMeterSchema),
    record_field<&F::trip_b>("tripB", Presence::Optional, kMeterSchema),
    list_field<&F::trip_counters>("tripCounters", Presence::Optional, kMeterSchema),
    field<&F::last_sample_utc>("lastSampleUtc", Presence::Optional),
};
constexpr RecordSchema kFileSchema{kFileFields};

// The last millisecond of year 9999: later instants have no four-digit year.
constexpr std::int64_t kLastWritableMs = 253'402'300'799'999;

using json = nlohmann::ordered_json;

// Replaces NaN and both infinities only; negative values pass unchanged.
double finite_or_zero(double value, std::string_view meter, std::string_view key) {
  if (std::isfinite(value)) return value;
  log.warn("trip_meters: {}.{} is not a finite number ({}); saved as 0", meter, key, value);
  return 0.0;
}

// `where` is the meter's place in the document and serves the warnings alone, as in
// "tripCounters[2].distanceKm".
json meter_json(const MeterRec& meter, std::string_view where) {
  return json{
      {"name", meter.name},
      {"distanceKm", finite_or_zero(meter.distance_km, where, "distanceKm")},
      {"drivingHours", finite_or_zero(meter.driving_hours, where, "drivingHours")},
      {"energyUsedKwh", finite_or_zero(meter.energy_used_kwh, where, "energyUsedKwh")},
  };
}

// The millisecond clock makes `%T` print three fraction digits: 0 gives
// "1970-01-01T00:00:00.000Z". The caller keeps the year within four digits.
std::string utc_text(std::int64_t unix_ms) {
  return date::format("%FT%TZ", date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unix_ms)));
}

}  // namespace

TripMetersFile default_trip_meters_file(std::int64_t now_ms) {
  TripMetersFile file;
  file.current_trip.name = kCurrentTripName;
  file.since_charging.name = kSinceChargingName;
  file.trip_a.name = kTripAName;
  file.trip_b.name = kTripBName;
  file.trip_counters = {MeterRec{.name = kTripAName}, MeterRec{.name = kTripBName}};
  file.last_sample_utc = last_sample_utc_for(now_ms, now_ms);
  return file;
}

common::Result<TripMetersFile> parse_trip_meters(std::string_view text) {
  TripMetersFile file;
  // The parser fills the local record in place; on an error that record is dropped, so a half-read
  // file does not reach the caller.
  if (auto parsed = routing_store::document::parse(text, {&kFileSchema, &file}); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return file;
}

common::Result<std::string> serialize_trip_meters(const TripMetersFile& file) {
  json document = json::object();
  document["currentTrip"] = meter_json(file.current_trip, "currentTrip");
  document["sinceCharging"] = meter_json(file.since_charging, "sinceCharging");
  document["tripA"] = meter_json(file.trip_a, "tripA");
  document["tripB"] = meter_json(file.trip_b, "tripB");
  // This reference points into the ordered document, whose members lie in a vector. Adding
  // "lastSampleUtc" may move them, so `counters` must not be used after that.
  json& counters = document["tripCounters"] = json::array();
  for (size_t i = 0; i < file.trip_counters.size(); ++i) {
    counters.push_back(meter_json(file.trip_counters[i], fmt::format("tripCounters[{}]", i)));
  }
  document["lastSampleUtc"] = file.last_sample_utc;
  try {
    // Text is checked for UTF-8 here, not when it is put into the document, so the `try` needs to
    // cover only this call.
    return document.dump(2);
  } catch (const json::type_error& e) {  // a text that is not UTF-8
    return common::fail(e.what());
  }
}

MeterRec meter_with_default_name(MeterRec meter, std::string_view default_name) {
  if (common::trim_unicode(meter.name).empty()) meter.name = default_name;
  return meter;
}

std::int64_t last_sample_unix_ms(std::string_view stored) {
  const std::string_view text = common::trim_unicode(stored);
  if (text.empty()) return 0;
  // Any number of fraction digits is read; those past milliseconds are dropped.
  const auto instant = routing_store::parse_rfc3339(text);
  // Blank and unreadable texts give the same 0 as the epoch itself; a caller cannot tell them
  // apart.
  if (!instant) return 0;
  // A fraction of .1239 is 123'900'000 ns and gives 123 ms.
  return instant->seconds * 1000 + instant->nanoseconds / 1'000'000;
}

std::string last_sample_utc_for(std::int64_t unix_ms, std::int64_t now_ms) {
  // A client that sends 0 for an unknown time gets the present time stored.
  const std::int64_t ms = unix_ms > 0 ? unix_ms : now_ms;
  // The negative test can only catch `now_ms`, as a client value that gets here is above 0.
  if (ms < 0 || ms > kLastWritableMs) return {};
  return utc_text(ms);
}

}  // namespace vantrel::vehicle
