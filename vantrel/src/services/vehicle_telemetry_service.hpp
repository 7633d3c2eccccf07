#pragma once
// The operations of navigation.VehicleTelemetryService: vehicle telemetry, pulled or
// streamed; implemented by `VehicleTelemetryServiceImpl`. An operation that is not
// overridden answers "unimplemented"; services/service_set.hpp tells how an implementation
// is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"
#include "rpc/server_stream.hpp"

namespace vantrel::services {

class VehicleTelemetryService {
public:
  virtual ~VehicleTelemetryService() = default;

  virtual rpc::Unary<::navigation::PullEsp32LiveSnapshotResponse> pull_esp32_live_snapshot(::navigation::PullEsp32LiveSnapshotRequest request, rpc::Metadata metadata);
  virtual rpc::Streaming<::navigation::VehicleTelemetryUpdate> stream_vehicle_telemetry(::navigation::StreamVehicleTelemetryRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
