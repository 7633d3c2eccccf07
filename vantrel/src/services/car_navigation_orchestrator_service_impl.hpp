#pragma once
// Starting and cancelling car navigation: both answer at once with a success
// flag and a message; the planning runs in the background. The one status is
// for a start with more points than any request may have.

#include "navigation/navigation_orchestrator.hpp"
#include "services/car_navigation_orchestrator_service.hpp"

namespace vantrel::services {

class CarNavigationOrchestratorServiceImpl final : public CarNavigationOrchestratorService {
public:
  explicit CarNavigationOrchestratorServiceImpl(NavOrchestrator orchestrator)
      : orchestrator_(std::move(orchestrator)) {}

  rpc::Unary<::routing::StartCarNavigationResponse> start_car_navigation(::routing::StartCarNavigationRequest request,
                                                                        rpc::Metadata metadata) override;
  rpc::Unary<::routing::CancelCarNavigationResponse> cancel_car_navigation(
      ::routing::CancelCarNavigationRequest request, rpc::Metadata metadata) override;

private:
  NavOrchestrator orchestrator_;
};

}  // namespace vantrel::services
