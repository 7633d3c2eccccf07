#pragma once
// The telemetry ingest: one task for the life of the process that receives the
// bridge's datagrams on four UDP ports, merges each into one running vehicle
// state and, after every datagram that decodes, publishes a copy of that state
// with the time of reception in the snapshot store.
//
// A datagram that does not decode is logged (its source and length, not the
// reason) and changes nothing in the store. When the bridge's command address
// (ESP32_TCP_ADDR) is set, only datagrams from its host are taken: anyone else
// who can reach the ports could otherwise set the vehicle state that clients,
// the recorder and the pack calibration act on. Datagrams from elsewhere are
// dropped with a warning at most once per interval.
//
// The bridge's host is looked up again and again for the life of the ingest: a
// name that does not resolve yet (the vehicle network comes up after the
// service) is retried, and a bridge whose address changes is followed. Until it
// first resolves every datagram is dropped; a lookup that fails later keeps the
// addresses found before.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "esp32can/error.hpp"
#include "esp32can/socket_address.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/esp32_snapshot_store.hpp"

namespace vantrel::vehicle {

// Looks up a "host:port" text.
using AddressResolver =
    std::function<boost::asio::awaitable<esp32can::Esp32Result<esp32can::ResolvedAddress>>(std::string)>;

struct Esp32UdpListenerOptions {
  // "host:port" each, bound in this order; the first four are logged as the
  // thermal, fast, slow and energy sockets.
  std::vector<std::string> addresses;
  // ESP32_TCP_ADDR ("host:port") when set: only datagrams whose source address
  // is one its host resolves to are taken. None: any source.
  std::optional<std::string> bridge_addr{};
  // How often the bridge's host is looked up again.
  std::chrono::milliseconds bridge_lookup_interval{10000};
  // Looks up the bridge's address; none: esp32can::resolve_socket_address, host
  // names on the blocking pool.
  AddressResolver resolve_bridge{};
  // The least time between two warnings of one kind (dropped datagrams, a bridge
  // address that does not resolve).
  std::chrono::milliseconds warning_interval{10000};
  // Unix ms that stamps each published snapshot.
  std::function<std::int64_t()> now_ms = common::unix_time_ms;
  // Told the sockets' local addresses once all are bound.
  std::function<void(const std::vector<boost::asio::ip::udp::endpoint>&)> on_listening{};

  // The settings of the environment: the four ports on the host of
  // ESP32_UDP_BIND, and ESP32_TCP_ADDR when it is set.
  static Esp32UdpListenerOptions from_env();
};

// The task body. Binds every address (the first failure ends the call with it),
// then receives until a socket fails and returns that failure, looking up the
// bridge's address meanwhile. Host names are resolved on `blocking_pool`. It
// runs on the caller's executor.
boost::asio::awaitable<esp32can::Esp32CanClientError> run_esp32_udp_listener(std::shared_ptr<Esp32SnapshotStore> store,
                                                                             Esp32UdpListenerOptions options,
                                                                             boost::asio::thread_pool& blocking_pool);

// The ingest task as start-up spawns it: the listener with the settings of the
// environment; when it ends, the error is logged and the ingest stays down (the
// store keeps its last snapshot, which grows stale).
boost::asio::awaitable<void> run_esp32_udp_ingest(std::shared_ptr<Esp32SnapshotStore> store,
                                                  boost::asio::thread_pool& blocking_pool);

}  // namespace vantrel::vehicle
