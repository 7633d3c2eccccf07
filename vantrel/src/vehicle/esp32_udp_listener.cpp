#include "vehicle/esp32_udp_listener.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "esp32can/socket_address.hpp"
#include "esp32can/udp.hpp"
#include "esp32can/udp_receiver.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/log.hpp"
#include "vehicle/esp32_telemetry_settings.hpp"

namespace vantrel::vehicle {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using common::log::field;

constexpr common::log::Logger log("vantrel::esp32_telemetry");
// The task's end is reported by the service itself.
constexpr common::log::Logger service_log("vantrel");

// The success line of each socket, in binding order.
constexpr std::array<std::string_view, 4> kSocketLabels = {"ESP32 UDP (thermal)", "ESP32 UDP (fast)",
                                                           "ESP32 UDP (slow)", "ESP32 UDP (energy)"};

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// An IPv4 peer seen through a dual-stack socket is still that IPv4 address.
asio::ip::address plain_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// At most one warning of a kind per interval.
class WarningGate {
public:
  explicit WarningGate(std::chrono::milliseconds interval) : interval_(interval) {}
  // Whether a warning may be logged now; if so, the next must wait the interval.
  bool open() {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
  }

private:
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The bridge's addresses as last looked up: written by the lookup loop, read
// for every datagram.
class BridgeAddresses {
public:
  // False while the bridge's host has never resolved.
  bool contains(const asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(addresses_, address) != addresses_.end();
  }
  // Whether the addresses changed.
  bool replace(std::vector<asio::ip::address> addresses) {
    std::lock_guard lock(mutex_);
    if (addresses == addresses_) return false;
    addresses_ = std::move(addresses);
    return true;
  }

private:
  mutable std::mutex mutex_;
  std::vector<asio::ip::address> addresses_;  // guarded by `mutex_`
};

// Looks up the bridge's host once: new addresses replace the old ones (INFO),
// a failure keeps them (WARN, at most once per interval).
asio::awaitable<void> look_up_bridge(const Esp32UdpListenerOptions& options, BridgeAddresses& bridge,
                                     WarningGate& warnings) {
  auto resolved = co_await options.resolve_bridge(*options.bridge_addr);
  if (!resolved) {
    if (warnings.open()) {
      log.warn({field("bridge", *options.bridge_addr), field("error", resolved.error().message())},
               "ESP32 bridge address does not resolve; looking it up again");
    }
    co_return;
  }
  std::vector<asio::ip::address> addresses;
  std::vector<std::string> texts;
  for (const auto& address : resolved->addresses) {
    addresses.push_back(plain_address(address));
    texts.push_back(addresses.back().to_string());
  }
  if (bridge.replace(std::move(addresses))) {
    log.info({field("bridge", *options.bridge_addr), field("addresses", fmt::format("{}", texts))},
             "ESP32 bridge address resolved");
  }
}

// Looks up the bridge's host every interval, for as long as the ingest runs.
asio::awaitable<void> follow_bridge(const Esp32UdpListenerOptions& options, BridgeAddresses& bridge,
                                    WarningGate& warnings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options.bridge_lookup_interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_await look_up_bridge(options, bridge, warnings);
  }
}

// Turns datagrams into published snapshots; runs on the receiver's strand only.
class DatagramIngest {
public:
  DatagramIngest(std::shared_ptr<Esp32SnapshotStore> store, const Esp32UdpListenerOptions& options,
                 const BridgeAddresses& bridge, std::vector<std::uint16_t> local_ports)
      : store_(std::move(store)),
        options_(options),
        bridge_(bridge),
        local_ports_(std::move(local_ports)),
        dropped_warnings_(options.warning_interval) {}

  void take(const esp32can::ReceivedDatagram& datagram) {
    if (options_.bridge_addr && !from_bridge(datagram.source)) {
      drop(datagram.source);
      return;
    }
    if (const auto applied = merge_.ingest(datagram.bytes); !applied) {
      // The reason stays out of the log: a sender cannot fill it with its bytes.
      log.warn({field("src", endpoint_text(datagram.source)), field("len", datagram.bytes.size())},
               "ESP32 UDP decode failed on :{}", local_ports_[datagram.socket_index]);
      return;
    }
    // Copying into the buffers of the snapshot the store gave back allocates
    // nothing while the lists keep their lengths.
    next_.vehicle = merge_.vehicle();
    next_.energy = merge_.energy();
    next_.updated_ms = options_.now_ms();
    store_->exchange(next_);
    if (log.enabled(common::log::Level::Trace)) {
      const std::string_view label =
          datagram.socket_index < kSocketLabels.size() ? kSocketLabels[datagram.socket_index] : "ESP32 UDP";
      log.trace({field("src", endpoint_text(datagram.source))}, "{}", label);
    }
  }

private:
  bool from_bridge(const udp::endpoint& source) const { return bridge_.contains(plain_address(source.address())); }

  void drop(const udp::endpoint& source) {
    ++dropped_;
    if (!dropped_warnings_.open()) return;
    log.warn({field("src", endpoint_text(source)), field("bridge", *options_.bridge_addr), field("dropped", dropped_)},
             "ESP32 UDP datagram dropped: its source is not the bridge");
    dropped_ = 0;
  }

  std::shared_ptr<Esp32SnapshotStore> store_;
  const Esp32UdpListenerOptions& options_;
  const BridgeAddresses& bridge_;
  std::vector<std::uint16_t> local_ports_;
  esp32can::Esp32TelemetryMerge merge_;
  Esp32Snapshot next_;
  // Datagrams dropped since the last warning about them.
  std::uint64_t dropped_ = 0;
  WarningGate dropped_warnings_;
};

}  // namespace

Esp32UdpListenerOptions Esp32UdpListenerOptions::from_env() {
  return {.addresses = esp32_udp_bind_hosts(esp32_udp_bind()), .bridge_addr = common::env_text("ESP32_TCP_ADDR")};
}

asio::awaitable<esp32can::Esp32CanClientError> run_esp32_udp_listener(std::shared_ptr<Esp32SnapshotStore> store,
                                                                      Esp32UdpListenerOptions options,
                                                                      asio::thread_pool& blocking_pool) {
  if (!options.resolve_bridge) {
    options.resolve_bridge = [blocking = blocking_pool.get_executor()](std::string target) {
      return esp32can::resolve_socket_address(std::move(target), blocking);
    };
  }
  // The first lookup comes before the sockets open, so that a bridge that
  // resolves at once is heard from the first datagram.
  BridgeAddresses bridge;
  WarningGate lookup_warnings(options.warning_interval);
  if (options.bridge_addr) co_await look_up_bridge(options, bridge, lookup_warnings);

  auto sockets = co_await esp32can::bind_udp_sockets(options.addresses, blocking_pool.get_executor());
  if (!sockets) co_return std::move(sockets.error());
  log.info({field("listen", fmt::format("{}", options.addresses))}, "ESP32 UDP ingest (multi-port)");

  std::vector<udp::endpoint> local;
  std::vector<std::uint16_t> local_ports;
  for (const auto& socket : *sockets) {
    local.push_back(socket.local_endpoint());
    local_ports.push_back(local.back().port());
  }
  if (options.on_listening) options.on_listening(local);

  DatagramIngest ingest(std::move(store), options, bridge, std::move(local_ports));
  auto receive = esp32can::receive_datagrams(
      *sockets, [&ingest](const esp32can::ReceivedDatagram& datagram) { ingest.take(datagram); });
  if (!options.bridge_addr) co_return co_await std::move(receive);
  // The lookups never end by themselves; they stop when the receiving does.
  std::optional<esp32can::Esp32CanClientError> failure;
  auto receiving = [&]() -> asio::awaitable<void> { failure.emplace(co_await std::move(receive)); };
  co_await (receiving() || follow_bridge(options, bridge, lookup_warnings));
  co_return std::move(*failure);
}

asio::awaitable<void> run_esp32_udp_ingest(std::shared_ptr<Esp32SnapshotStore> store,
                                           asio::thread_pool& blocking_pool) {
  std::string failure;
  try {
    const auto error =
        co_await run_esp32_udp_listener(std::move(store), Esp32UdpListenerOptions::from_env(), blocking_pool);
    failure = error.message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  service_log.error("ESP32 UDP listener failed: {}", failure);
}

}  // namespace vantrel::vehicle
