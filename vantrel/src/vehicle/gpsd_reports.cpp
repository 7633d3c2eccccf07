/*
 * Parses one gpsd line at a time and returns a fix for position reports only. Sky reports leave a
 * satellite count and an accuracy in the object, which later position reports use where they lack
 * their own, so lines must be passed in the order received.
 */
#include "vehicle/gpsd_reports.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "vantrel/common/unicode.hpp"

namespace vantrel::vehicle {
namespace {

using json = nlohmann::json;

// The pointer refers into `report` and is valid only as long as that value lives.
const json* member(const json& report, const char* key) {
  const auto it = report.find(key);
  return it == report.end() ? nullptr : &*it;
}

// Any JSON number as a double; none for anything else.
std::optional<double> number(const json& report, const char* key) {
  const json* value = member(report, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// A JSON integer within the signed 64-bit range; none for fractions, larger
// values and anything else.
std::optional<std::int64_t> integer(const json& report, const char* key) {
  const json* value = member(report, key);
  if (value == nullptr) return std::nullopt;
  // The library stores non-negative integers as unsigned, and is_number_integer() is true for
  // those too, so this test and its range check must come first.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<GpsFix> GpsdReports::read_line(std::string_view line, std::int64_t now_ms) {
  line = common::trim_unicode(line);
  if (line.empty()) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and is dropped
  // by the next check.
  const json report = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!report.is_object()) return std::nullopt;  // also what does not parse
  const json* cls = member(report, "class");
  if (cls == nullptr || !cls->is_string()) return std::nullopt;

  if (*cls == "SKY") {
    // A sky report without the array keeps the earlier count; an empty array sets it to 0.
    if (const json* satellites = member(report, "satellites"); satellites != nullptr && satellites->is_array()) {
      sky_satellites_used_ = static_cast<std::int32_t>(std::ranges::count_if(*satellites, [](const json& sat) {
        const json* used = sat.is_object() ? member(sat, "used") : nullptr;
        return used != nullptr && used->is_boolean() && used->get<bool>();
      }));
    }
    if (const auto hdop = number(report, "hdop")) {
      // Five metres per unit of HDOP, at least 1 m: 1.2 gives 6 m, 0.1 gives 1 m.
      fallback_accuracy_m_ = std::max(static_cast<float>(*hdop) * 5.0f, 1.0f);
    }
    return std::nullopt;
  }
  if (*cls != "TPV") return std::nullopt;

  // Must be a JSON integer; 3.0 counts as absent and leaves the fix invalid.
  const auto mode = integer(report, "mode");
  const auto lat = number(report, "lat");
  const auto lon = number(report, "lon");
  const auto epx = number(report, "epx");
  const auto epy = number(report, "epy");
  const auto satellites_used = integer(report, "satellites_used");

  GpsFix fix;
  fix.lat = lat.value_or(0.0);
  fix.lon = lon.value_or(0.0);
  fix.timestamp_ms = now_ms;
  fix.alt_m = static_cast<float>(number(report, "alt").value_or(0.0));
  // From m/s: 10 becomes 36 km/h.
  fix.speed_kmh = static_cast<float>(number(report, "speed").value_or(0.0) * 3.6);
  fix.track_deg = static_cast<float>(number(report, "track").value_or(0.0));
  if (epx && epy) {
    // The worse axis stands for the whole: 3 and 4 give 4 m.
    fix.accuracy_m = static_cast<float>(std::max(*epx, *epy));
  } else if (epx || epy) {
    fix.accuracy_m = static_cast<float>(epx ? *epx : *epy);
  } else {
    fix.accuracy_m = fallback_accuracy_m_;
  }
  // Truncated to 32 bits as the count is stored; absurd counts wrap rather than fail.
  fix.satellites_used = satellites_used ? static_cast<std::int32_t>(*satellites_used) : sky_satellites_used_;
  // Missing coordinates were stored as 0, so validity is taken from the optionals, which still
  // tell an absent latitude from a real 0.
  fix.valid = mode.value_or(0) > 1 && lat && lon;
  return fix;
}

}  // namespace vantrel::vehicle
