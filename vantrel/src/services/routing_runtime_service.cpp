/*
 * Both fallbacks ignore their arguments and answer unimplemented without starting any work, so a
 * derived class can override one operation and leave the other refusing calls.
 */
#include "services/routing_runtime_service.hpp"

namespace vantrel::services {

rpc::Unary<::routing::CalculateRouteV2Response> RoutingRuntimeService::calculate_route_v2(::routing::CalculateRouteV2Request, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::CalculateRouteV2Response>();
}

rpc::Unary<::routing::EstimateRouteTimesV2Response> RoutingRuntimeService::estimate_route_times_v2(::routing::EstimateRouteTimesV2Request, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::EstimateRouteTimesV2Response>();
}

}  // namespace vantrel::services
