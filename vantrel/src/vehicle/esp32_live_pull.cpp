/*
 * Runs one exchange with the bridge on a fresh connection: connect, full state, then energy with
 * retries. The first step that fails for good ends the coroutine, so the caller gets both parts or
 * an error, never the vehicle state alone.
 */
#include "vehicle/esp32_live_pull.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::vehicle {
namespace {

constexpr int kEnergyTries = 3;

std::unexpected<std::string> failed(std::string_view step, const esp32can::Esp32CanClientError& error) {
  return std::unexpected(std::string(step) + ": " + error.message());
}

}  // namespace

boost::asio::awaitable<std::expected<Esp32LivePull, std::string>> pull_esp32_tcp_snapshot(
    boost::asio::thread_pool& blocking_pool, Esp32LivePullOptions options) {
  auto client =
      co_await esp32can::Esp32CanTcpClient::connect(options.bridge_addr, blocking_pool.get_executor(), options.timeouts);
  if (!client) co_return failed("tcp connect", client.error());

  auto vehicle = co_await client->full_state();
  if (!vehicle) co_return failed("full_state", vehicle.error());

  boost::asio::steady_timer retry_timer(co_await boost::asio::this_coro::executor);
  for (int tries = 1;; ++tries) {
    auto energy = co_await client->get_energy();
    if (energy) co_return Esp32LivePull{std::move(*vehicle), energy->snapshot()};
    // Only a timeout is tried again. Any other error, or the third timeout, ends the pull, so
    // there are at most two waits between tries.
    if (energy.error().kind() != esp32can::Esp32CanClientError::Kind::Timeout || tries == kEnergyTries) {
      co_return failed("get_energy", energy.error());
    }
    retry_timer.expires_after(options.energy_retry_wait);
    // as_tuple returns the wait's error code as a value instead of throwing it; the code is
    // ignored and the next try follows.
    co_await retry_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace vantrel::vehicle
