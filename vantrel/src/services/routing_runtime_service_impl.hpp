#pragma once
// routing.RoutingRuntimeService on the shared RuntimeState: the route
// calculation V2 (an EV plan for each pair of consecutive points, joined into
// one route with its charge stops, leg summaries and highway codes) and drive
// time estimates along OSM node ids. The same object is the orchestrator's
// in-process route sink.
//
// A calculation reports its progress to the hook in the planning-hook slot only
// when the request's planning token is not 0 and equals the hook's job token,
// so neither an unrelated client nor a stale job writes to another job's
// display. Successful calculations are counted in the route counters.
//
// Plans run on the calling worker thread, as the routing service's do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "navigation/orchestrator_route_sink.hpp"
#include "navigation/runtime_state.hpp"
#include "routing/ev_route.hpp"
#include "routing/types.hpp"
#include "runtime/compute_pool.hpp"
#include "services/routing_runtime_service.hpp"
#include "vantrel/common/cancellation.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/ev_routing_fast.hpp"

namespace vantrel::services {

// Search steps of a V2 calculation when the request gives none above 0.
inline constexpr std::size_t kRouteV2StepBudget = 30'000'000;

// One EV plan of a V2 calculation: between two consecutive points.
struct EvLegPlanRequest {
  routing::LatLon start;
  routing::LatLon end;
  std::string profile;
  std::optional<routing::TollAvoidanceMap> toll_overrides;  // none: only the configured rules
  std::size_t max_steps = 0;
  velmora_routing::EvPlanParams params;
  std::int32_t objective = 0;
  common::CancellationToken cancel;  // raised when the caller has gone
};

// What makes a plan: routing::calculate_ev_route on the graph manager, unless a test scripts it.
using EvLegPlanner = std::function<common::Result<routing::EvRouteOutcome>(const EvLegPlanRequest&)>;

class RoutingRuntimeServiceImpl final : public RoutingRuntimeService, public OrchestratorRouteSink {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Calculations run on `compute` (on the calling thread without one);
  // `clock` times them for the counters (tests give their own).
  explicit RoutingRuntimeServiceImpl(
      RuntimeState state, runtime::ComputePool* compute = nullptr, EvLegPlanner planner = {},
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  rpc::Unary<::routing::CalculateRouteV2Response> calculate_route_v2(::routing::CalculateRouteV2Request request,
                                                                     rpc::Metadata metadata) override;
  rpc::Unary<::routing::EstimateRouteTimesV2Response> estimate_route_times_v2(
      ::routing::EstimateRouteTimesV2Request request, rpc::Metadata metadata) override;

  // The same calculation without a call around it.
  rpc::Unary<::routing::CalculateRouteV2Response> run_calculate_route_v2(
      ::routing::CalculateRouteV2Request request) override;

  // The calculation itself, synchronous.
  rpc::RpcResult<::routing::CalculateRouteV2Response> calculate(const ::routing::CalculateRouteV2Request& request,
                                                                const common::CancellationToken& cancel);
  ::routing::EstimateRouteTimesV2Response estimate(const ::routing::EstimateRouteTimesV2Request& request) const;

private:
  boost::asio::awaitable<rpc::RpcResult<::routing::CalculateRouteV2Response>> calculate_on_compute(
      ::routing::CalculateRouteV2Request request, common::CancellationToken cancel);

  RuntimeState state_;
  runtime::ComputePool* compute_;
  EvLegPlanner planner_;
  Clock clock_;
};

}  // namespace vantrel::services
