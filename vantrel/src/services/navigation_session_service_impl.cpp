#include "services/navigation_session_service_impl.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "services/request_points.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::services {
namespace {

// Only the three fields a waypoint has: nothing else a client sent is kept or
// given back.
::routing::RouteWaypoint waypoint_copy(const ::routing::RouteWaypoint& from) {
  ::routing::RouteWaypoint to;
  to.set_latitude(from.latitude());
  to.set_longitude(from.longitude());
  to.set_label(from.label());
  return to;
}

// The plan's points, start and end included: not too many, and all finite
// (a plan is stored and written to the navigation state file).
rpc::RpcResult<void> check_plan_points(const ::routing::RoutePlan& plan) {
  if (auto bounded = check_point_count(static_cast<std::size_t>(plan.waypoints_size()) + 2); !bounded) return bounded;
  const auto finite = [](std::string_view what, const ::routing::RouteWaypoint& p) {
    return check_finite_point(what, p.latitude(), p.longitude());
  };
  if (auto checked = finite("the start", plan.start()); !checked) return checked;
  if (auto checked = finite("the end", plan.end()); !checked) return checked;
  for (int i = 0; i < plan.waypoints_size(); ++i) {
    if (auto checked = finite(fmt::format("waypoint {}", i + 1), plan.waypoints(i)); !checked) return checked;
  }
  return {};
}

}  // namespace

NavigationSessionServiceImpl::NavigationSessionServiceImpl(RuntimeState state, boost::asio::thread_pool& blocking_pool)
    : state_(std::move(state)), blocking_pool_(blocking_pool) {}

void NavigationSessionServiceImpl::persist() {
  // Takes the plan and destination locks itself, so none may be held here.
  persist_runtime_navigation_async(blocking_pool_, state_.route_plans, state_.destination);
}

rpc::Unary<::routing::GetRoutePlanResponse> NavigationSessionServiceImpl::get_route_plan(
    ::routing::GetRoutePlanRequest request, rpc::Metadata) {
  std::optional<SessionRoutePlan> found;
  {
    std::lock_guard lock(state_.route_plans->mutex);
    const auto it = state_.route_plans->plans.find(request.session_id());
    if (it != state_.route_plans->plans.end()) found = it->second;
  }
  ::routing::GetRoutePlanResponse response;
  if (!found) co_return response;
  response.set_found(true);
  ::routing::RoutePlan& plan = *response.mutable_plan();
  plan.set_session_id(request.session_id());
  if (found->start) *plan.mutable_start() = waypoint_copy(*found->start);
  if (found->end) *plan.mutable_end() = waypoint_copy(*found->end);
  for (const auto& wp : found->waypoints) *plan.add_waypoints() = waypoint_copy(wp);
  plan.set_profile(std::move(found->profile));
  plan.set_ev_mode(true);  // plans are always EV plans, whatever was stored
  co_return response;
}

rpc::Unary<::routing::SetRoutePlanResponse> NavigationSessionServiceImpl::set_route_plan(
    ::routing::SetRoutePlanRequest request, rpc::Metadata) {
  if (!request.has_plan()) co_return rpc::fail(rpc::Status::invalid_argument("plan is required"));
  ::routing::RoutePlan& plan = *request.mutable_plan();
  if (common::is_blank(plan.session_id())) {
    co_return rpc::fail(rpc::Status::invalid_argument("session_id is required"));
  }
  if (!plan.has_start() || !plan.has_end()) {
    co_return rpc::fail(rpc::Status::invalid_argument("start and end are required"));
  }
  if (auto checked = check_plan_points(plan); !checked) co_return rpc::fail(std::move(checked.error()));
  const std::size_t text = plan.session_id().size() + plan.profile().size() + plan.start().label().size() +
                           plan.end().label().size() + label_bytes(plan.waypoints());
  if (auto checked = check_plan_text(text); !checked) co_return rpc::fail(std::move(checked.error()));

  SessionRoutePlan record;
  record.waypoints.reserve(static_cast<std::size_t>(plan.waypoints_size()));
  for (const auto& wp : plan.waypoints()) record.waypoints.push_back(waypoint_copy(wp));
  // Only the empty name takes the default; the name is checked when a route is calculated.
  record.profile = plan.profile().empty() ? std::string(kDefaultPlanProfile) : std::move(*plan.mutable_profile());
  record.start = waypoint_copy(plan.start());
  record.end = waypoint_copy(plan.end());
  record.ev_mode = true;  // the request's flag is ignored
  state_.route_plans->store(std::move(*plan.mutable_session_id()), std::move(record));
  persist();
  ::routing::SetRoutePlanResponse response;
  response.set_success(true);
  response.set_message("Route plan stored");
  co_return response;
}

rpc::Unary<::routing::ClearRoutePlanResponse> NavigationSessionServiceImpl::clear_route_plan(
    ::routing::ClearRoutePlanRequest request, rpc::Metadata) {
  bool removed = false;
  {
    std::lock_guard lock(state_.route_plans->mutex);
    removed = state_.route_plans->plans.erase(request.session_id()) > 0;
  }
  persist();  // also when nothing was removed
  ::routing::ClearRoutePlanResponse response;
  response.set_success(removed);
  response.set_message(removed ? "Route plan cleared" : "Route plan not found");
  co_return response;
}

}  // namespace vantrel::services
