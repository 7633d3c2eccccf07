#pragma once
// The tile service's HTTP client (libcurl): one per process, shared by all
// calls, with a shared connection cache so that connections to the upstream are
// reused. Servers are verified against the system's root certificates; only
// http and https are spoken, also after a redirect; every fetch has a time-out
// and a body limit. `get` blocks: run it on the blocking pool.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

typedef void CURLSH;

namespace vantrel::services {

struct HttpFetch {
  long status = 0;  // of the final response; 0 when no response head arrived
  std::string body;  // the whole body of a 2xx response
  // Why the request failed (status 0), or why the body of a 2xx response could
  // not be read.
  std::optional<std::string> error;
};

struct HttpClientLimits {
  long connect_timeout_ms = 10'000;
  long total_timeout_ms = 60'000;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

class TileHttpClient {
public:
  explicit TileHttpClient(HttpClientLimits limits = {});
  ~TileHttpClient();
  TileHttpClient(const TileHttpClient&) = delete;
  TileHttpClient& operator=(const TileHttpClient&) = delete;

  // One GET of `url`, which must be absolute (no scheme is guessed). The body is
  // kept for 2xx responses only.
  HttpFetch get(const std::string& url) const;

private:
  HttpClientLimits limits_;
  CURLSH* share_ = nullptr;
  // One lock per kind of shared data (connections, DNS, TLS sessions, ...).
  std::array<std::mutex, 8> share_locks_;
};

// "404 Not Found", "503 Service Unavailable"; the code alone when it has no
// standard reason phrase.
std::string http_status_text(long status);

}  // namespace vantrel::services
