/*
 * Default location search, which answers "unimplemented" unless a derived class overrides it.
 */
#include "services/search_service.hpp"

namespace vantrel::services {

rpc::Unary<::routing::SearchLocationsResponse> SearchService::search_locations(::routing::SearchLocationsRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::SearchLocationsResponse>();
}

}  // namespace vantrel::services
