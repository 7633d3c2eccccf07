#include "vehicle/esp32_udp_listener.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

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

// Turns datagrams into published snapshots; runs on the receiver's strand only.
class DatagramIngest {
public:
  DatagramIngest(std::shared_ptr<Esp32SnapshotStore> store, const Esp32UdpListenerOptions& options,
                 std::vector<asio::ip::address> bridge_addresses, std::vector<std::uint16_t> local_ports)
      : store_(std::move(store)),
        options_(options),
        bridge_addresses_(std::move(bridge_addresses)),
        local_ports_(std::move(local_ports)) {}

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
  bool from_bridge(const udp::endpoint& source) const {
    return std::ranges::find(bridge_addresses_, plain_address(source.address())) != bridge_addresses_.end();
  }

  void drop(const udp::endpoint& source) {
    ++dropped_;
    const auto now = std::chrono::steady_clock::now();
    if (last_warning_ && now - *last_warning_ < options_.dropped_warning_interval) return;
    log.warn({field("src", endpoint_text(source)), field("bridge", *options_.bridge_addr), field("dropped", dropped_)},
             "ESP32 UDP datagram dropped: its source is not the bridge");
    last_warning_ = now;
    dropped_ = 0;
  }

  std::shared_ptr<Esp32SnapshotStore> store_;
  const Esp32UdpListenerOptions& options_;
  std::vector<asio::ip::address> bridge_addresses_;
  std::vector<std::uint16_t> local_ports_;
  esp32can::Esp32TelemetryMerge merge_;
  Esp32Snapshot next_;
  // Datagrams dropped since the last warning about them.
  std::uint64_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

}  // namespace

Esp32UdpListenerOptions Esp32UdpListenerOptions::from_env() {
  return {.addresses = esp32_udp_bind_hosts(esp32_udp_bind()), .bridge_addr = common::env_text("ESP32_TCP_ADDR")};
}

asio::awaitable<esp32can::Esp32CanClientError> run_esp32_udp_listener(std::shared_ptr<Esp32SnapshotStore> store,
                                                                      Esp32UdpListenerOptions options,
                                                                      asio::thread_pool& blocking_pool) {
  std::vector<asio::ip::address> bridge_addresses;
  if (options.bridge_addr) {
    auto bridge = co_await esp32can::resolve_socket_address(*options.bridge_addr, blocking_pool.get_executor());
    if (!bridge) co_return std::move(bridge.error());
    std::ranges::transform(bridge->addresses, std::back_inserter(bridge_addresses), plain_address);
  }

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

  DatagramIngest ingest(std::move(store), options, std::move(bridge_addresses), std::move(local_ports));
  co_return co_await esp32can::receive_datagrams(
      *sockets, [&ingest](const esp32can::ReceivedDatagram& datagram) { ingest.take(datagram); });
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
