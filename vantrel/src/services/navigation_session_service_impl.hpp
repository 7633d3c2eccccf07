#pragma once
// routing.NavigationSessionService: one stored route plan per navigation
// session, kept in RuntimeState and written to the navigation state file after
// every change so that plans survive a restart. The session id is the key
// exactly as the client sends it; it is trimmed only to refuse a blank one. A
// plan with too many points, or with a coordinate that is no finite number, is
// refused and nothing is stored.

#include <boost/asio/thread_pool.hpp>

#include "navigation/runtime_state.hpp"
#include "services/navigation_session_service.hpp"

namespace vantrel::services {

// The profile stored for a plan that names none.
inline constexpr const char* kDefaultPlanProfile = "ev-default";

class NavigationSessionServiceImpl final : public NavigationSessionService {
public:
  // The state file is written on `blocking_pool`; calls do not wait for the disk.
  NavigationSessionServiceImpl(RuntimeState state, boost::asio::thread_pool& blocking_pool);

  // The plan stored under the id, always with EV mode on; not found: the flag
  // false and no plan. Never a status.
  rpc::Unary<::routing::GetRoutePlanResponse> get_route_plan(::routing::GetRoutePlanRequest request,
                                                             rpc::Metadata metadata) override;
  // Stores the plan (replacing one of the same id). Refused (invalid-argument,
  // nothing stored or written) without a plan, with a blank session id, or
  // without a start and an end.
  rpc::Unary<::routing::SetRoutePlanResponse> set_route_plan(::routing::SetRoutePlanRequest request,
                                                             rpc::Metadata metadata) override;
  // Removes the plan; success false when there was none. The state file is
  // written either way.
  rpc::Unary<::routing::ClearRoutePlanResponse> clear_route_plan(::routing::ClearRoutePlanRequest request,
                                                                 rpc::Metadata metadata) override;

private:
  void persist();

  RuntimeState state_;
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
