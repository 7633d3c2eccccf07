#pragma once
// The gpsd reader: one task for the life of the process that keeps a connection
// to gpsd (its JSON watch protocol over TCP) and puts every position report into
// the GPS store.
//
// A session connects, asks gpsd to watch in JSON, and reads one report per line
// until gpsd closes the connection (a clean end), something fails, or no line
// arrives within the idle time-out: a GPS receiver that was unplugged leaves
// gpsd silent, and a new connection is how the reader recovers from that. Between
// sessions it waits 1 s, doubling after every wait up to 30 s; only a clean end
// brings the wait back to 1 s.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vantrel/common/error.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/gps_store.hpp"

namespace vantrel::vehicle {

// Sent once at the start of each session.
inline constexpr std::string_view kGpsdWatchCommand = "?WATCH={\"enable\":true,\"json\":true}\n";
// A longer line (without its line feed) ends the session: gpsd's reports are
// a few kilobytes at most, so such a line is a broken peer, not a report.
inline constexpr std::size_t kMaxGpsdLineBytes = 64 * 1024;

// GPSD_HOST ("host:port", used as given), else "127.0.0.1:2947". Read on every call.
std::string gps_store_host();

// GPSD_READ_TIMEOUT_SECS: an unsigned decimal (an optional "+", digits only)
// clamped to 5..300 s; unset or unparsable gives 30 s. Read on every call.
std::chrono::seconds gpsd_read_idle_timeout();

// The wait before the next session: starts at `first`, doubles after every wait
// up to `max`, and is reset to `first` after a clean end.
class ReconnectBackoff {
public:
  ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max), delay_(first) {}

  std::chrono::milliseconds delay() const { return delay_; }
  void reset() { delay_ = first_; }
  // After a wait of `delay()`.
  void grow() { delay_ = std::min(delay_ * 2, max_); }

private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds delay_;
};

struct GpsdReaderOptions {
  std::string host;
  std::chrono::milliseconds first_retry_delay{1000};
  std::chrono::milliseconds max_retry_delay{30000};
  // Read at the start of every session.
  std::function<std::chrono::milliseconds()> idle_timeout = [] { return gpsd_read_idle_timeout(); };
  // Unix ms that stamps each fix.
  std::function<std::int64_t()> now_ms = common::unix_time_ms;

  // The settings of the environment: `gps_store_host()`, the default waits.
  static GpsdReaderOptions from_env() { return {.host = gps_store_host()}; }
};

// The task body: sessions forever, each followed by a wait (see above). It never
// returns; it ends with its executor. Host names are resolved on
// `blocking_pool`; addresses given as numbers need no resolution.
boost::asio::awaitable<void> run_gps_store_listener(std::shared_ptr<GpsStore> store,
                                                    boost::asio::thread_pool& blocking_pool,
                                                    GpsdReaderOptions options);

// One session. Succeeds when gpsd closed the connection; fails with the reason
// otherwise (no address accepted, the idle time-out, a read or write error, a line
// that is not UTF-8 or is too long).
boost::asio::awaitable<common::Result<void>> connect_and_read(const GpsdReaderOptions& options, GpsStore& store,
                                                              boost::asio::thread_pool& blocking_pool);

// What one read of a line gave.
enum class GpsdRead { Line, End, TimedOut };

// Reads the next line (with its line feed, if any) into `line`, taking what
// `buffer` holds first; leaves what follows the line in `buffer`. The whole line
// must arrive within `timeout`. At the end of the stream a last line without a
// line feed is still given; then End.
boost::asio::awaitable<common::Result<GpsdRead>> read_gpsd_line_timeout(boost::asio::ip::tcp::socket& socket,
                                                                        std::string& buffer, std::string& line,
                                                                        std::chrono::milliseconds timeout);

}  // namespace vantrel::vehicle
