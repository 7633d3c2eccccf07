/*
 * Runs a loopback HTTP server that answers each request only after a set delay and counts how
 * requests end. One background thread drives everything: the accept loop spawns a coroutine per
 * connection, which serves a single request. The counters sit behind a mutex because other threads
 * read them while that thread updates them.
 */
#include "fixtures/slow_http_upstream.hpp"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace vantrel::fixtures {

namespace {
// Errors arrive as values in a tuple instead of exceptions, so a client hanging up is an ordinary
// result.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
}  // namespace

SlowHttpUpstream::SlowHttpUpstream(std::chrono::milliseconds delay)
    : delay_(delay), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

SlowHttpUpstream::~SlowHttpUpstream() {
  io_.stop();
  // The thread uses the members, so it must have ended before they are destroyed.
  thread_.join();
}

std::string SlowHttpUpstream::url() const {
  return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
}

std::size_t SlowHttpUpstream::open_requests() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t SlowHttpUpstream::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::size_t SlowHttpUpstream::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

boost::asio::awaitable<void> SlowHttpUpstream::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
  }
}

boost::asio::awaitable<void> SlowHttpUpstream::serve(boost::asio::ip::tcp::socket socket) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::streambuf head(64 * 1024);
  auto [read_error, n] = co_await boost::asio::async_read_until(socket, head, "\r\n\r\n", kTuple);
  // A connection that ends before its head is complete, or whose head exceeds 64 KiB, is not
  // counted.
  if (read_error) co_return;
  const std::string request(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
  const auto first = request.find(' ');
  // The path lies between the first two spaces: "GET /a/1 HTTP/1.1" has them at 3 and 8, giving
  // the 4 characters "/a/1".
  const auto second = request.find(' ', first + 1);
  const std::string path = request.substr(first + 1, second - first - 1);
  {
    std::lock_guard lock(mutex_);
    ++open_;
  }

  // Hold the request, unless the client closes its end first (a read then ends).
  boost::asio::steady_timer timer(io_, delay_);
  std::array<char, 1> byte{};
  std::variant<std::tuple<boost::system::error_code>, std::tuple<boost::system::error_code, std::size_t>> first_done =
      co_await (timer.async_wait(kTuple) || socket.async_read_some(boost::asio::buffer(byte), kTuple));
  // Neither side throws, so the first to finish wins and the other is cancelled. Index 1 is the
  // read, whether it met an end of stream, an error or a byte; a client must therefore send
  // nothing more while it waits.
  if (first_done.index() == 1) {
    std::lock_guard lock(mutex_);
    --open_;
    ++abandoned_;
    co_return;
  }
  const std::string body = "tile:" + path;
  const std::string response =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
  auto [write_error, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(response), kTuple);
  std::lock_guard lock(mutex_);
  // The request stays open until its reply is written; a failed write counts as abandoned.
  --open_;
  if (write_error) {
    ++abandoned_;
  } else {
    ++answered_;
  }
}

}  // namespace vantrel::fixtures
