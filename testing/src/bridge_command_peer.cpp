/*
 * Plays the device end of a TCP command link for tests. A background thread runs the io context:
 * one coroutine accepts loopback connections and starts another for each, which reads commands,
 * records them and sends the scripted reply. The test thread sets the script and reads the record,
 * so both are guarded by one mutex. The reply is looked up after its command has arrived, so the
 * script should be set before that.
 */
#include "fixtures/bridge_command_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace vantrel::fixtures {

namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;

// Errors arrive as the first tuple element instead of being thrown, so a dropped connection just
// ends its coroutine.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Payload length of the commands with a fixed payload; 0x0C and 0x0D carry a u16
// length and the URL.
std::size_t fixed_payload_length(std::uint8_t code) {
  switch (code) {
    case 0x06: return 1;
    case 0x0A: return 8;
    default: return 0;
  }
}

bool has_url(std::uint8_t code) { return code == 0x0C || code == 0x0D; }

awaitable<void> pause(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(kTuple);
}

}  // namespace

BridgeReply bridge_ack() { return BridgeReply{.bytes = {0xAA}}; }
BridgeReply bridge_nak() { return BridgeReply{.bytes = {0xFF}}; }
BridgeReply bridge_silence() { return BridgeReply{.close_after = false}; }

// Port 0 lets the system choose a free port. The accept loop is queued before the thread starts,
// because run() returns at once when it has no work.
BridgeCommandPeer::BridgeCommandPeer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
  boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

BridgeCommandPeer::~BridgeCommandPeer() {
  // Stopping makes run() return even with clients connected; the join has to finish before the
  // members that thread uses are destroyed.
  io_.stop();
  thread_.join();
}

std::string BridgeCommandPeer::address() const {
  return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
}

void BridgeCommandPeer::script(std::vector<std::vector<BridgeReply>> connections) {
  std::lock_guard lock(mutex_);
  script_ = std::move(connections);
}

std::size_t BridgeCommandPeer::connections() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

bool BridgeCommandPeer::wait_for_connections(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return accepted_.wait_for(lock, std::chrono::seconds(2), [&] { return commands_.size() >= count; });
}

std::vector<std::vector<BridgeCommand>> BridgeCommandPeer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Past the end of the script the last entry repeats: with two scripted connections, the third
// (index 2) uses entry 1, and the same holds for commands. An empty script or an empty reply list
// acknowledges.
BridgeReply BridgeCommandPeer::reply_for(std::size_t connection, std::size_t command) const {
  std::lock_guard lock(mutex_);
  if (script_.empty()) return bridge_ack();
  const auto& replies = script_[std::min(connection, script_.size() - 1)];
  if (replies.empty()) return bridge_ack();
  return replies[std::min(command, replies.size() - 1)];
}

awaitable<void> BridgeCommandPeer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    std::size_t connection;
    {
      // Index and slot are taken under one lock, and slots are not removed, so the index stays
      // valid for serve().
      std::lock_guard lock(mutex_);
      connection = commands_.size();
      commands_.emplace_back();
    }
    accepted_.notify_all();
    boost::asio::co_spawn(io_, serve(std::move(socket), connection), boost::asio::detached);
  }
}

awaitable<void> BridgeCommandPeer::serve(tcp::socket socket, std::size_t connection) {
  for (std::size_t k = 0;; ++k) {
    BridgeCommand command;
    if (auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(&command.code, 1), kTuple); ec) {
      co_return;  // the client closed the connection
    }
    std::size_t length = fixed_payload_length(command.code);
    if (has_url(command.code)) {
      std::uint8_t prefix[2];
      if (auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(prefix), kTuple); ec) co_return;
      command.payload.assign(prefix, prefix + 2);
      // Low byte first: 0x2C 0x01 gives 0x2C | 0x100 = 300. The prefix stays in the payload, which
      // then holds 302 bytes.
      length = prefix[0] | (prefix[1] << 8);
    }
    const std::size_t start = command.payload.size();
    command.payload.resize(start + length);
    if (length > 0) {
      auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(command.payload.data() + start, length), kTuple);
      if (ec) co_return;
    }
    {
      // Recorded before the reply goes out, so a client that has its answer finds the command in
      // commands(). The block releases the mutex before the next co_await.
      std::lock_guard lock(mutex_);
      commands_[connection].push_back(command);
    }

    const BridgeReply reply = reply_for(connection, k);
    co_await pause(reply.delay);
    if (reply.trickle.count() > 0) {
      for (std::uint8_t byte : reply.bytes) {
        if (auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(&byte, 1), kTuple); ec) co_return;
        co_await pause(reply.trickle);
      }
    } else if (!reply.bytes.empty()) {
      if (auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(reply.bytes), kTuple); ec) co_return;
    }
    if (reply.close_after) {
      boost::system::error_code ignored;
      // Ends only the sending side, so the client reads the reply and then end of stream; the
      // socket closes when the coroutine is done.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace vantrel::fixtures
