/*
 * Supplies the fallback bodies for the bridge commands, so that an implementation may override
 * some and leave the rest. None reads its request, opens a connection or keeps state; each just
 * returns the helper's reply for its response type.
 */
#include "services/esp32_command_service.hpp"

namespace vantrel::services {

rpc::Unary<::navigation::CommandResponse> Esp32CommandService::sync_time(::navigation::SyncTimeRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::CommandResponse>();
}

// Cell data and the OTA preflight have response types of their own; the other four commands share
// `CommandResponse`, so check the template argument when copying a body.
rpc::Unary<::navigation::CellDataResponse> Esp32CommandService::query_cell_data(::navigation::QueryCellDataRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::CellDataResponse>();
}

rpc::Unary<::navigation::CommandResponse> Esp32CommandService::start_https_ota(::navigation::StartHttpsOtaRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::CommandResponse>();
}

rpc::Unary<::navigation::CommandResponse> Esp32CommandService::reset_trip_meter(::navigation::ResetTripMeterRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::CommandResponse>();
}

rpc::Unary<::navigation::CommandResponse> Esp32CommandService::reset_power_peaks(::navigation::ResetPowerPeaksRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::CommandResponse>();
}

rpc::Unary<::navigation::PreflightHttpsOtaResponse> Esp32CommandService::preflight_https_ota(::navigation::PreflightHttpsOtaRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::PreflightHttpsOtaResponse>();
}

}  // namespace vantrel::services
