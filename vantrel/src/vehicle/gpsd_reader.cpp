/*
 * Keeps the GPS store fed from gpsd over TCP. An endless loop runs one session after another; each
 * session resolves the host, connects, sends the watch command and then passes line after line to
 * a report parser whose fixes replace the stored one. Failures travel upwards as results, and the
 * loop alone decides how long to wait before the next attempt. The receive buffer, the parser and
 * the socket belong to one session, while the retry delay outlives them.
 */
#include "vehicle/gpsd_reader.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "runtime/run_blocking.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"
#include "vehicle/gpsd_reports.hpp"

namespace vantrel::vehicle {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::log::field;

constexpr common::log::Logger log("vantrel::gps_store");
// Completions deliver their error code as a value, so an ordinary network failure does not throw.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t kDefaultIdleTimeoutSecs = 30;
constexpr std::uint64_t kMinIdleTimeoutSecs = 5;
constexpr std::uint64_t kMaxIdleTimeoutSecs = 300;

// System errors are carried over by errno number; other categories, such as resolver or Asio's own
// errors, have no errno and keep only their text.
common::Error os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return common::Error::from_errno(ec.value());
  return common::Error(ec.message());
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6 address]:port"; the host part may be a name.
common::Result<HostPort> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return common::fail("invalid socket address");
    // Drops both brackets: "[::1]:2947" gives host "::1" and port "2947".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:2947" still splits into "::1" and
    // "2947".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return common::fail("invalid socket address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = common::parse_unsigned(port);
  // The range is checked before the cast to 16 bits, which would otherwise turn 65536 into port 0.
  if (!number || *number > 65535) return common::fail("invalid port value");
  return HostPort{std::string(host), static_cast<std::uint16_t>(*number)};
}

// Blocking: the system resolver.
common::Result<std::vector<tcp::endpoint>> lookup_host(const HostPort& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service name is passed, so the results carry no port; it is filled in for each endpoint
  // below.
  if (const int rc = ::getaddrinfo(target.host.c_str(), nullptr, &hints, &found); rc != 0) {
    return common::fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Other families do not fit a TCP endpoint.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // The copy comes first because it sets the address family, which decides how the endpoint
    // interprets its size and port.
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoint.port(target.port);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// A numeric address is answered at once; a name goes to the blocking pool, because getaddrinfo
// would stall the executor's other work.
asio::awaitable<common::Result<std::vector<tcp::endpoint>>> resolve(const std::string& host_text,
                                                                     asio::thread_pool& blocking_pool) {
  // Lives in the coroutine frame, so the reference taken by the lookup lambda stays valid until
  // the await has finished.
  auto target = split_host_port(host_text);
  if (!target) co_return common::fail(std::move(target.error()));
  boost::system::error_code not_an_address;
  const auto address = asio::ip::make_address(target->host, not_an_address);
  if (!not_an_address) co_return std::vector{tcp::endpoint(address, target->port)};
  // (A lambda without captures that need destroying: g++ 12 destroys such a
  // temporary twice in a co_await expression.)
  co_return co_await runtime::run_blocking(blocking_pool, [&target = *target] { return lookup_host(target); });
}

}  // namespace

std::string gps_store_host() {
  if (auto host = common::env_text("GPSD_HOST")) return std::move(*host);
  return "127.0.0.1:2947";
}

std::chrono::seconds gpsd_read_idle_timeout() {
  const auto text = common::env_text("GPSD_READ_TIMEOUT_SECS");
  // An unset variable and unparsable text both end as no value and so take the default, while a
  // number out of range is clamped: 2 gives 5 s, 1000 gives 300 s.
  const auto secs = text ? common::parse_unsigned(*text) : std::nullopt;
  if (!secs) return std::chrono::seconds(kDefaultIdleTimeoutSecs);
  return std::chrono::seconds(std::clamp(*secs, kMinIdleTimeoutSecs, kMaxIdleTimeoutSecs));
}

asio::awaitable<common::Result<GpsdRead>> read_gpsd_line_timeout(tcp::socket& socket, std::string& buffer,
                                                                 std::string& line,
                                                                 std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // One read from the socket may bring several lines, so the buffer is searched before waiting.
  // Lines already held are returned without starting the timer.
  size_t length = buffer.find('\n');
  if (length != std::string::npos) {
    ++length;  // a whole line came with an earlier read
  } else {
    // Set once per line, so a peer that trickles bytes without finishing a line still times out.
    asio::steady_timer timer(socket.get_executor(), timeout);
    // The buffer's limit makes a line without end a read error instead of a
    // growing allocation.
    auto outcome = co_await (
        asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxGpsdLineBytes + 1), '\n', tuple_awaitable) ||
        timer.async_wait(tuple_awaitable));
    // Index 1 means the timer finished first; the pending read has been cancelled by then.
    if (outcome.index() == 1) co_return GpsdRead::TimedOut;
    const auto [error, read] = std::get<0>(outcome);
    if (error == asio::error::eof) {
      if (buffer.empty()) co_return GpsdRead::End;
      // What arrived before the end stays in the buffer. Handing it out empties the buffer, so the
      // next call meets the end of the stream again and returns End.
      length = buffer.size();  // the last line had no line feed
    } else if (error == asio::error::not_found) {
      // The limit passed to the read is one byte above the constant, leaving room for the line
      // feed after a line of exactly 65536 bytes.
      co_return common::fail(fmt::format("gpsd sent a line longer than {} bytes", kMaxGpsdLineBytes));
    } else if (error) {
      co_return common::fail(os_error(error));
    } else {
      // Counts up to and including the line feed; the buffer may already hold bytes of later
      // lines.
      length = read;
    }
  }
  // Only this line is taken out. The rest must stay in the buffer for the next call, or the
  // following report would lose its beginning.
  line.assign(buffer, 0, length);
  buffer.erase(0, length);
  if (!common::is_valid_utf8(line)) co_return common::fail("gpsd sent a line that is not valid UTF-8");
  co_return GpsdRead::Line;
}

asio::awaitable<common::Result<void>> connect_and_read(const GpsdReaderOptions& options, GpsStore& store,
                                                       asio::thread_pool& blocking_pool) {
  auto endpoints = co_await resolve(options.host, blocking_pool);
  if (!endpoints) co_return common::fail(std::move(endpoints.error()));
  // Possible when the lookup succeeds but returns neither IPv4 nor IPv6 addresses.
  if (endpoints->empty()) co_return common::fail("could not resolve to any address");
  // Each address in turn; the error is the last one's. No time-out beyond the system's.
  tcp::socket socket(co_await asio::this_coro::executor);
  if (const auto [error, endpoint] = co_await asio::async_connect(socket, *endpoints, tuple_awaitable); error) {
    co_return common::fail(os_error(error));
  }

  const std::chrono::milliseconds idle_timeout = options.idle_timeout();
  // New for each session, so satellite counts and accuracy from an earlier connection are not
  // applied to this one.
  GpsdReports reports;
  if (const auto [error, written] = co_await asio::async_write(socket, asio::buffer(kGpsdWatchCommand), tuple_awaitable);
      error) {
    co_return common::fail(os_error(error));
  }

  // Declared outside the loop because it carries unread bytes from one line to the next.
  std::string buffer;
  std::string line;
  for (;;) {
    auto read = co_await read_gpsd_line_timeout(socket, buffer, line, idle_timeout);
    if (!read) co_return common::fail(std::move(read.error()));
    switch (*read) {
      case GpsdRead::End:
        co_return common::Result<void>{};
      case GpsdRead::TimedOut:
        log.warn({field("timeout_secs", std::chrono::duration<double>(idle_timeout).count()),
                  field("host", options.host)},
                 "gpsd idle timeout; closing connection (USB GPS hot-plug recovery)");
        // Leaving the coroutine destroys the socket, which closes the connection. Reported as a
        // failure, so the retry delay is not reset.
        co_return common::fail("gpsd read idle timeout (device unplugged or gpsd stalled?)");
      case GpsdRead::Line:
        // Lines that yield no fix leave the store as it is, yet they still count as activity,
        // since the time-out starts anew for each line.
        if (auto fix = reports.read_line(line, options.now_ms())) store.replace(*fix);
        break;
    }
  }
}

asio::awaitable<void> run_gps_store_listener(std::shared_ptr<GpsStore> store, asio::thread_pool& blocking_pool,
                                             GpsdReaderOptions options) {
  // Outlives the sessions. With the default waits, repeated failures pause 1, 2, 4, 8, 16 and then
  // 30 s. A session that delivered fixes for hours and then failed does not shorten the next
  // pause.
  ReconnectBackoff backoff(options.first_retry_delay, options.max_retry_delay);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    common::Result<void> session;
    try {
      session = co_await connect_and_read(options, *store, blocking_pool);
    } catch (const std::exception& e) {
      // A fault ends the session, never the reader.
      session = common::fail(fmt::format("gpsd session failed: {}", e.what()));
    }
    if (session) {
      log.info("GPS store gpsd connection ended; reconnecting");
      // Reset comes before the wait, so a clean end is followed by the first delay; the growth
      // after that wait means a failure right afterwards pauses twice as long.
      backoff.reset();
    } else {
      log.warn({field("e", session.error().message()), field("host", options.host)},
               "GPS store gpsd error; retrying in {}s",
               std::chrono::duration_cast<std::chrono::seconds>(backoff.delay()).count());
    }
    // The wait stands outside the try block because co_await is not allowed in a catch handler,
    // and it applies to clean ends too, which prevents a tight reconnect loop.
    timer.expires_after(backoff.delay());
    co_await timer.async_wait(tuple_awaitable);
    backoff.grow();
  }
}

}  // namespace vantrel::vehicle
