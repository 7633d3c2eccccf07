#pragma once
// navigation.TripMetersPersistenceService: keeps the trip meters of the in-car
// interface across restarts, exactly as it sends them, in the state directory's
// "trip_meters.json". Every call reads or writes the file on the blocking pool;
// nothing is kept in memory.

#include <memory>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "services/trip_meters_persistence_service.hpp"
#include "vehicle/trip_meters_store.hpp"

namespace vantrel::services {

class TripMetersPersistenceServiceImpl final : public TripMetersPersistenceService {
public:
  // `store` is the process's one store, which lets one save run at a time.
  TripMetersPersistenceServiceImpl(std::shared_ptr<vehicle::TripMetersStore> store,
                                   boost::asio::thread_pool& blocking_pool)
      : store_(std::move(store)), blocking_pool_(blocking_pool) {}

  // The stored meters, or the defaults with `has_stored_state` false when there
  // is no readable file. Meters with a blank name get their default name.
  rpc::Unary<::navigation::GetTripMetersStateResponse> get_trip_meters_state(
      ::navigation::GetTripMetersStateRequest request, rpc::Metadata metadata) override;
  // Replaces the file. A request without a state is refused with success false
  // ("missing state"); a failed save is an internal status naming the step.
  rpc::Unary<::navigation::SetTripMetersStateResponse> set_trip_meters_state(
      ::navigation::SetTripMetersStateRequest request, rpc::Metadata metadata) override;

private:
  std::shared_ptr<vehicle::TripMetersStore> store_;
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
