#pragma once
// Version 1 of the display protocol: the UDP datagrams that feed the in-car
// display application. Four kinds, each starting with a four-letter magic and
// the version byte; all numbers little-endian, no padding:
//
//   "NVF1" fast packet               57 bytes: position, speed, course, three vehicle values
//   "NVR1" route packet              65 + 16·n bytes: navigation state, totals, ETA, route ahead
//   "NVP1" planning-progress packet  21 + L bytes: permille, phase, text (at most 220 bytes)
//   "NVL1" diagnostic-log packet     24 + L bytes: level, text (at most 400 bytes)
//
// The display only receives; nothing is read back. Fast packets go to the fast
// destination, the other three to the route destination. The settings are read
// from the environment at every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vantrel::nivra {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFastPacketSize = 57;
inline constexpr std::size_t kRoutePacketHeaderSize = 65;
inline constexpr std::size_t kMaxRoutePoints = 128;
inline constexpr std::size_t kProgressTextMaxBytes = 220;
inline constexpr std::size_t kDiagTextMaxBytes = 400;

using Bytes = std::vector<std::uint8_t>;

struct FastRecordV1 {
  std::uint32_t seq = 0;
  std::int64_t unix_ms = 0;
  double lat = 0.0;
  double lon = 0.0;
  float speed_kmh = 0.0f;
  float course_deg = 0.0f;
  float vehicle_value_1 = 0.0f;  // pack power, kW
  float vehicle_value_2 = 0.0f;  // state of charge, percent
  float vehicle_value_3 = 0.0f;
  std::uint32_t reserved = 0;
};

struct RouteRecordV1 {
  std::uint32_t route_revision = 0;
  std::uint64_t nav_seq = 0;
  std::uint8_t state = 0;  // 0 idle, 1 planning, 2 navigating, 4 failed
  std::uint32_t failed = 0;
  double distance_m = 0.0;
  double duration_s = 0.0;
  double charge_minutes = 0.0;
  std::int64_t eta_unix_ms = 0;  // 0 = none
  std::uint32_t progress_index = 0;
  std::vector<double> latlon;  // latitude, longitude, latitude, longitude, ...
};

// The whole text when it has at most `max_bytes` bytes, else its longest prefix
// of at most that many bytes that ends on a character boundary.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

Bytes encode_fast_v1(const FastRecordV1& record);
// n = the number of pairs in the list, but 128 once it holds 256 floats or more;
// only the first n pairs are written.
Bytes encode_route_v1(const RouteRecordV1& record);
Bytes encode_planning_progress_v1(std::uint64_t nav_seq, std::uint16_t permille, std::uint32_t phase,
                                  std::string_view text);
Bytes encode_diag_log_v1(std::uint64_t nav_seq, std::int64_t unix_ms, std::uint8_t level, std::string_view text);

// NIVRA_UDP_NAV_ENABLED: true only for "1", "on", "yes" or "true" after ASCII
// lower-casing, without trimming; false when unset.
bool nivra_udp_nav_enabled();
// NIVRA_UDP_FAST_DEST / NIVRA_UDP_ROUTE_DEST: "host:port", used exactly as
// written; none when unset, empty or white space only.
std::optional<std::string> nivra_udp_fast_dest();
std::optional<std::string> nivra_udp_route_dest();
// NIVRA_UDP_FAST_HZ: 15 by default, clamped to [1, 30]. NIVRA_UDP_ROUTE_HZ: 4 by
// default, clamped to [0.2, 10]. Text that is no decimal number, or NaN, gives
// the default; infinities, and numbers too large for a double, clamp to the bound.
double nivra_udp_fast_hz();
double nivra_udp_route_hz();

// The rate rule on a given value (none = unset), for the two settings above.
double parse_rate_hz(const std::optional<std::string>& text, double fallback, double low, double high);

// Sends `bytes` as one datagram from a fresh socket bound to 0.0.0.0:0 to the
// first address that `destination` ("host:port"; an IPv6 literal in brackets)
// resolves to. Name lookups run on `blocking`. Every failure is silent: no log
// line, no retry.
boost::asio::awaitable<void> send_udp_best_effort(boost::asio::thread_pool& blocking, std::string destination,
                                                  Bytes bytes);

}  // namespace vantrel::nivra
