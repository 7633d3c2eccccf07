// Telemetry over real UDP sockets on 127.0.0.1, on ports the system picks.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "esp32can/udp.hpp"
#include "esp32can/udp_receiver.hpp"
#include "fixtures/bridge_encoder.hpp"
#include "fixtures/bridge_udp_sender.hpp"

namespace esp32can {
namespace {

using boost::asio::ip::udp;
using vantrel::fixtures::BridgeBytes;
using vantrel::fixtures::telemetry_datagram;
using Sockets = std::vector<udp::socket>;

// Drives one coroutine to its end on the calling thread. The spawned task counts as work, so run()
// returns once it has finished and nothing else is pending on `io`. That leaves the context
// stopped, and without restart() the next call on the same `io` would return before its task ran.
// get() hands over the result or rethrows what the coroutine threw.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

// One handled datagram: `length` is what the receive delivered, after any cut, and `outcome` is
// "ok" or the merge's error message.
struct Seen {
  std::size_t socket;
  udp::endpoint source;
  std::size_t length;
  std::string outcome;
};

// Binds on `io`, which the sockets then live on.
Esp32Result<Sockets> bind(boost::asio::io_context& io, std::vector<std::string> addresses) {
  // The pool may be local because run() returns only after the bind has finished with its
  // executor.
  boost::asio::thread_pool resolver(1);
  return run(io, bind_udp_sockets(std::move(addresses), resolver.get_executor()));
}

// The merge fed by receive_datagrams on its own thread, as the service runs it.
class Receiver {
public:
  // Binds every address, then receives on a thread of its own.
  explicit Receiver(std::vector<std::string> addresses) {
    // Binding completes on the constructing thread, so the ports are known before the receiving
    // thread exists.
    auto sockets = bind(io_, std::move(addresses));
    if (!sockets) throw std::runtime_error(sockets.error().message());
    sockets_ = std::move(*sockets);
    // Spawned before the thread starts: with no work queued, io_.run() would return at once and
    // end the thread.
    ended_ = boost::asio::co_spawn(io_, receive(), boost::asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although receives are still pending. The join must come before the
  // members go, since the thread uses them.
  ~Receiver() {
    io_.stop();
    thread_.join();
  }

  udp::endpoint endpoint(std::size_t socket) const { return sockets_[socket].local_endpoint(); }

  // Waits (a few seconds at most) until `count` datagrams were handled.
  std::vector<Seen> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout the list is returned as it stands, so callers check its size before indexing.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= count; });
    return seen_;
  }
  // Returns a copy made under the lock, because take() may change the merge on the other thread
  // meanwhile.
  VehicleState vehicle() {
    std::lock_guard lock(mutex_);
    return merge_.vehicle();
  }
  EnergySnapshot energy() {
    std::lock_guard lock(mutex_);
    return merge_.energy();
  }

  // Closes one socket on the receiving thread; its receive ends the whole call.
  std::optional<Esp32CanClientError> close_and_wait(std::size_t socket) {
    // Posted rather than called here, so that the socket is touched on the thread that is
    // receiving from it.
    boost::asio::post(io_, [this, socket] { sockets_[socket].close(); });
    // Empty here means the receive did not end in time. get() uses up the future, so a Receiver
    // supports one successful call.
    if (ended_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

private:
  boost::asio::awaitable<std::optional<Esp32CanClientError>> receive() {
    co_return co_await receive_datagrams(sockets_, [this](const ReceivedDatagram& d) { take(d); });
  }

  void take(const ReceivedDatagram& d) {
    // One lock spans the merge and the list entry: a waiter that sees n entries also sees what
    // those n datagrams did to the merge.
    std::lock_guard lock(mutex_);
    const auto applied = merge_.ingest(d.bytes);
    seen_.push_back({d.socket_index, d.source, d.bytes.size(), applied ? "ok" : applied.error().message()});
    changed_.notify_all();
  }

  // Declared before the sockets so that it is destroyed after them.
  boost::asio::io_context io_;
  Sockets sockets_;
  std::future<std::optional<Esp32CanClientError>> ended_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Esp32TelemetryMerge merge_;
  std::vector<Seen> seen_;
};

TEST(TelemetryReceiver, EverySocketFeedsTheOneMerge) {
  Receiver receiver({"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"});
  vantrel::fixtures::BridgeUdpSender bridge;

  UdpVehicleFast fast;
  fast.soc_percent = 55.5f;
  fast.speed_kmh = 42;
  bridge.send(receiver.endpoint(3), telemetry_datagram("ESPF", fast));  // any tag on any port
  bridge.send(receiver.endpoint(1), BridgeBytes{'E', 'S', 'P'});
  // An empty UDP datagram is still delivered, with length 0, and must not end the receive loop.
  bridge.send(receiver.endpoint(0), BridgeBytes{});
  EnergySnapshot energy;
  energy.usable_kwh = 12;
  BridgeBytes long_datagram = telemetry_datagram("ESPE", energy);
  long_datagram.resize(20000, 0xEE);  // arrives cut, and still decodes
  bridge.send(receiver.endpoint(2), long_datagram);

  // Across sockets the order of arrival is not fixed.
  auto seen = receiver.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  // Each socket got exactly one datagram, so after sorting, seen[i] belongs to socket i.
  std::ranges::sort(seen, {}, &Seen::socket);
  EXPECT_EQ(seen[0].outcome, "short UDP packet: expected at least 4 bytes, got 0");
  EXPECT_EQ(seen[1].length, 3u);
  EXPECT_EQ(seen[1].outcome, "short UDP packet: expected at least 4 bytes, got 3");
  EXPECT_EQ(seen[2].length, kUdpReceiveBufferSize);
  EXPECT_EQ(seen[2].outcome, "ok");
  EXPECT_EQ(seen[3].length, telemetry_datagram("ESPF", fast).size());
  EXPECT_EQ(seen[3].source, bridge.local_endpoint());
  EXPECT_EQ(seen[3].outcome, "ok");
  EXPECT_EQ(receiver.vehicle().soc_percent, 55.5f);
  EXPECT_EQ(receiver.vehicle().speed_kmh, 42);
  EXPECT_EQ(receiver.energy().usable_kwh, 12);

  // One socket's end ends the others' receives and returns its error.
  const auto ended = receiver.close_and_wait(2);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind(), Esp32CanClientError::Kind::Io);
}

TEST(TelemetryReceiver, BindsNamesAndEndsWithTheFirstFailure) {
  boost::asio::io_context io;
  const auto named = bind(io, {"localhost:0"});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(named->front().local_endpoint().address().is_loopback());

  // `taken` keeps its socket open to the end of the test, which keeps the port in `busy` occupied.
  auto taken = bind(io, {"127.0.0.1:0"});
  ASSERT_TRUE(taken);
  const std::string busy = "127.0.0.1:" + std::to_string((*taken)[0].local_endpoint().port());

  struct Case {
    std::vector<std::string> addresses;
    std::string error;
  } cases[] = {
      {{"127.0.0.1:0", busy}, "I/O error: Address already in use (os error 98)"},
      {{":0"}, "I/O error: empty host name"},
      {{"127.0.0.1"}, "I/O error: invalid socket address"},
      {{"127.0.0.1:99999"}, "I/O error: invalid port value"},
  };
  for (const auto& c : cases) {
    const auto result = bind(io, c.addresses);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

}  // namespace
}  // namespace esp32can
