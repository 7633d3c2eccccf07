/*
 * Turns the session index and the auto-record setting into JSON and back, and converts between a
 * start time and a session id. Writing builds an ordered JSON value by hand; reading goes through
 * schema tables that bind each key to a struct member. The two sides share no code, so their keys
 * must be kept equal. The id functions work on UTC seconds, and the text they use sorts by time
 * because its fields have a fixed width.
 */
#include "telemetry/session_index.hpp"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "routing_store/document.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::telemetry {
namespace {

using routing_store::document::field;
using routing_store::document::FieldSpec;
using routing_store::document::Presence;
using routing_store::document::RecordSchema;
using routing_store::document::scalar_list_field;

using M = SessionMeta;
// A member added here must also be written by format_session_index(). Marked Required, it would
// make index files written before it invalid as a whole; "tags" shows the tolerant form.
constexpr FieldSpec kMetaFields[] = {
    field<&M::session_id>("session_id", Presence::Required),
    field<&M::label>("label", Presence::Required),
    scalar_list_field<&M::tags>("tags", Presence::DefaultEmpty),
    field<&M::start_unix_ms>("start_unix_ms", Presence::Required),
    field<&M::end_unix_ms>("end_unix_ms", Presence::Required),
    field<&M::sample_count>("sample_count", Presence::Required),
    field<&M::distance_km>("distance_km", Presence::Required),
    field<&M::avg_wh_per_km>("avg_wh_per_km", Presence::Required),
    field<&M::is_charging_session>("is_charging_session", Presence::Required),
};
constexpr RecordSchema kMetaSchema{kMetaFields};

// Gives the schema a member to bind to; callers see just the bool.
struct PersistedConfig {
  bool auto_record_enabled = false;
};
constexpr FieldSpec kConfigFields[] = {
    field<&PersistedConfig::auto_record_enabled>("auto_record_enabled", Presence::Required),
};
constexpr RecordSchema kConfigSchema{kConfigFields};

using json = nlohmann::ordered_json;

// nlohmann writes NaN and infinity as null, which is not the number the schema asks for.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// Labels and tags arrive as protobuf strings, which are UTF-8; anything else is
// replaced rather than failing the whole write.
std::string dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string format_session_index(std::span<const SessionMeta> sessions) {
  json list = json::array();
  for (const SessionMeta& meta : sessions) {
    // A braced list of pairs that each start with a string becomes a JSON object, and the ordered
    // type keeps the keys in this order.
    list.push_back(json{
        {"session_id", meta.session_id},
        {"label", meta.label},
        {"tags", meta.tags},
        {"start_unix_ms", meta.start_unix_ms},
        {"end_unix_ms", meta.end_unix_ms},
        {"sample_count", meta.sample_count},
        {"distance_km", finite_or_zero(meta.distance_km)},
        {"avg_wh_per_km", finite_or_zero(meta.avg_wh_per_km)},
        {"is_charging_session", meta.is_charging_session},
    });
  }
  return dump(list, 2);
}

std::optional<std::vector<SessionMeta>> parse_session_index(std::string_view text) {
  std::vector<SessionMeta> sessions;
  // Nothing of a partly read list is returned: the caller gets the whole index or none.
  if (!routing_store::document::parse(text, routing_store::document::list_target(sessions, kMetaSchema))) {
    return std::nullopt;
  }
  return sessions;
}

std::string format_config(bool auto_record_enabled) {
  // An indent of -1 puts the object on a single line.
  return dump(json{{"auto_record_enabled", auto_record_enabled}}, -1);
}

std::optional<bool> parse_config(std::string_view text) {
  PersistedConfig config;
  if (!routing_store::document::parse(text, {&kConfigSchema, &config})) return std::nullopt;
  return config.auto_record_enabled;
}

std::string session_id_at(std::int64_t unix_ms) {
  // Whole seconds, rounded down also before 1970.
  const std::int64_t seconds = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
  // Division rounds toward zero, hence the correction: -1 ms gives 0 - 1 = second -1,
  // "19691231T235959", not the first second of 1970.
  return common::format_utc(seconds, "%Y%m%dT%H%M%S");
}

// The inverse of session_id_at() down to the second: 1999 ms becomes "19700101T000001", which
// comes back as 1000.
std::optional<std::int64_t> session_id_start_ms(std::string_view id) {
  constexpr std::string_view kShape = "dddddddd" "T" "dddddd";
  if (id.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool digit = id[i] >= '0' && id[i] <= '9';
    // A 'd' in the shape stands for a digit, and the "T" must match itself. This check comes first
    // because number() below does no checking of its own.
    if (kShape[i] == 'd' ? !digit : id[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (id[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(4, 2))),
                            day(static_cast<unsigned>(number(6, 2)))};
  const int hour = number(9, 2);
  const int minute = number(11, 2);
  const int second = number(13, 2);
  // The shape lets through dates such as 20230230 and hours such as 24, so the ranges are checked
  // before the date is turned into days.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // "19700102T000001" is day 1: 1440 minutes of 60'000 ms plus 1000 gives 86'401'000.
  return ((days * 24 + hour) * 60 + minute) * 60'000 + second * 1000;
}

bool is_safe_session_id(std::string_view session_id) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it and
  // leave "/" alone.
  return session_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace vantrel::telemetry
