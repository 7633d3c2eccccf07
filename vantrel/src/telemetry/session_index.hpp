#pragma once
// The two small files of the telemetry directory:
//  - "sessions.json", the index of finished sessions: a JSON array of `SessionMeta`
//    objects in the order they were stopped, oldest first, pretty-printed with
//    two-space indentation and the keys in member order;
//  - "config.json", the auto-record setting: {"auto_record_enabled":true}.
// Both are read strictly: unknown keys are ignored, but a wrong type, a missing key
// (other than "tags") or any text after the value makes the whole file invalid.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::telemetry {

inline constexpr std::string_view kSessionIndexFile = "sessions.json";
inline constexpr std::string_view kConfigFile = "config.json";

// One finished (or, while it runs, the active) session.
struct SessionMeta {
  std::string session_id{};  // the UTC start second, "%Y%m%dT%H%M%S"; names "{session_id}.tlm"
  std::string label{};
  std::vector<std::string> tags{};
  std::int64_t start_unix_ms = 0;
  std::int64_t end_unix_ms = 0;  // 0 while active
  std::int64_t sample_count = 0;
  double distance_km = 0.0;
  double avg_wh_per_km = 0.0;  // 0 when the distance stayed at 0.01 km or less
  bool is_charging_session = false;

  bool operator==(const SessionMeta&) const = default;
};

// A distance or consumption that is not finite is written as 0: JSON has no such
// number, and one unreadable value would make the whole index read as empty.
std::string format_session_index(std::span<const SessionMeta> sessions);
// None when the text is not a valid index.
std::optional<std::vector<SessionMeta>> parse_session_index(std::string_view text);

std::string format_config(bool auto_record_enabled);
// None when the text is not a valid setting file.
std::optional<bool> parse_config(std::string_view text);

// The id of a session started at `unix_ms`: its UTC second, "%Y%m%dT%H%M%S".
std::string session_id_at(std::int64_t unix_ms);
// The Unix ms at which the second an id names begins; none for a text that is
// no such id.
std::optional<std::int64_t> session_id_start_ms(std::string_view session_id);

// Whether an id may name a file in the telemetry directory: ids come from clients
// and from the index, and one holding "/" or NUL would reach outside it (the
// system sees a path only up to a NUL).
bool is_safe_session_id(std::string_view session_id);

}  // namespace vantrel::telemetry
