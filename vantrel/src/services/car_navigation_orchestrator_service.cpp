/*
 * Gives starting and cancelling car navigation default bodies that ignore their arguments and
 * return the helper's reply, so that an implementation can override either one alone.
 */
#include "services/car_navigation_orchestrator_service.hpp"

namespace vantrel::services {

rpc::Unary<::routing::StartCarNavigationResponse> CarNavigationOrchestratorService::start_car_navigation(::routing::StartCarNavigationRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::StartCarNavigationResponse>();
}

rpc::Unary<::routing::CancelCarNavigationResponse> CarNavigationOrchestratorService::cancel_car_navigation(::routing::CancelCarNavigationRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::CancelCarNavigationResponse>();
}

}  // namespace vantrel::services
