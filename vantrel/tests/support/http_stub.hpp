/*
 * Answers HTTP requests from a coroutine server that runs on one background thread. An accept loop
 * hands each connection to its own coroutine, which reads the request head, records the path,
 * builds the reply from the stored settings and closes. The test thread changes those settings and
 * reads the paths while the server runs, so both sides take the same mutex.
 */
#pragma once
// A tile upstream for tests: an HTTP/1.1 responder on 127.0.0.1 with its own
// thread. Every GET gets the status and body set last; requests are counted
// and their paths kept. One request per connection. Stops with the object.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace vantrel::test {

class HttpStub {
public:
  // Port 0 lets the system choose a free port. The acceptor is listening once constructed, so
  // url() is valid and clients can connect before the thread runs.
  HttpStub() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Queued before the thread starts, because run() returns at once when the context has no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpStub() {
    // The accept loop never ends by itself, so run() has to be stopped before the join; the join
    // then keeps the thread from using members during their destruction.
    io_.stop();
    thread_.join();
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

  // `headers`: further header lines, each ending in "\r\n".
  void respond(int status, std::string body, std::string headers = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      // Detached, so a slow client does not hold up the next accept.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    try {
      // A head longer than 64 KiB makes the read fail, and the connection closes without a reply.
      boost::asio::streambuf head(64 * 1024);
      co_await boost::asio::async_read_until(socket, head, "\r\n\r\n", boost::asio::use_awaitable);
      std::string request(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
      // "GET /path HTTP/1.1"
      const auto first = request.find(' ');
      // For "GET /t/1 HTTP/1.1", first is 3 and second is 8, so the path is the 4 characters from
      // index 4.
      const auto second = request.find(' ', first + 1);
      std::string response;
      {
        // The path is stored before the reply is sent, so a client that has its answer is already
        // counted. The block ends the lock before the co_await below, so it is not held across a
        // suspension.
        std::lock_guard lock(mutex_);
        paths_.push_back(request.substr(first + 1, second - first - 1));
        response = fmt::format("HTTP/1.1 {} Stub\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status_,
                               body_.size(), headers_, body_);
      }
      co_await boost::asio::async_write(socket, boost::asio::buffer(response), boost::asio::use_awaitable);
    } catch (const std::exception&) {
      // the client went away
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string headers_;
  std::vector<std::string> paths_;
};

}  // namespace vantrel::test
