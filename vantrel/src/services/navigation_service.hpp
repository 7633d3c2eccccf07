#pragma once
// The operations of navigation.NavigationService: the current destination; implemented
// by `NavigationServiceImpl`. An operation that is not overridden answers
// "unimplemented"; services/service_set.hpp tells how an implementation is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class NavigationService {
public:
  virtual ~NavigationService() = default;

  virtual rpc::Unary<::navigation::GetDestinationResponse> get_destination(::navigation::GetDestinationRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::SetDestinationResponse> set_destination(::navigation::SetDestinationRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::ClearDestinationResponse> clear_destination(::navigation::ClearDestinationRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
