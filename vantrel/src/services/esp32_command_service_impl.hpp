#pragma once
// Commands to the CAN bridge: its clock, its per-cell data, a trip meter, its
// power peaks and its firmware update over HTTPS. Each call opens its own
// connection to the bridge's command port (ESP32_TCP_ADDR, read on every call),
// sends one command and closes it. The exchange runs asynchronously on the
// runtime, so a slow or absent bridge holds no thread. A bridge that cannot be
// reached, refuses or answers badly gives success false and the reason; nothing
// is logged (a firmware URL may carry credentials).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "services/esp32_command_service.hpp"

namespace vantrel::services {

// Why a firmware URL is refused before any connection ("URL is empty", "URL must
// start with https://", "URL exceeds 384 UTF-8 bytes"); none when it may be sent.
std::optional<std::string> validate_https_ota_url(std::string_view url);

class Esp32CommandServiceImpl final : public Esp32CommandService {
public:
  // Host names of the bridge are resolved on `blocking_pool`.
  explicit Esp32CommandServiceImpl(boost::asio::thread_pool& blocking_pool) : blocking_pool_(blocking_pool) {}

  rpc::Unary<::navigation::CommandResponse> sync_time(::navigation::SyncTimeRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::navigation::CellDataResponse> query_cell_data(::navigation::QueryCellDataRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::navigation::CommandResponse> start_https_ota(::navigation::StartHttpsOtaRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::navigation::CommandResponse> reset_trip_meter(::navigation::ResetTripMeterRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::navigation::CommandResponse> reset_power_peaks(::navigation::ResetPowerPeaksRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::navigation::PreflightHttpsOtaResponse> preflight_https_ota(::navigation::PreflightHttpsOtaRequest request, rpc::Metadata metadata) override;

private:
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
