#pragma once
// The live pull: the vehicle state and energy counters asked of the bridge
// directly over TCP, for a client that will not wait for the next datagram.
// Both commands go over one connection, which closes on every path; the
// exchange runs on the caller's executor and holds no lock.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "esp32can/bridge_address.hpp"
#include "esp32can/protocol.hpp"
#include "esp32can/tcp.hpp"

namespace vantrel::vehicle {

struct Esp32LivePull {
  esp32can::VehicleState vehicle;
  esp32can::EnergySnapshot energy;  // from the energy record; its logs are dropped
};

struct Esp32LivePullOptions {
  // "host:port" of the bridge's command port: esp32_tcp_addr(), read per pull.
  std::string bridge_addr = esp32can::esp32_tcp_addr();
  esp32can::Esp32CanTcpTimeouts timeouts{};
  // The wait before asking again for an energy record that timed out.
  std::chrono::milliseconds energy_retry_wait{300};
};

// Connects, asks for the full state, then for the energy record (a try that
// times out is repeated after the wait, three tries in all). The error is the
// failed step and the bridge client's text: "tcp connect: {e}",
// "full_state: {e}" or "get_energy: {e}". Host names are resolved on
// `blocking_pool`.
boost::asio::awaitable<std::expected<Esp32LivePull, std::string>> pull_esp32_tcp_snapshot(
    boost::asio::thread_pool& blocking_pool, Esp32LivePullOptions options = {});

}  // namespace vantrel::vehicle
