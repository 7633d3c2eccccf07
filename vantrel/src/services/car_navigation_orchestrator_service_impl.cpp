#include "services/car_navigation_orchestrator_service_impl.hpp"

#include <cstddef>
#include <utility>

#include "services/request_points.hpp"

namespace vantrel::services {

rpc::Unary<::routing::StartCarNavigationResponse> CarNavigationOrchestratorServiceImpl::start_car_navigation(
    ::routing::StartCarNavigationRequest request, rpc::Metadata) {
  // Too many points is a malformed request, not a refusal of normal use.
  if (auto bounded = check_point_count(static_cast<std::size_t>(request.waypoints_size())); !bounded) {
    co_return rpc::fail(std::move(bounded.error()));
  }
  // The first plan of a navigation is stored as the session's route plan.
  const std::size_t text = request.session_id().size() + request.profile().size() + label_bytes(request.waypoints());
  if (auto bounded = check_plan_text(text); !bounded) co_return rpc::fail(std::move(bounded.error()));
  co_return orchestrator_.start_car_navigation(request);
}

rpc::Unary<::routing::CancelCarNavigationResponse> CarNavigationOrchestratorServiceImpl::cancel_car_navigation(
    ::routing::CancelCarNavigationRequest request, rpc::Metadata) {
  co_return orchestrator_.cancel_car_navigation(request);
}

}  // namespace vantrel::services
