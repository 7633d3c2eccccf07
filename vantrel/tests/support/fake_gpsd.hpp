#pragma once
// A gpsd stand-in on 127.0.0.1 for tests of the gpsd reader: it serves one
// scripted session per connection, in order. A session waits for the client's
// first line (the watch command), writes its lines, then closes, goes silent, or
// writes whatever the test feeds it from then on. Connections beyond the script
// are held silent. It records when each connection came and what the client sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vantrel::test {

class FakeGpsd {
public:
  struct Session {
    std::vector<std::string> lines;  // written one by one, as given
    // Fed: the lines given to `feed`, as they come, until the client drops.
    enum class End { Close, Silent, Fed } end = End::Close;
    std::chrono::milliseconds pause{0};  // before each line
  };

  struct Connection {
    std::chrono::steady_clock::time_point accepted;
    std::string first_line;  // what the client sent up to its first line feed
  };

  FakeGpsd(const boost::asio::any_io_executor& executor, std::vector<Session> script)
      : state_(std::make_shared<State>(executor, std::move(script))) {
    boost::asio::co_spawn(executor, serve(state_), boost::asio::detached);
  }

  std::uint16_t port() const { return state_->port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // Written by every fed session that is open now or opens later.
  void feed(std::string line) {
    std::lock_guard lock(state_->mutex);
    state_->fed.push_back(std::move(line));
  }

  std::vector<Connection> connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
  }

  // Waits (polling) until `count` connections have sent their first line.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->greeted >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

private:
  using tcp = boost::asio::ip::tcp;

  // Shared with the serving tasks, which may outlive this object until the
  // runtime ends.
  struct State {
    State(const boost::asio::any_io_executor& executor, std::vector<Session> s)
        : acceptor(executor, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          port(acceptor.local_endpoint().port()),
          script(std::move(s)) {}
    tcp::acceptor acceptor;
    std::uint16_t port;
    std::vector<Session> script;
    std::mutex mutex;
    std::vector<Connection> connections;  // guarded by `mutex`
    std::size_t greeted = 0;              // guarded by `mutex`
    std::vector<std::string> fed;         // guarded by `mutex`
  };

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state) {
    for (std::size_t index = 0;; ++index) {
      auto [error, socket] = co_await state->acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      const auto accepted = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(state->mutex);
        state->connections.push_back({accepted, {}});
      }
      const Session session = index < state->script.size() ? state->script[index] : Session{.lines = {}, .end = Session::End::Silent};
      boost::asio::co_spawn(state->acceptor.get_executor(), serve_one(state, std::move(socket), session, index),
                            boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> serve_one(std::shared_ptr<State> state, tcp::socket socket, Session session,
                                                std::size_t index) {
    constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::string received;
    auto [read_error, n] =
        co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(received), '\n', tuple_awaitable);
    {
      std::lock_guard lock(state->mutex);
      state->connections[index].first_line = read_error ? received : received.substr(0, n);
      ++state->greeted;
    }
    if (read_error) co_return;
    boost::asio::steady_timer timer(socket.get_executor());
    for (const std::string& line : session.lines) {
      if (session.pause.count() > 0) {
        timer.expires_after(session.pause);
        co_await timer.async_wait(tuple_awaitable);
      }
      auto [write_error, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(line), tuple_awaitable);
      if (write_error) co_return;
    }
    if (session.end == Session::End::Close) co_return;
    if (session.end == Session::End::Fed) co_return co_await write_fed(state, socket);
    // Silent: keep the connection until the client drops it.
    char sink[256];
    for (;;) {
      auto [error, ignored] = co_await socket.async_read_some(boost::asio::buffer(sink), tuple_awaitable);
      if (error) co_return;
    }
  }

  // Polled: a test feeds a few lines, and a short wait is all it costs.
  static boost::asio::awaitable<void> write_fed(std::shared_ptr<State> state, tcp::socket& socket) {
    constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::steady_timer timer(socket.get_executor());
    for (std::size_t written = 0;;) {
      std::string lines;
      {
        std::lock_guard lock(state->mutex);
        for (; written < state->fed.size(); ++written) lines += state->fed[written];
      }
      if (!lines.empty()) {
        auto [error, ignored] = co_await boost::asio::async_write(socket, boost::asio::buffer(lines), tuple_awaitable);
        if (error) co_return;
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(tuple_awaitable);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace vantrel::test
