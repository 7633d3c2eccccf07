#include "navigation/nivra_udp_protocol.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/run_blocking.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::nivra {
namespace {

class Writer {
public:
  explicit Writer(std::size_t size_hint) { out_.reserve(size_hint); }

  void magic(std::string_view four) {
    out_.insert(out_.end(), four.begin(), four.end());
    put<std::uint8_t>(kProtocolVersion);
  }

  template <class T>
  void put(T value) {
    std::array<std::uint8_t, sizeof(T)> raw;
    std::memcpy(raw.data(), &value, sizeof(T));  // the host is little-endian (common/bytes.hpp)
    out_.insert(out_.end(), raw.begin(), raw.end());
  }

  // A u16 byte length, then the bytes; the caller has cut the text.
  void text(std::string_view cut) {
    put<std::uint16_t>(static_cast<std::uint16_t>(cut.size()));
    out_.insert(out_.end(), cut.begin(), cut.end());
  }

  Bytes take() { return std::move(out_); }

private:
  Bytes out_;
};

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    const char folded = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
    return folded == b;
  });
}

std::optional<std::string> destination_from(const char* variable) {
  auto value = common::env_text(variable);
  if (!value || common::is_blank(*value)) return std::nullopt;
  return value;
}

// "host:port" split at the last colon; brackets around an IPv6 literal removed.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostPort> split_host_port(std::string_view destination) {
  const auto colon = destination.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = destination.substr(0, colon);
  const auto port = common::parse_unsigned(destination.substr(colon + 1));
  if (!port || *port > std::numeric_limits<std::uint16_t>::max() || destination.substr(colon + 1).starts_with('+')) {
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), static_cast<std::uint16_t>(*port)};
}

// The first address the system's resolver gives for a name; blocking.
std::optional<boost::asio::ip::udp::endpoint> resolve_first(const HostPort& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<boost::asio::ip::udp::endpoint> first;
  boost::asio::ip::udp::endpoint endpoint;
  if (found->ai_addrlen <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
    endpoint.resize(found->ai_addrlen);
    first = endpoint;
  }
  ::freeaddrinfo(found);
  return first;
}

// Decimal text without a sign whose value is too large for a double.
bool overflows_double(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  double value = 0.0;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value, std::chars_format::general);
  if (end != last || ec != std::errc::result_out_of_range) return false;
  // Out of range is also said of a value too small for a double, which the C
  // reader gives as zero or a subnormal.
  return std::isinf(std::strtod(std::string(text).c_str(), nullptr));
}

}  // namespace

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  return std::string(common::truncate_utf8(text, max_bytes));
}

Bytes encode_fast_v1(const FastRecordV1& record) {
  Writer w(kFastPacketSize);
  w.magic("NVF1");
  w.put(record.seq);
  w.put(record.unix_ms);
  w.put(record.lat);
  w.put(record.lon);
  w.put(record.speed_kmh);
  w.put(record.course_deg);
  w.put(record.vehicle_value_1);
  w.put(record.vehicle_value_2);
  w.put(record.vehicle_value_3);
  w.put(record.reserved);
  return w.take();
}

Bytes encode_route_v1(const RouteRecordV1& record) {
  const std::size_t floats = record.latlon.size();
  const std::size_t n = floats >= 2 * kMaxRoutePoints ? kMaxRoutePoints : floats / 2;
  Writer w(kRoutePacketHeaderSize + 16 * n);
  w.magic("NVR1");
  w.put(record.route_revision);
  w.put(record.nav_seq);
  w.put(static_cast<std::uint32_t>(record.state));
  w.put(record.failed);
  w.put(record.distance_m);
  w.put(record.duration_s);
  w.put(record.charge_minutes);
  w.put(record.eta_unix_ms);
  w.put(record.progress_index);
  w.put(static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < 2 * n; ++i) w.put(record.latlon[i]);
  return w.take();
}

Bytes encode_planning_progress_v1(std::uint64_t nav_seq, std::uint16_t permille, std::uint32_t phase,
                                  std::string_view text) {
  const std::string_view cut = common::truncate_utf8(text, kProgressTextMaxBytes);
  Writer w(21 + cut.size());
  w.magic("NVP1");
  w.put(nav_seq);
  w.put(permille);
  w.put(phase);
  w.text(cut);
  return w.take();
}

Bytes encode_diag_log_v1(std::uint64_t nav_seq, std::int64_t unix_ms, std::uint8_t level, std::string_view text) {
  const std::string_view cut = common::truncate_utf8(text, kDiagTextMaxBytes);
  Writer w(24 + cut.size());
  w.magic("NVL1");
  w.put(nav_seq);
  w.put(unix_ms);
  w.put(level);
  w.text(cut);
  return w.take();
}

bool nivra_udp_nav_enabled() {
  const auto value = common::env_text("NIVRA_UDP_NAV_ENABLED");
  if (!value) return false;
  for (std::string_view on : {"1", "on", "yes", "true"}) {
    if (equals_ascii_lower(*value, on)) return true;
  }
  return false;
}

std::optional<std::string> nivra_udp_fast_dest() { return destination_from("NIVRA_UDP_FAST_DEST"); }
std::optional<std::string> nivra_udp_route_dest() { return destination_from("NIVRA_UDP_ROUTE_DEST"); }

double parse_rate_hz(const std::optional<std::string>& text, double fallback, double low, double high) {
  if (!text) return fallback;
  std::string_view body = *text;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The decimal parser beneath takes no infinity or NaN, nor a number beyond a
  // double's range; the setting takes them all, a number too large for a double
  // as the infinity of its sign.
  if (equals_ascii_lower(body, "inf") || equals_ascii_lower(body, "infinity")) return negative ? low : high;
  if (equals_ascii_lower(body, "nan")) return fallback;
  if (const auto value = common::parse_decimal(*text)) return std::clamp(*value, low, high);
  if (overflows_double(body)) return negative ? low : high;
  return fallback;
}

double nivra_udp_fast_hz() { return parse_rate_hz(common::env_text("NIVRA_UDP_FAST_HZ"), 15.0, 1.0, 30.0); }
double nivra_udp_route_hz() { return parse_rate_hz(common::env_text("NIVRA_UDP_ROUTE_HZ"), 4.0, 0.2, 10.0); }

boost::asio::awaitable<void> send_udp_best_effort(boost::asio::thread_pool& blocking, std::string destination,
                                                  Bytes bytes) {
  namespace ip = boost::asio::ip;
  const auto target = split_host_port(destination);
  if (!target) co_return;
  try {
    std::optional<ip::udp::endpoint> endpoint;
    boost::system::error_code literal_error;
    const auto literal = ip::make_address(target->host, literal_error);
    if (!literal_error) {
      endpoint.emplace(literal, target->port);
    } else {
      // A name: the lookup may block, so it runs on the blocking pool.
      // The lookup's input is held by a shared pointer: with a short host name
      // captured by value, g++ 12 left the moved lambda's string pointing into the
      // coroutine frame (AddressSanitizer: bad free on the blocking pool).
      auto lookup = [target = std::make_shared<const HostPort>(*target)] { return resolve_first(*target); };
      endpoint = co_await runtime::run_blocking(blocking, std::move(lookup));
    }
    if (!endpoint) co_return;  // "no addresses to send data to"

    ip::udp::socket socket(co_await boost::asio::this_coro::executor);
    boost::system::error_code error;
    socket.open(ip::udp::v4(), error);
    if (error) co_return;
    socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), error);
    if (error) co_return;
    co_await socket.async_send_to(boost::asio::buffer(bytes), *endpoint,
                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  } catch (const std::exception&) {
    // Best effort: a failure of any kind ends the attempt without a word.
  }
}

}  // namespace vantrel::nivra
