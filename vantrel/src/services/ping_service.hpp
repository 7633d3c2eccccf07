#pragma once
// The operations of navigation.PingService: the liveness echo; implemented by
// `PingServiceImpl`. An operation that is not overridden answers "unimplemented";
// services/service_set.hpp tells how an implementation is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class PingService {
public:
  virtual ~PingService() = default;

  virtual rpc::Unary<::navigation::PingResponse> ping(::navigation::PingRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
