#pragma once
// The operations of routing.NavigationSessionService: route plans stored per navigation
// session; implemented by `NavigationSessionServiceImpl`. An operation that is not
// overridden answers "unimplemented"; services/service_set.hpp tells how an implementation
// is plugged in.

#include "routing.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class NavigationSessionService {
public:
  virtual ~NavigationSessionService() = default;

  virtual rpc::Unary<::routing::GetRoutePlanResponse> get_route_plan(::routing::GetRoutePlanRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::SetRoutePlanResponse> set_route_plan(::routing::SetRoutePlanRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::ClearRoutePlanResponse> clear_route_plan(::routing::ClearRoutePlanRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
