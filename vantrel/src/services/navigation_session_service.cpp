/*
 * Default answers for the three route plan operations: each drops its request and returns an
 * "unimplemented" result of its own response type. As they are ordinary virtual bodies, a derived
 * class may override just the ones it supports.
 */
#include "services/navigation_session_service.hpp"

namespace vantrel::services {

rpc::Unary<::routing::GetRoutePlanResponse> NavigationSessionService::get_route_plan(::routing::GetRoutePlanRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::GetRoutePlanResponse>();
}

rpc::Unary<::routing::SetRoutePlanResponse> NavigationSessionService::set_route_plan(::routing::SetRoutePlanRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::SetRoutePlanResponse>();
}

rpc::Unary<::routing::ClearRoutePlanResponse> NavigationSessionService::clear_route_plan(::routing::ClearRoutePlanRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::ClearRoutePlanResponse>();
}

}  // namespace vantrel::services
