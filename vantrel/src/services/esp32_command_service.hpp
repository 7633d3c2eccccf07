#pragma once
// The operations of navigation.Esp32CommandService: commands to the CAN bridge;
// implemented by `Esp32CommandServiceImpl`. An operation that is not overridden answers
// "unimplemented"; services/service_set.hpp tells how an implementation is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class Esp32CommandService {
public:
  virtual ~Esp32CommandService() = default;

  virtual rpc::Unary<::navigation::CommandResponse> sync_time(::navigation::SyncTimeRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::CellDataResponse> query_cell_data(::navigation::QueryCellDataRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::CommandResponse> start_https_ota(::navigation::StartHttpsOtaRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::CommandResponse> reset_trip_meter(::navigation::ResetTripMeterRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::CommandResponse> reset_power_peaks(::navigation::ResetPowerPeaksRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::PreflightHttpsOtaResponse> preflight_https_ota(::navigation::PreflightHttpsOtaRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
