/*
 * Performs HTTP GETs with libcurl's multi handle while Asio supplies socket readiness and timers.
 * get() posts the request to the engine's strand and waits on a one-slot channel; start()
 * configures a transfer and adds it to the multi handle. libcurl then says through on_socket and
 * on_timer what to wait for, and each wait that fires goes through act(), which lets libcurl
 * proceed and collects what has finished. finish() takes a transfer out and sends its outcome to
 * the waiting coroutine. Pending handlers hold the engine by shared_ptr, so it can outlive its
 * client.
 */
#include "services/tile_http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vantrel::services {
namespace {

// How often transfers are checked for callers that have gone.
constexpr std::chrono::milliseconds kCancelSweep{100};

using Completion = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, HttpFetch)>;

// Both ends matter: 299 still counts as success, 300 does not.
bool success(long status) { return status >= 200 && status < 300; }

// One deleter for both libcurl handle types; the overload is picked by the pointer type.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One GET in flight: its handles, what arrived, and whom to tell.
struct Transfer {
  // Declared before `handle` so that it is destroyed after it: the easy handle refers to this URL
  // through CURLOPT_CURLU.
  std::unique_ptr<CURLU, CurlDeleter> url;
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::size_t max_body = 0;
  std::string body;
  bool too_large = false;
  bool not_wanted = false;  // the final response is not a 2xx: its body is not needed
  // libcurl writes its message here through a raw pointer, so the Transfer must stay at one
  // address while the handle is in use.
  char error_text[CURL_ERROR_SIZE] = {};
  common::CancellationToken cancel;
  // Receives exactly one outcome, sent when the transfer leaves the engine.
  std::shared_ptr<Completion> done;
};

// Called by libcurl for each piece of the body. Returning less than was offered makes libcurl fail
// the transfer, which is how an unneeded or oversized body is cut short; the flag set beforehand
// tells outcome_of why.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  // Bodies of redirects that are followed never reach this callback.
  if (!success(status)) {
    t.not_wanted = true;
    return 0;
  }
  // A body of exactly the limit passes. With 16,777,216 bytes allowed and 16,777,000 held, a piece
  // of 216 is kept and one of 217 ends the transfer.
  if (t.body.size() + n > t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// The outcome of a finished transfer, as the blocking client reported it.
HttpFetch outcome_of(Transfer& t, CURLcode result, const HttpClientLimits& limits) {
  HttpFetch out;
  long status = 0;
  curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  const auto error_message = [&] {
    if (t.too_large) return fmt::format("the tile is larger than {} bytes", limits.max_body_bytes);
    return std::string(t.error_text[0] != '\0' ? t.error_text : curl_easy_strerror(result));
  };
  // A 404 with a body ends in a write error because on_body refused it, yet it is a complete
  // answer: status 404 and no error.
  if (result == CURLE_OK || t.not_wanted) {
    out.status = status;
    if (success(status)) out.body = std::move(t.body);
    return out;
  }
  // A 200 that times out midway keeps its status and gains an error; the partial body is not
  // handed out.
  if (success(status)) {  // the head arrived, the body did not
    out.status = status;
    out.error = error_message();
    return out;
  }
  if (status >= 400) {  // a final answer whose body failed: the status decides
    out.status = status;
    return out;
  }
  // No response, or a redirect whose next hop failed.
  out.error = error_message();
  return out;
}

}  // namespace

// Everything libcurl's multi handle needs, used only on `strand_`: libcurl calls
// back (sockets to watch, a timer to set) from inside the calls made here, and
// the reactor's readiness and the timers come back here.
class TileHttpClient::Engine : public std::enable_shared_from_this<Engine> {
public:
  // The multi handle gets `this` as callback data, so the engine must not move; it lives behind a
  // shared_ptr.
  Engine(boost::asio::any_io_executor executor, HttpClientLimits limits)
      : limits_(limits), strand_(boost::asio::make_strand(executor)), timer_(strand_), sweep_(strand_) {
    curl_global_init(CURL_GLOBAL_DEFAULT);  // reference-counted by libcurl
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Runs once nothing waits on the runtime for this engine any more.
  ~Engine() {
    // Stop watching libcurl's sockets (it closes them) and take no more calls back.
    for (auto& [fd, socket] : sockets_) socket.descriptor->release();
    // Destroying a descriptor would close its socket, so each one had to be released first.
    sockets_.clear();
    // Removing the handles below can make libcurl call back, which must not reach an engine that
    // is being destroyed.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [easy, t] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      HttpFetch ended;
      ended.error = "the HTTP client was shut down";
      t->done->try_send(boost::system::error_code(), std::move(ended));
    }
    // Frees the easy handles after their removal from the multi handle and before the multi handle
    // itself goes.
    transfers_.clear();
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  // On the strand, when the client goes: transfers in flight end, every wait is
  // cancelled, and the engine goes with the last handler that holds it.
  void close() {
    // Set first, because removing transfers can trigger the socket and timer callbacks, and arm()
    // and set_timer() start no new wait once this is true.
    closing_ = true;
    // The keys are copied because finish() erases from the map being walked.
    std::vector<CURL*> all;
    for (const auto& [easy, t] : transfers_) all.push_back(easy);
    for (CURL* easy : all) {
      finish(easy, [](Transfer&) {
        HttpFetch ended;
        ended.error = "the HTTP client was shut down";
        return ended;
      });
    }
    timer_.cancel();
    sweep_.cancel();
    // The cancelled waits run their handlers with operation_aborted, and each then drops its hold
    // on the engine.
    for (auto& [fd, socket] : sockets_) socket.descriptor->cancel();
  }
  std::size_t in_flight() const { return in_flight_.load(); }

  // On the strand: starts a GET; `done` receives its outcome.
  void start(std::string url, common::CancellationToken cancel, std::shared_ptr<Completion> done) {
    // A get() posted before the client went may run after close(); it still needs an answer, or
    // its coroutine would wait on.
    if (closing_) {
      HttpFetch ended;
      ended.error = "the HTTP client was shut down";
      done->try_send(boost::system::error_code(), std::move(ended));
      return;
    }
    auto t = std::make_unique<Transfer>();
    t->cancel = std::move(cancel);
    t->done = std::move(done);
    t->max_body = limits_.max_body_bytes;
    t->url.reset(curl_url());
    // No scheme guessing: text that is not an absolute URL cannot be sent.
    if (CURLUcode uc = curl_url_set(t->url.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
      HttpFetch failed;
      failed.error = fmt::format("{}: {}", curl_url_strerror(uc), url);
      t->done->try_send(boost::system::error_code(), std::move(failed));
      return;
    }
    t->handle.reset(curl_easy_init());
    if (!t->handle) {
      HttpFetch failed;
      failed.error = "cannot create an HTTP request";
      t->done->try_send(boost::system::error_code(), std::move(failed));
      return;
    }
    CURL* h = t->handle.get();
    curl_easy_setopt(h, CURLOPT_CURLU, t->url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
    // Covers the whole transfer, redirects included, while the line above limits connecting only:
    // 60 s and 10 s by default.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits_.total_timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no alarm signals in a threaded process
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    // Moving the unique_ptr leaves the Transfer where it is, so the raw pointers given to libcurl
    // above stay valid. The map must own it before libcurl can report on it.
    transfers_.emplace(h, std::move(t));
    in_flight_.store(transfers_.size());
    curl_multi_add_handle(multi_, h);  // sets the timer: the transfer starts from it
    // One sweep chain serves all transfers; it stops when none are left, so a new transfer may
    // have to restart it.
    if (!sweeping_) sweep();
  }

private:
  // Wraps a socket that libcurl owns. The descriptor must be released, not just destroyed, or it
  // would close the socket under libcurl.
  struct Socket {
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    std::uint64_t id = 0;  // a descriptor number can come back for a new socket
    int wanted = 0;        // CURL_POLL_IN / OUT / INOUT
    bool reading = false;  // a wait for readability is outstanding
    bool writing = false;
  };

  // libcurl takes plain functions, so this and on_timer turn the user pointer back into the
  // engine. Zero reports success.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Engine*>(self)->watch(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->set_timer(timeout_ms);
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto it = sockets_.find(fd); it != sockets_.end()) {
        // libcurl owns and closes the socket: stop watching without closing it.
        it->second.descriptor->release();
        sockets_.erase(it);
      }
      return;
    }
    Socket& socket = sockets_[fd];
    if (!socket.descriptor) {
      socket.descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(strand_, fd);
      socket.id = ++next_socket_id_;
    }
    // Replaces the earlier wish. A wait already outstanding for a direction no longer wanted is
    // left alone; it fires once and arm() does not renew it.
    socket.wanted = what;
    arm(fd);
  }

  // Starts the waits the socket wants that are not outstanding yet.
  void arm(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (closing_ || it == sockets_.end()) return;
    Socket& socket = it->second;
    // `pending` selects the flag for this direction, so reading and writing are waited for
    // separately, with at most one wait each.
    const auto wait = [&](boost::asio::posix::descriptor_base::wait_type type, bool Socket::*pending, int flag) {
      socket.*pending = true;
      socket.descriptor->async_wait(
          type, [self = shared_from_this(), fd, id = socket.id, pending, flag](boost::system::error_code ec) {
            auto found = self->sockets_.find(fd);
            // If descriptor 12 was dropped with id 7 and came back with id 8, the old handler
            // stops here and leaves the new socket's flags untouched.
            if (found == self->sockets_.end() || found->second.id != id) return;  // forgotten meanwhile
            found->second.*pending = false;
            if (ec == boost::asio::error::operation_aborted) return;
            // libcurl acts first, since it may change or drop the socket; arm() then looks it up
            // afresh and follows the latest wish.
            self->act(fd, ec ? CURL_CSELECT_ERR : flag);
            self->arm(fd);
          });
    };
    if ((socket.wanted & CURL_POLL_IN) != 0 && !socket.reading) {
      wait(boost::asio::posix::descriptor_base::wait_read, &Socket::reading, CURL_CSELECT_IN);
    }
    if ((socket.wanted & CURL_POLL_OUT) != 0 && !socket.writing) {
      wait(boost::asio::posix::descriptor_base::wait_write, &Socket::writing, CURL_CSELECT_OUT);
    }
  }

  void set_timer(long timeout_ms) {
    // libcurl keeps a single timer, so each new value replaces the last and a negative one just
    // removes it. Zero still goes through the timer, because libcurl must not be re-entered from
    // its own callback.
    timer_.cancel();
    if (closing_ || timeout_ms < 0) return;
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Every readiness event and timeout passes through here, so finished transfers are collected
  // right after the step that may have ended them.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;  // `message` dies with the removal below
      finish(easy, [&](Transfer& t) { return outcome_of(t, result, limits_); });
    }
  }

  template <class Outcome>
  void finish(CURL* easy, Outcome outcome) {
    // Erasing the entry before anything is sent ensures a second finish() for the same handle does
    // nothing.
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    in_flight_.store(transfers_.size());
    // The outcome reads the status from the easy handle, so it is taken first. `t` then keeps that
    // handle alive until it has been removed from the multi handle.
    HttpFetch fetched = outcome(*t);
    curl_multi_remove_handle(multi_, easy);
    t->done->try_send(boost::system::error_code(), std::move(fetched));
  }

  // While transfers run: every tenth of a second, abort those whose caller has gone.
  void sweep() {
    sweeping_ = true;
    sweep_.expires_after(kCancelSweep);
    sweep_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // Cleared before the checks so that start() can begin a new chain if this one ends here.
      self->sweeping_ = false;
      if (ec || self->closing_) return;
      // Collected first, as finish() changes the map.
      std::vector<CURL*> gone;
      for (const auto& [easy, t] : self->transfers_) {
        if (t->cancel.cancelled()) gone.push_back(easy);
      }
      for (CURL* easy : gone) {
        self->finish(easy, [](Transfer&) {
          HttpFetch aborted;
          aborted.error = "the caller has gone";
          aborted.cancelled = true;
          return aborted;
        });
      }
      if (!self->transfers_.empty()) self->sweep();
    });
  }

  HttpClientLimits limits_;
  // Declared before the timers, which are constructed on it.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool closing_ = false;
  // Each key is the easy handle owned by its own value, so libcurl's messages lead straight to the
  // transfer.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::map<curl_socket_t, Socket> sockets_;
  std::uint64_t next_socket_id_ = 0;
  // Atomic because it is read off the strand; the map's size may only be read on it.
  std::atomic<std::size_t> in_flight_{0};
};

TileHttpClient::TileHttpClient(boost::asio::any_io_executor executor, HttpClientLimits limits)
    : engine_(std::make_shared<Engine>(std::move(executor), limits)) {}

TileHttpClient::~TileHttpClient() {
  // Does not wait for the shutdown: the posted handler holds the engine until close() has run on
  // the strand.
  boost::asio::post(engine_->strand(), [engine = engine_] { engine->close(); });
}

// A get() whose start has not yet run on the strand is not counted.
std::size_t TileHttpClient::transfers_in_flight() const { return engine_->in_flight(); }

boost::asio::awaitable<HttpFetch> TileHttpClient::get(std::string url, common::CancellationToken cancel) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Bound to the caller's executor, so the coroutine resumes there and not on the strand. The one
  // slot keeps an outcome that arrives before the receive below begins.
  auto done = std::make_shared<Completion>(executor, 1);
  boost::asio::post(engine_->strand(), [engine = engine_, url = std::move(url), cancel = std::move(cancel), done] {
    engine->start(url, cancel, done);
  });
  // as_tuple returns the error code as a value instead of throwing it.
  std::tuple<boost::system::error_code, HttpFetch> received =
      co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::move(std::get<1>(received));
}

std::string http_status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  // Codes absent from the table come out bare: 306 gives "306", and the 0 of a fetch without a
  // response gives "0".
  if (reason == nullptr) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace vantrel::services
