/*
 * Answers the pull with an unimplemented unary result and the stream with the streaming
 * counterpart, ignoring the arguments; these bodies run for whichever operation a derived class
 * leaves alone.
 */
#include "services/vehicle_telemetry_service.hpp"

namespace vantrel::services {

rpc::Unary<::navigation::PullEsp32LiveSnapshotResponse> VehicleTelemetryService::pull_esp32_live_snapshot(::navigation::PullEsp32LiveSnapshotRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::PullEsp32LiveSnapshotResponse>();
}

rpc::Streaming<::navigation::VehicleTelemetryUpdate> VehicleTelemetryService::stream_vehicle_telemetry(::navigation::StreamVehicleTelemetryRequest, rpc::Metadata) {
  return rpc::unimplemented_stream<::navigation::VehicleTelemetryUpdate>();
}

}  // namespace vantrel::services
