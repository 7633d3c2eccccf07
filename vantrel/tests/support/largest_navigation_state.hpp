#pragma once
// The largest navigation state callers can store: every plan with as many points
// as a request may carry, at coordinates of the longest text, and every text at
// its bound, of a character the state file escapes six-fold.

#include <cmath>
#include <string>

#include "navigation/nav_persistence.hpp"

namespace vantrel::test {

inline NavigationState largest_navigation_state() {
  ::routing::RouteWaypoint point;
  point.set_latitude(std::nextafter(-89.1, 0.0));
  point.set_longitude(std::nextafter(-179.1, 0.0));
  NavigationState state;
  for (std::size_t i = 0; i < kMaxStoredRoutePlans; ++i) {
    SessionRoutePlan& plan = state.route_plans[std::string(1, static_cast<char>('a' + i))];
    plan.start = plan.end = point;
    plan.waypoints.assign(9'998, point);
    plan.profile = "ev-default";
    plan.waypoints[0].set_label(std::string(kMaxPlanTextBytes - 1 - plan.profile.size(), '\x01'));
  }
  state.destination = {std::pair{0.0, 0.0}, std::string(kMaxDestinationNameBytes, '\x01')};
  return state;
}

}  // namespace vantrel::test
