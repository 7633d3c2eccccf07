#pragma once
// The operations of routing.RoutingRuntimeService: route calculation V2 and drive-time
// estimates; implemented by `RoutingRuntimeServiceImpl`, which the car-navigation
// orchestrator also calls in-process. An operation that is not overridden answers
// "unimplemented"; services/service_set.hpp tells how an implementation is plugged in.

#include "routing.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class RoutingRuntimeService {
public:
  virtual ~RoutingRuntimeService() = default;

  virtual rpc::Unary<::routing::CalculateRouteV2Response> calculate_route_v2(::routing::CalculateRouteV2Request request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::EstimateRouteTimesV2Response> estimate_route_times_v2(::routing::EstimateRouteTimesV2Request request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
