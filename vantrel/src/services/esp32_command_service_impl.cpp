/*
 * Carries out client commands by sending them to the CAN bridge over TCP. A handler first checks
 * or completes its input, then passes a small lambda to `on_bridge`, which opens a connection for
 * that one command and returns either the value or a text ready to show. Every failure, whether
 * refused input, no connection or a failed command, comes back as a normal reply with success
 * false and a message. The handlers share only the blocking pool, so no connection state passes
 * from one command to the next.
 */
#include "services/esp32_command_service_impl.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "esp32can/bridge_address.hpp"
#include "esp32can/tcp.hpp"
#include "vantrel/common/time.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::services {
namespace {

namespace asio = boost::asio;
using esp32can::Esp32CanTcpClient;

constexpr std::string_view kHttps = "https://";

// A bridge command's result, or the text the client is shown.
template <class T>
using Outcome = std::expected<T, std::string>;

// An empty step leaves the client's own message bare; the step "reset_trip" gives "reset_trip: "
// followed by that message.
std::unexpected<std::string> failure(std::string_view step, const esp32can::Esp32CanClientError& error) {
  if (step.empty()) return std::unexpected(error.message());
  return std::unexpected(fmt::format("{}: {}", step, error.message()));
}

// Connects to the bridge, runs `command` on the connection and closes it. A
// failure reads "connect: {e}" or "{step}: {e}"; with an empty step, "{e}" alone.
template <class T, class Command>
asio::awaitable<Outcome<T>> on_bridge(asio::thread_pool& blocking_pool, std::string_view step, Command command) {
  // The client lives in this coroutine's frame, so the reference given to `command` stays valid
  // until the awaited command has finished.
  auto client = co_await Esp32CanTcpClient::connect(esp32can::esp32_tcp_addr(), blocking_pool.get_executor());
  // A failed connection is named "connect" and not after the command, because the command was
  // never sent. Callers with an empty step get no prefix here either.
  if (!client) co_return failure(step.empty() ? step : "connect", client.error());
  esp32can::Esp32Result<T> result = co_await command(*client);
  if (!result) co_return failure(step, result.error());
  // A void result has no value to move out, so success is an empty `Outcome`.
  if constexpr (std::is_void_v<T>) {
    co_return Outcome<T>{};
  } else {
    co_return std::move(*result);
  }
}

::navigation::CommandResponse command_response(const Outcome<void>& outcome, std::string done) {
  ::navigation::CommandResponse response;
  // Callers build `done` before the outcome is looked at; on failure it is dropped and the error
  // text takes its place.
  response.set_success(outcome.has_value());
  response.set_message(outcome ? std::move(done) : outcome.error());
  return response;
}

::navigation::CommandResponse refused(std::string message) {
  ::navigation::CommandResponse response;
  response.set_success(false);
  response.set_message(std::move(message));
  return response;
}

}  // namespace

std::optional<std::string> validate_https_ota_url(std::string_view url) {
  if (common::is_blank(url)) return "URL is empty";
  if (!url.starts_with(kHttps)) return "URL must start with https://";
  if (url.size() > esp32can::kMaxOtaUrlBytes) return fmt::format("URL exceeds {} UTF-8 bytes", esp32can::kMaxOtaUrlBytes);
  return std::nullopt;
}

rpc::Unary<::navigation::CommandResponse> Esp32CommandServiceImpl::sync_time(::navigation::SyncTimeRequest request,
                                                                             rpc::Metadata) {
  // A time of 0 stands for "use this service's clock". The value is fixed once, so the reply names
  // exactly the time that was sent.
  const std::uint64_t t =
      request.unix_ms() != 0 ? request.unix_ms() : static_cast<std::uint64_t>(common::unix_time_ms());
  const auto sent = co_await on_bridge<void>(blocking_pool_, "set_time_ms",
                                             [t](Esp32CanTcpClient& bridge) { return bridge.set_time_ms(t); });
  co_return command_response(sent, fmt::format("time set to {} ms", t));
}

rpc::Unary<::navigation::CellDataResponse> Esp32CommandServiceImpl::query_cell_data(::navigation::QueryCellDataRequest,
                                                                                    rpc::Metadata) {
  const auto state = co_await on_bridge<esp32can::VehicleState>(
      blocking_pool_, "full_state", [](Esp32CanTcpClient& bridge) { return bridge.full_state(); });
  ::navigation::CellDataResponse response;
  if (!state) {
    response.set_success(false);
    response.set_message(state.error());
    co_return response;
  }
  const auto& values = state->cell_values;
  const auto& capacities = state->cell_capacities;
  // A capacity of 0 counts as no data. Values and capacities are separate lists: 96 values with
  // capacities 0, 52 and 50 read "96 cells (2 with capacity data)".
  const auto with_capacity = std::ranges::count_if(capacities, [](std::uint16_t c) { return c != 0; });
  response.set_success(true);
  response.set_message(fmt::format("{} cells ({} with capacity data)", values.size(), with_capacity));
  response.mutable_cell_values()->Reserve(static_cast<int>(values.size()));
  // The raw 16-bit numbers are passed on in the bridge's order without scaling, and zero
  // capacities are kept so that positions do not shift.
  for (const std::uint16_t v : values) response.add_cell_values(v);
  response.mutable_cell_capacity_values()->Reserve(static_cast<int>(capacities.size()));
  for (const std::uint16_t c : capacities) response.add_cell_capacity_values(c);
  co_return response;
}

rpc::Unary<::navigation::CommandResponse> Esp32CommandServiceImpl::start_https_ota(
    ::navigation::StartHttpsOtaRequest request, rpc::Metadata) {
  // A bad URL is refused before a connection is opened. The accepted one is borrowed by the lambda
  // from `request`, which stays in the coroutine frame.
  if (auto invalid = validate_https_ota_url(request.url())) co_return refused(std::move(*invalid));
  const std::string& url = request.url();
  const auto queued = co_await on_bridge<void>(blocking_pool_, "",
                                               [&url](Esp32CanTcpClient& bridge) { return bridge.start_https_ota(url); });
  // Success means that the bridge took the command, not that the update has been downloaded or
  // installed.
  co_return command_response(queued, "HTTPS OTA queued on ESP32");
}

rpc::Unary<::navigation::CommandResponse> Esp32CommandServiceImpl::reset_trip_meter(
    ::navigation::ResetTripMeterRequest request, rpc::Metadata) {
  // The bridge takes a slot byte: a larger number must not reset another meter.
  if (request.slot() > 0xFF) co_return refused(fmt::format("invalid slot {} (0-255)", request.slot()));
  // Lossless after the range check; without it, 256 would wrap to 0 and reset that slot. fmt
  // prints the byte as a number, so slot 7 reads "7".
  const auto slot = static_cast<std::uint8_t>(request.slot());
  const auto reset = co_await on_bridge<void>(blocking_pool_, "reset_trip",
                                              [slot](Esp32CanTcpClient& bridge) { return bridge.reset_trip(slot); });
  co_return command_response(reset, fmt::format("trip meter slot {} reset", slot));
}

rpc::Unary<::navigation::CommandResponse> Esp32CommandServiceImpl::reset_power_peaks(::navigation::ResetPowerPeaksRequest,
                                                                                     rpc::Metadata) {
  const auto reset = co_await on_bridge<void>(blocking_pool_, "reset_power_peaks",
                                              [](Esp32CanTcpClient& bridge) { return bridge.reset_power_peaks(); });
  co_return command_response(reset, "power peaks reset");
}

rpc::Unary<::navigation::PreflightHttpsOtaResponse> Esp32CommandServiceImpl::preflight_https_ota(
    ::navigation::PreflightHttpsOtaRequest request, rpc::Metadata) {
  ::navigation::PreflightHttpsOtaResponse response;
  // Set first so that both early returns below carry it.
  response.set_success(false);
  if (auto invalid = validate_https_ota_url(request.url())) {
    response.set_message(std::move(*invalid));
    co_return response;
  }
  const std::string& url = request.url();
  const auto result = co_await on_bridge<esp32can::OtaUrlPreflightResult>(
      blocking_pool_, "", [&url](Esp32CanTcpClient& bridge) { return bridge.preflight_https_ota_url(url); });
  if (!result) {
    response.set_message(result.error());
    co_return response;
  }
  // Success says that the bridge delivered a preflight result. The flags, codes and value are
  // copied without being interpreted, so judging them is left to the client.
  response.set_success(true);
  response.set_message("preflight ok");
  response.set_preflight_flag_1(result->flag_1);
  response.set_preflight_code_1(result->code_1);
  response.set_preflight_value(result->value);
  response.set_preflight_flag_2(result->flag_2);
  response.set_preflight_code_2(result->code_2);
  co_return response;
}

}  // namespace vantrel::services
