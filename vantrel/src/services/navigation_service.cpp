/*
 * Gives the three destination operations a default body that ignores its arguments and answers
 * "unimplemented". A derived class can replace them one at a time; whatever it leaves out still
 * has an answer here.
 */
#include "services/navigation_service.hpp"

namespace vantrel::services {

rpc::Unary<::navigation::GetDestinationResponse> NavigationService::get_destination(::navigation::GetDestinationRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::GetDestinationResponse>();
}

rpc::Unary<::navigation::SetDestinationResponse> NavigationService::set_destination(::navigation::SetDestinationRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::SetDestinationResponse>();
}

rpc::Unary<::navigation::ClearDestinationResponse> NavigationService::clear_destination(::navigation::ClearDestinationRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::ClearDestinationResponse>();
}

}  // namespace vantrel::services
