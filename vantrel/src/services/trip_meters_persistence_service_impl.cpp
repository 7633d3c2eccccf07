/*
 * Translates between the protobuf trip meter messages and the store's file structure, and runs the
 * store's load and save on the blocking pool, so disk work does not hold the coroutine's thread. A
 * read goes from load through to_state into the response, and a write goes from from_state into
 * save. In both directions an exception out of the pool becomes an internal status.
 */
#include "services/trip_meters_persistence_service_impl.hpp"

#include <exception>
#include <utility>

#include "runtime/run_blocking.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::services {
namespace {

using vehicle::MeterRec;

::navigation::TripMeterDto to_dto(const MeterRec& meter) {
  ::navigation::TripMeterDto dto;
  dto.set_name(meter.name);
  dto.set_distance_km(meter.distance_km);
  dto.set_driving_hours(meter.driving_hours);
  dto.set_energy_used_kwh(meter.energy_used_kwh);
  return dto;
}

// An absent meter reads as the default message: no name, zeros.
MeterRec from_dto(const ::navigation::TripMeterDto& dto) {
  // The values are positional, so their order has to follow the fields of MeterRec; swapping two
  // of the numbers could still compile.
  return {dto.name(), dto.distance_km(), dto.driving_hours(), dto.energy_used_kwh()};
}

::navigation::TripMetersStateDto to_state(const vehicle::TripMetersFile& file) {
  ::navigation::TripMetersStateDto state;
  *state.mutable_current_trip() =
      to_dto(vehicle::meter_with_default_name(file.current_trip, vehicle::kCurrentTripName));
  *state.mutable_since_charging() =
      to_dto(vehicle::meter_with_default_name(file.since_charging, vehicle::kSinceChargingName));
  *state.mutable_trip_a() = to_dto(vehicle::meter_with_default_name(file.trip_a, vehicle::kTripAName));
  *state.mutable_trip_b() = to_dto(vehicle::meter_with_default_name(file.trip_b, vehicle::kTripBName));
  for (const MeterRec& counter : file.trip_counters) *state.add_trip_counters() = to_dto(counter);  // as stored
  state.set_last_sample_unix_ms(vehicle::last_sample_unix_ms(file.last_sample_utc));
  return state;
}

vehicle::TripMetersFile from_state(const ::navigation::TripMetersStateDto& state, std::int64_t now_ms) {
  vehicle::TripMetersFile file;
  // Names are taken over even when blank; the default names are put in by to_state on reading, so
  // they do not end up in the file through this path.
  file.current_trip = from_dto(state.current_trip());
  file.since_charging = from_dto(state.since_charging());
  file.trip_a = from_dto(state.trip_a());
  file.trip_b = from_dto(state.trip_b());
  file.trip_counters.reserve(state.trip_counters_size());
  for (const auto& counter : state.trip_counters()) file.trip_counters.push_back(from_dto(counter));
  file.last_sample_utc = vehicle::last_sample_utc_for(state.last_sample_unix_ms(), now_ms);
  return file;
}

}  // namespace

rpc::Unary<::navigation::GetTripMetersStateResponse> TripMetersPersistenceServiceImpl::get_trip_meters_state(
    ::navigation::GetTripMetersStateRequest, rpc::Metadata) {
  vehicle::LoadedTripMeters loaded;
  try {
    // The raw pointer keeps the lambda trivially destructible, which the g++ 12 trouble described
    // in tile_service_impl.cpp calls for. The store is owned by store_, so this service has to
    // outlive the call.
    loaded = co_await runtime::run_blocking(blocking_pool_, [store = store_.get()] { return store->load(); });
  } catch (const std::exception& e) {
    co_return rpc::fail(rpc::Status::internal(e.what()));
  }
  ::navigation::GetTripMetersStateResponse response;
  response.set_has_stored_state(loaded.has_stored_state);
  *response.mutable_state() = to_state(loaded.file);
  co_return response;
}

rpc::Unary<::navigation::SetTripMetersStateResponse> TripMetersPersistenceServiceImpl::set_trip_meters_state(
    ::navigation::SetTripMetersStateRequest request, rpc::Metadata) {
  ::navigation::SetTripMetersStateResponse response;
  // Must come before from_state: an absent state reads as a default message, and saving that would
  // overwrite the stored meters with nameless zeros.
  if (!request.has_state()) {
    response.set_success(false);
    response.set_message("missing state");
    co_return response;
  }
  const vehicle::TripMetersFile file = from_state(request.state(), common::unix_time_ms());
  common::Result<void> saved;
  try {
    // The file is borrowed from this frame, which stays suspended until the save has ended.
    // Exceptions are caught here, while a failure that save reports itself is handled below.
    saved = co_await runtime::run_blocking(blocking_pool_, [store = store_.get(), &file] { return store->save(file); });
  } catch (const std::exception& e) {
    co_return rpc::fail(rpc::Status::internal(e.what()));
  }
  // The step that failed, without the system's error beneath it.
  if (!saved) co_return rpc::fail(rpc::Status::internal(saved.error().message()));
  response.set_success(true);
  response.set_message("saved");
  co_return response;
}

}  // namespace vantrel::services
