#include "services/car_navigation_orchestrator_service_impl.hpp"

namespace vantrel::services {

rpc::Unary<::routing::StartCarNavigationResponse> CarNavigationOrchestratorServiceImpl::start_car_navigation(
    ::routing::StartCarNavigationRequest request, rpc::Metadata) {
  co_return orchestrator_.start_car_navigation(request);
}

rpc::Unary<::routing::CancelCarNavigationResponse> CarNavigationOrchestratorServiceImpl::cancel_car_navigation(
    ::routing::CancelCarNavigationRequest request, rpc::Metadata) {
  co_return orchestrator_.cancel_car_navigation(request);
}

}  // namespace vantrel::services
