#pragma once
// How the car-navigation orchestrator runs a route calculation in-process: the
// same calculation as the CalculateRouteV2 call, without a gRPC request around
// it. The call completes once, with the response or a status; while it runs it
// reports to the hook in the planning-hook slot when the request carries a
// planning token.

#include "routing.pb.h"
#include "rpc/operation.hpp"

namespace vantrel {

class OrchestratorRouteSink {
public:
  virtual ~OrchestratorRouteSink() = default;
  virtual rpc::Unary<::routing::CalculateRouteV2Response> run_calculate_route_v2(
      ::routing::CalculateRouteV2Request request) = 0;
};

}  // namespace vantrel
