#pragma once
// The tile service's HTTP client (libcurl's multi interface driven by Asio):
// one per process, shared by all calls. Transfers run on the runtime, never on
// a pool thread: libcurl's sockets are watched by the runtime's reactor and its
// timers are Asio timers, all on one strand, so any number of slow upstream
// answers occupy no thread. Connections to the upstream are kept and reused.
// Servers are verified against the system's root certificates; only http and
// https are spoken, also after a redirect; every fetch has a time-out and a body
// limit, and a fetch whose caller has gone is aborted.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vantrel/common/cancellation.hpp"

namespace vantrel::services {

struct HttpFetch {
  long status = 0;  // of the final response; 0 when no response head arrived
  std::string body;  // the whole body of a 2xx response
  // Why the request failed (status 0), or why the body of a 2xx response could
  // not be read.
  std::optional<std::string> error;
  bool cancelled = false;  // aborted because the caller had gone (status 0)
};

struct HttpClientLimits {
  long connect_timeout_ms = 10'000;
  long total_timeout_ms = 60'000;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

class TileHttpClient {
public:
  // Transfers run on a strand of `executor` (the runtime's).
  explicit TileHttpClient(boost::asio::any_io_executor executor, HttpClientLimits limits = {});
  ~TileHttpClient();
  TileHttpClient(const TileHttpClient&) = delete;
  TileHttpClient& operator=(const TileHttpClient&) = delete;

  // One GET of `url`, which must be absolute (no scheme is guessed). The body is
  // kept for 2xx responses only. Once `cancel` is raised the transfer is aborted
  // within a tenth of a second and the answer says `cancelled`.
  boost::asio::awaitable<HttpFetch> get(std::string url, common::CancellationToken cancel = {});

  // Transfers in progress (for tests and diagnostics).
  std::size_t transfers_in_flight() const;

private:
  class Engine;
  std::shared_ptr<Engine> engine_;
};

// "404 Not Found", "503 Service Unavailable"; the code alone when it has no
// standard reason phrase.
std::string http_status_text(long status);

}  // namespace vantrel::services
