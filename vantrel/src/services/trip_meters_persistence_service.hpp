#pragma once
// The operations of navigation.TripMetersPersistenceService: the trip meters the in-car
// interface keeps; implemented by `TripMetersPersistenceServiceImpl`. An operation that
// is not overridden answers "unimplemented"; services/service_set.hpp tells how an
// implementation is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class TripMetersPersistenceService {
public:
  virtual ~TripMetersPersistenceService() = default;

  virtual rpc::Unary<::navigation::GetTripMetersStateResponse> get_trip_meters_state(::navigation::GetTripMetersStateRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::SetTripMetersStateResponse> set_trip_meters_state(::navigation::SetTripMetersStateRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
