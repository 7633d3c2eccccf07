#pragma once
// What the points of a request must be before anything is done with them.
//
// A trip has a handful of points, a long one a few hundred; far beyond that, one
// request would hold hundreds of MB or a search for many seconds. Every handler
// that takes a list of points (routes, EV routes, V2 calculations, route plans,
// navigation starts) refuses more than kMaxRequestPoints before it changes or
// starts anything. Points that are stored must be finite numbers, since a stored
// NaN or infinity cannot be written to the navigation state file, and their labels
// are bounded with the plan's other texts.

#include <cstddef>
#include <string_view>

#include "navigation/stored_state_bounds.hpp"
#include "routing.pb.h"
#include "rpc/status.hpp"

namespace vantrel::services {

inline constexpr std::size_t kMaxRequestPoints = 10'000;

// Invalid-argument "Too many points: {count} (at most 10000)" above the bound.
rpc::RpcResult<void> check_point_count(std::size_t count);

// Invalid-argument "Coordinates of {what} must be finite numbers: ({latitude}, {longitude})"
// when either is NaN or infinite; `what` names the point ("the destination", "waypoint 2").
rpc::RpcResult<void> check_finite_point(std::string_view what, double latitude, double longitude);

// For a route plan that is stored (route plans, navigation starts): invalid-argument
// "Route plan text too long: {bytes} bytes of session id, profile and labels (at
// most 16384)" above kMaxPlanTextBytes.
rpc::RpcResult<void> check_plan_text(std::size_t bytes);

// The bytes of the points' labels, together.
std::size_t label_bytes(const google::protobuf::RepeatedPtrField<::routing::RouteWaypoint>& points);

}  // namespace vantrel::services
