// The telemetry ingest over real UDP sockets on 127.0.0.1 (ports the system
// picks): datagrams merged into the snapshot store, the log lines, the filter on
// the bridge's address as it resolves and changes, and the end of the task.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "fixtures/bridge_encoder.hpp"
#include "fixtures/bridge_udp_sender.hpp"
#include "runtime/runtime.hpp"
#include "vantrel/common/log.hpp"
#include "vehicle/esp32_udp_listener.hpp"

namespace vantrel::vehicle {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using fixtures::BridgeBytes;
using fixtures::telemetry_datagram;
using test::eventually;
using test::field_of;
namespace lg = common::log;

constexpr std::int64_t kNow = 1'714'550'400'000;
constexpr std::int8_t kNoThermalByte = -128;

std::string text(const udp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

esp32can::UdpVehicleFast fast(float soc, float speed = 0) {
  esp32can::UdpVehicleFast record;
  record.soc_percent = soc;
  record.speed_kmh = speed;
  return record;
}

// The listener's end as text (the error has no empty value for a future to hold).
boost::asio::awaitable<std::string> ending(boost::asio::awaitable<esp32can::Esp32CanClientError> listener) {
  co_return (co_await std::move(listener)).message();
}

// A second sender on another loopback address.
class StrangerSender {
public:
  StrangerSender() : socket_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0)) {}
  void send(const udp::endpoint& to, const BridgeBytes& datagram) { socket_.send_to(boost::asio::buffer(datagram), to); }
  udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

private:
  boost::asio::io_context io_;
  udp::socket socket_;
};

class Esp32UdpListenerTest : public ::testing::Test {
protected:
  // Starts the listener on four ports of 127.0.0.1 and waits until all are bound.
  void start(std::optional<std::string> bridge_addr = std::nullopt, std::chrono::milliseconds warning_interval = 10s,
             Esp32UdpListenerOptions options = {}) {
    std::promise<std::vector<udp::endpoint>> bound;
    options.addresses = {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"};
    options.bridge_addr = std::move(bridge_addr);
    options.warning_interval = warning_interval;
    options.now_ms = [this] { return clock_.load(); };
    options.on_listening = [&bound](const std::vector<udp::endpoint>& local) { bound.set_value(local); };
    auto listening = bound.get_future();
    ended_ = boost::asio::co_spawn(runtime_.executor(),
                                   ending(run_esp32_udp_listener(store_, std::move(options), runtime_.blocking_pool())),
                                   boost::asio::use_future);
    ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
    ports_ = listening.get();
    ASSERT_EQ(ports_.size(), 4u);
  }

  // Sends `datagram` stamped `at` and waits until the store holds it.
  void publish(const BridgeBytes& datagram, std::size_t port, std::int64_t at) {
    clock_ = at;
    bridge_.send(ports_[port], datagram);
    ASSERT_TRUE(eventually([&] { return updated_ms() == at; })) << "not published";
  }

  // Sends `datagram`, which must not decode, and waits for its warning.
  void reject(const BridgeBytes& datagram, std::size_t port) {
    const std::size_t before = warnings().size();
    bridge_.send(ports_[port], datagram);
    ASSERT_TRUE(eventually([&] { return warnings().size() > before; })) << "no warning";
  }

  std::optional<std::int64_t> updated_ms() const {
    const auto snapshot = store_->latest();
    return snapshot ? std::optional(snapshot->updated_ms) : std::nullopt;
  }
  std::vector<lg::Event> warnings() const {
    std::vector<lg::Event> found;
    for (auto& e : capture_.events()) {
      if (e.level == lg::Level::Warn) found.push_back(std::move(e));
    }
    return found;
  }

  // Declared before the runtime, so that they outlive its threads.
  lg::ScopedCapture capture_{"vantrel::esp32_telemetry=trace"};
  std::atomic<std::int64_t> clock_{kNow};
  std::shared_ptr<Esp32SnapshotStore> store_ = std::make_shared<Esp32SnapshotStore>();
  fixtures::BridgeUdpSender bridge_;
  std::vector<udp::endpoint> ports_;
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::future<std::string> ended_;
};

TEST_F(Esp32UdpListenerTest, DatagramsOnAnyPortMergeIntoTheStore) {
  start();
  const auto events = capture_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message, "ESP32 UDP ingest (multi-port)");
  EXPECT_EQ(field_of(events.front(), "listen"), R"(["127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"])");
  EXPECT_FALSE(updated_ms());

  // Fast data on the energy port: the tag decides, the port only names the line.
  publish(telemetry_datagram("ESPF", fast(55.5f, 42)), 3, kNow + 1);
  auto snapshot = store_->latest();
  EXPECT_EQ(snapshot->vehicle.soc_percent, 55.5f);
  EXPECT_EQ(snapshot->vehicle.speed_kmh, 42);
  EXPECT_EQ(snapshot->vehicle.slow_counter_1, 0xFFFFFFFF);  // untouched defaults
  EXPECT_EQ(snapshot->energy, esp32can::EnergySnapshot{});
  // The datagram's trace line may come just after the store's update.
  ASSERT_TRUE(eventually([&] { return capture_.events().back().level == lg::Level::Trace; }));
  const auto traced = capture_.events().back();
  EXPECT_EQ(traced.message, "ESP32 UDP (energy)");
  EXPECT_EQ(field_of(traced, "src"), text(bridge_.local_endpoint()));

  // A short datagram and an unknown tag: a warning without the reason, the store unchanged.
  reject(BridgeBytes{'E', 'S', 'P'}, 1);
  reject(telemetry_datagram("ESPQ", fast(1)), 2);
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].message, fmt::format("ESP32 UDP decode failed on :{}", ports_[1].port()));
  EXPECT_EQ(field_of(warned[0], "len"), "3");
  EXPECT_EQ(field_of(warned[0], "src"), text(bridge_.local_endpoint()));
  EXPECT_EQ(warned[0].fields.size(), 2u);
  EXPECT_EQ(warned[1].message, fmt::format("ESP32 UDP decode failed on :{}", ports_[2].port()));
  EXPECT_EQ(updated_ms(), kNow + 1);

  // Thermal data; a list that is not 12 long leaves the old one.
  esp32can::ThermalSnapshot thermal;
  thermal.thermal_value_1 = 21.5f;
  thermal.thermal_list.assign(10, 5);
  publish(telemetry_datagram("ESPX", thermal), 0, kNow + 2);
  snapshot = store_->latest();
  EXPECT_EQ(snapshot->vehicle.thermal_value_1, 21.5f);
  EXPECT_EQ(snapshot->vehicle.thermal_list, std::vector<std::int8_t>(12, kNoThermalByte));
  EXPECT_EQ(snapshot->vehicle.soc_percent, 55.5f);

  // Fast and slow together rebuild the state: the thermal values return to their defaults.
  esp32can::UdpVehicleSlow slow;
  slow.cell_values.assign(96, 3700);
  publish(telemetry_datagram("ESPT", fast(60), slow), 2, kNow + 3);
  snapshot = store_->latest();
  EXPECT_EQ(snapshot->vehicle.thermal_value_1, -1000);
  EXPECT_EQ(snapshot->vehicle.cell_values.size(), 96u);
  EXPECT_EQ(snapshot->vehicle.soc_percent, 60);

  // A full state whose energy record is cut short: not published, yet merged, so
  // the next datagram that decodes brings it along.
  esp32can::VehicleState state;
  state.speed_kmh = 77;
  esp32can::EnergySnapshot energy;
  energy.usable_kwh = 12;
  BridgeBytes cut = telemetry_datagram("ESPC", state, energy);
  cut.pop_back();
  reject(cut, 1);
  EXPECT_EQ(updated_ms(), kNow + 3);
  publish(telemetry_datagram("ESPE", energy), 3, kNow + 4);
  snapshot = store_->latest();
  EXPECT_EQ(snapshot->vehicle.speed_kmh, 77);
  EXPECT_EQ(snapshot->energy.usable_kwh, 12);

  // A full state alone resets the energy.
  publish(telemetry_datagram("ESPC", state), 1, kNow + 5);
  EXPECT_EQ(store_->latest()->energy, esp32can::EnergySnapshot{});
  EXPECT_EQ(warnings().size(), 3u);
}

TEST_F(Esp32UdpListenerTest, WithTheBridgesAddressSetOnlyItsHostIsHeard) {
  start("127.0.0.1:5570", 200ms);
  StrangerSender stranger;
  // The socket's queue keeps the order: once the bridge's datagram is in, so is
  // everything sent before it.
  for (int i = 0; i < 3; ++i) stranger.send(ports_[1], telemetry_datagram("ESPF", fast(99)));
  publish(telemetry_datagram("ESPF", fast(10)), 1, kNow + 1);
  EXPECT_EQ(store_->latest()->vehicle.soc_percent, 10);

  auto warned = warnings();
  ASSERT_EQ(warned.size(), 1u);  // one line for the burst
  EXPECT_EQ(warned[0].message, "ESP32 UDP datagram dropped: its source is not the bridge");
  EXPECT_EQ(field_of(warned[0], "src"), text(stranger.local_endpoint()));
  EXPECT_EQ(field_of(warned[0], "bridge"), "127.0.0.1:5570");
  EXPECT_EQ(field_of(warned[0], "dropped"), "1");

  std::this_thread::sleep_for(250ms);
  stranger.send(ports_[2], telemetry_datagram("ESPF", fast(99)));
  publish(telemetry_datagram("ESPF", fast(20)), 2, kNow + 2);
  EXPECT_EQ(store_->latest()->vehicle.soc_percent, 20);
  warned = warnings();
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(field_of(warned[1], "dropped"), "3");  // the two held back, and this one
}

// The bridge's name does not resolve while the vehicle network is down: the
// ingest runs on, drops every datagram, looks the name up again and again, and
// hears the bridge once it resolves, then follows it to another address.
TEST_F(Esp32UdpListenerTest, ABridgeAddressThatResolvesLaterIsFollowed) {
  // The name service, shared with the listener's lookups (which may outlive this body).
  struct Names {
    std::mutex mutex;
    std::optional<boost::asio::ip::address> answer;  // none: the name does not resolve
    std::atomic<int> lookups = 0;
  };
  const auto names = std::make_shared<Names>();
  Esp32UdpListenerOptions options;
  options.bridge_lookup_interval = 10ms;
  options.resolve_bridge =
      [names](std::string target) -> boost::asio::awaitable<esp32can::Esp32Result<esp32can::ResolvedAddress>> {
    ++names->lookups;
    std::lock_guard lock(names->mutex);
    if (target != "bridge.car:5570" || !names->answer) {
      co_return std::unexpected(esp32can::Esp32CanClientError::io("failed to resolve bridge.car"));
    }
    co_return esp32can::ResolvedAddress{.addresses = {*names->answer}, .port = 5570};
  };
  start("bridge.car:5570", 10s, std::move(options));
  auto resolve_to = [&](const char* address) {
    std::lock_guard lock(names->mutex);
    names->answer = boost::asio::ip::make_address(address);
  };
  // Whether `sender` is heard: its datagram (its state of charge marks it; others
  // sent earlier may still be on their way) reaches the store.
  auto heard = [&](auto& sender, std::int64_t at) {
    clock_ = at;
    const auto mark = static_cast<float>(at - kNow);
    return eventually([&] {
      sender.send(ports_[1], telemetry_datagram("ESPF", fast(mark)));
      const auto snapshot = store_->latest();
      return snapshot && snapshot->updated_ms == at && snapshot->vehicle.soc_percent == mark;
    });
  };
  auto lookup_warnings = [&] {
    return std::ranges::count_if(warnings(), [](const lg::Event& e) {
      return e.message == "ESP32 bridge address does not resolve; looking it up again";
    });
  };

  ASSERT_TRUE(eventually([&] { return names->lookups >= 5; }));
  bridge_.send(ports_[1], telemetry_datagram("ESPF", fast(1)));
  ASSERT_TRUE(eventually([&] { return warnings().size() >= 2; }));
  EXPECT_FALSE(updated_ms()) << "nothing is taken before the bridge's address is known";
  EXPECT_EQ(lookup_warnings(), 1) << "one warning per interval";
  const auto warned = warnings();
  EXPECT_EQ(field_of(warned[0], "bridge"), "bridge.car:5570");
  EXPECT_EQ(field_of(warned[0], "error"), "I/O error: failed to resolve bridge.car");
  EXPECT_EQ(warned[1].message, "ESP32 UDP datagram dropped: its source is not the bridge");

  resolve_to("127.0.0.1");
  ASSERT_TRUE(heard(bridge_, kNow + 1));
  StrangerSender moved;  // the bridge's new address: 127.0.0.2
  resolve_to("127.0.0.2");
  ASSERT_TRUE(heard(moved, kNow + 2));
  // The old address is now a stranger's: its cells never reach the store (the
  // socket's queue keeps the order, so it was handled before what follows).
  esp32can::UdpVehicleSlow slow;
  slow.cell_values.assign(96, 3700);
  bridge_.send(ports_[1], telemetry_datagram("ESPS", slow));
  ASSERT_TRUE(heard(moved, kNow + 3));
  EXPECT_EQ(store_->latest()->vehicle.cell_values, std::vector<std::uint16_t>(esp32can::kDefaultCellCount));
  EXPECT_EQ(ended_.wait_for(0s), std::future_status::timeout) << "the ingest runs on";
}

TEST_F(Esp32UdpListenerTest, ABridgeAddressWithoutAPortNeverEndsTheIngest) {
  start("127.0.0.1");
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
  EXPECT_EQ(warnings()[0].message, "ESP32 bridge address does not resolve; looking it up again");
  EXPECT_EQ(field_of(warnings()[0], "error"), "I/O error: invalid socket address");
  EXPECT_EQ(ended_.wait_for(0s), std::future_status::timeout);
}

TEST_F(Esp32UdpListenerTest, TheListenerEndsWithTheFirstFailure) {
  auto ended = boost::asio::co_spawn(
      runtime_.executor(),
      ending(run_esp32_udp_listener(store_, {.addresses = {"127.0.0.1:0", ":9000"}}, runtime_.blocking_pool())),
      boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "I/O error: empty host name");
}

TEST_F(Esp32UdpListenerTest, TheIngestTaskLogsTheListenersEnd) {
  ::unsetenv("ESP32_TCP_ADDR");
  ::setenv("ESP32_UDP_BIND", ":9000", 1);
  auto ended = boost::asio::co_spawn(runtime_.executor(), run_esp32_udp_ingest(store_, runtime_.blocking_pool()),
                                     boost::asio::use_future);
  // (The variable is read by the task, so it stays set until the task is over.)
  const bool over = ended.wait_for(5s) == std::future_status::ready;
  ::unsetenv("ESP32_UDP_BIND");
  ASSERT_TRUE(over);
  const auto events = capture_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().level, lg::Level::Error);
  EXPECT_EQ(events.back().target, "vantrel");
  EXPECT_EQ(events.back().message, "ESP32 UDP listener failed: I/O error: empty host name");
  EXPECT_FALSE(updated_ms());
}

}  // namespace
}  // namespace vantrel::vehicle
