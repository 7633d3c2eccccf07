#pragma once
// The operations of routing.SearchService: location search by name; implemented by
// `SearchServiceImpl`. An operation that is not overridden answers "unimplemented";
// services/service_set.hpp tells how an implementation is plugged in.

#include "routing.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class SearchService {
public:
  virtual ~SearchService() = default;

  virtual rpc::Unary<::routing::SearchLocationsResponse> search_locations(::routing::SearchLocationsRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
