/*
 * Reads, replaces and clears the one destination that all callers share, guarded by the mutex
 * stored beside it. Setting checks the point and the name before it touches the state, so a
 * refused request leaves the old destination in place. Both changing calls keep the same order:
 * write the value and print under the lock, release it, then start the save. Their success
 * therefore tells of the change in memory, not of a finished write.
 */
#include "services/navigation_service_impl.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "navigation/stored_state_bounds.hpp"
#include "runtime/console.hpp"
#include "services/request_points.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::services {

std::string destination_set_line(std::string_view name, double latitude, double longitude) {
  return fmt::format("Destination set: {} ({}, {})", name, common::log::plain(latitude),
                     common::log::plain(longitude));
}

NavigationServiceImpl::NavigationServiceImpl(RuntimeState state, boost::asio::thread_pool& blocking_pool)
    : state_(std::move(state)), blocking_pool_(blocking_pool) {}

void NavigationServiceImpl::persist() {
  // Takes the plan and destination locks itself, so none may be held here.
  persist_runtime_navigation_async(blocking_pool_, state_.route_plans, state_.destination);
}

rpc::Unary<::navigation::GetDestinationResponse> NavigationServiceImpl::get_destination(
    ::navigation::GetDestinationRequest, rpc::Metadata) {
  DestinationState destination;
  {
    // Copied out in one go, so point and name belong to the same change and the response is built
    // without holding the lock.
    std::lock_guard lock(state_.destination->mutex);
    destination = state_.destination->value;
  }
  ::navigation::GetDestinationResponse response;
  // The coordinates alone decide: a destination stored with an empty name still counts as set.
  if (destination.coordinates) {
    response.set_destination_set(true);
    response.mutable_destination()->set_latitude(destination.coordinates->first);
    response.mutable_destination()->set_longitude(destination.coordinates->second);
    response.set_name(std::move(destination.name));
  }
  co_return response;
}

rpc::Unary<::navigation::SetDestinationResponse> NavigationServiceImpl::set_destination(
    ::navigation::SetDestinationRequest request, rpc::Metadata) {
  if (!request.has_destination()) {
    co_return rpc::fail(rpc::Status::invalid_argument("Destination point is required"));
  }
  const double latitude = request.destination().latitude();
  const double longitude = request.destination().longitude();
  if (auto finite = check_finite_point("the destination", latitude, longitude); !finite) {
    co_return rpc::fail(std::move(finite.error()));
  }
  // The limit counts bytes, not characters: ten letters "ä" in UTF-8 take 20. A name of exactly
  // the limit passes.
  if (request.name().size() > kMaxDestinationNameBytes) {
    co_return rpc::fail(rpc::Status::invalid_argument(fmt::format(
        "Destination name too long: {} bytes (at most {})", request.name().size(), kMaxDestinationNameBytes)));
  }
  {
    std::lock_guard lock(state_.destination->mutex);
    // The name is copied, not moved, because the printed line and the answer below still read it.
    state_.destination->value = DestinationState{std::pair{latitude, longitude}, request.name()};
    // Printed under the lock, so the lines come in the order of the changes.
    print_stdout_line(destination_set_line(request.name(), latitude, longitude));
  }
  persist();
  ::navigation::SetDestinationResponse response;
  response.set_success(true);
  response.set_message(fmt::format("Destination set to: {}", request.name()));
  co_return response;
}

rpc::Unary<::navigation::ClearDestinationResponse> NavigationServiceImpl::clear_destination(
    ::navigation::ClearDestinationRequest, rpc::Metadata) {
  {
    // The inner block ends before persist(), which takes this lock itself.
    std::lock_guard lock(state_.destination->mutex);
    state_.destination->value = DestinationState{};
    print_stdout_line("Destination cleared");
  }
  persist();
  ::navigation::ClearDestinationResponse response;
  response.set_success(true);
  response.set_message("Destination cleared");
  co_return response;
}

}  // namespace vantrel::services
