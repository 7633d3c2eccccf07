#pragma once
// The operations of routing.CarNavigationOrchestratorService: starting and cancelling
// car navigation; implemented by `CarNavigationOrchestratorServiceImpl`. An operation
// that is not overridden answers "unimplemented"; services/service_set.hpp tells how an
// implementation is plugged in.

#include "routing.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class CarNavigationOrchestratorService {
public:
  virtual ~CarNavigationOrchestratorService() = default;

  virtual rpc::Unary<::routing::StartCarNavigationResponse> start_car_navigation(::routing::StartCarNavigationRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::CancelCarNavigationResponse> cancel_car_navigation(::routing::CancelCarNavigationRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
