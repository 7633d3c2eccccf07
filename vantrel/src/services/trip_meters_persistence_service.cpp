/*
 * Gives both trip meter operations a default body that ignores its arguments and hands back the
 * unimplemented answer, so a derived class overrides just the operations it supports.
 */
#include "services/trip_meters_persistence_service.hpp"

namespace vantrel::services {

rpc::Unary<::navigation::GetTripMetersStateResponse> TripMetersPersistenceService::get_trip_meters_state(::navigation::GetTripMetersStateRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::GetTripMetersStateResponse>();
}

rpc::Unary<::navigation::SetTripMetersStateResponse> TripMetersPersistenceService::set_trip_meters_state(::navigation::SetTripMetersStateRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::SetTripMetersStateResponse>();
}

}  // namespace vantrel::services
