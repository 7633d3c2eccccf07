// RoutingRuntimeService: route calculation V2 and drive time estimates.

#include "services/routing_runtime_service_impl.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "routing/drive_stats.hpp"
#include "routing/profile_adjustments.hpp"
#include "routing/station_queries.hpp"
#include "services/request_points.hpp"
#include "services/route_v2_assembly.hpp"
#include "services/routing_service_impl.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::services {
namespace {

constexpr common::log::Logger log("vantrel");

using routing::LatLon;

// Progress and diagnostics of one calculation, sent to the hook in the slot when
// that hook belongs to the job the request names.
class PlanningProgress {
public:
  PlanningProgress(std::shared_ptr<PlanningHookSlot> slot, std::uint64_t token)
      : slot_(std::move(slot)), token_(token) {}

  bool on() const { return token_ != 0; }

  void progress(std::uint16_t permille, std::uint32_t phase, std::string text) const {
    if (const auto hook = current()) hook->emit_progress(permille, phase, std::move(text));
  }
  void diag(std::uint8_t level, std::string text) const {
    if (const auto hook = current()) hook->emit_diag(level, std::move(text));
  }

private:
  // The slot is read anew for every event, so a job's hook placed or removed
  // meanwhile is seen at the next one; the call happens outside the slot's lock.
  std::shared_ptr<NavPlanningHook> current() const {
    if (!on() || !slot_) return nullptr;
    std::shared_ptr<NavPlanningHook> hook = slot_->get();
    if (!hook || hook->job_token() != token_) return nullptr;
    return hook;
  }

  std::shared_ptr<PlanningHookSlot> slot_;
  std::uint64_t token_;
};

// Gives the active graph label back when a leg ends, however it ends (an answer,
// an error, a cancelled call): a plan may switch it, and later calls and drive
// time estimates must not find the graph the plan left behind. The label is the
// one the plan began on, else, when there is no plan, the one active before it.
class LegLabelRestore {
public:
  LegLabelRestore(routing::GraphManager& manager, LatLon start, LatLon end)
      : manager_(manager), label_(manager.active_graph_label()), start_(start), end_(end) {}
  LegLabelRestore(const LegLabelRestore&) = delete;
  LegLabelRestore& operator=(const LegLabelRestore&) = delete;
  ~LegLabelRestore() { manager_.restore_graph_label_after_ev_route(label_, start_, end_); }

  void set_label(std::optional<std::string> label) { label_ = std::move(label); }

private:
  routing::GraphManager& manager_;
  std::optional<std::string> label_;
  LatLon start_;
  LatLon end_;
};

std::uint16_t permille(std::size_t done, std::size_t count, std::size_t cap) {
  return static_cast<std::uint16_t>(std::min(done * 1000 / count, cap));
}

// The request's points, else those of the plan stored for its session (looked up
// by the id exactly as sent): start, waypoints, end.
std::vector<LatLon> route_points(const ::routing::CalculateRouteV2Request& request, RoutePlansPart& plans) {
  std::vector<LatLon> points;
  const auto add = [&points](const ::routing::RouteWaypoint& p) { points.push_back({p.latitude(), p.longitude()}); };
  if (request.waypoints_size() > 0) {
    for (const auto& p : request.waypoints()) add(p);
    return points;
  }
  if (common::is_blank(request.session_id())) return points;
  std::lock_guard lock(plans.mutex);
  const auto found = plans.plans.find(request.session_id());
  if (found == plans.plans.end()) return points;
  const SessionRoutePlan& plan = found->second;
  if (plan.start) add(*plan.start);
  for (const auto& p : plan.waypoints) add(p);
  if (plan.end) add(*plan.end);
  return points;
}

// Country code trimmed and upper-cased → avoid; blank codes are dropped, a later
// entry for a code replaces an earlier one.
routing::TollAvoidanceMap toll_map(const ::routing::CalculateRouteV2Request& request) {
  routing::TollAvoidanceMap map;
  for (const auto& entry : request.toll_overrides()) {
    std::string key = routing::normalize_country_key(entry.country_code());
    if (key.empty()) continue;
    map[std::move(key)] = entry.avoid_tolls();
  }
  return map;
}

// The battery level the first plan starts with: the request's charge, else its
// state of charge of the battery, else none (the configured start level).
std::optional<double> first_start_charge(const ::routing::CalculateRouteV2Request& request, double capacity_kwh) {
  if (request.initial_charge_kwh() > 0) return request.initial_charge_kwh();
  const double soc = request.initial_soc_percent();
  if (soc > 0 && soc <= 100) return soc * capacity_kwh / 100.0;
  return std::nullopt;
}

}  // namespace

RoutingRuntimeServiceImpl::RoutingRuntimeServiceImpl(RuntimeState state, runtime::ComputePool* compute,
                                                     EvLegPlanner planner, Clock clock)
    : state_(std::move(state)), compute_(compute), planner_(std::move(planner)), clock_(std::move(clock)) {
  if (!planner_) {
    planner_ = [manager = state_.graph_manager](const EvLegPlanRequest& r) {
      return routing::calculate_ev_route(*manager, r.start, r.end, r.profile, r.toll_overrides, r.max_steps, r.params,
                                         r.objective, r.cancel);
    };
  }
}

rpc::Unary<::routing::CalculateRouteV2Response> RoutingRuntimeServiceImpl::calculate_route_v2(
    ::routing::CalculateRouteV2Request request, rpc::Metadata metadata) {
  co_return co_await calculate_on_compute(std::move(request), metadata.cancellation());
}

rpc::Unary<::routing::CalculateRouteV2Response> RoutingRuntimeServiceImpl::run_calculate_route_v2(
    ::routing::CalculateRouteV2Request request) {
  co_return co_await calculate_on_compute(std::move(request), {});
}

boost::asio::awaitable<rpc::RpcResult<::routing::CalculateRouteV2Response>>
RoutingRuntimeServiceImpl::calculate_on_compute(::routing::CalculateRouteV2Request request,
                                                common::CancellationToken cancel) {
  if (compute_ == nullptr) co_return calculate(request, cancel);
  co_return co_await compute_->run([&] { return calculate(request, cancel); });
}

rpc::RpcResult<::routing::CalculateRouteV2Response> RoutingRuntimeServiceImpl::calculate(
    const ::routing::CalculateRouteV2Request& request, const common::CancellationToken& cancel) {
  const auto started = clock_();
  routing::GraphManager& manager = *state_.graph_manager;

  const std::vector<LatLon> points = route_points(request, *state_.route_plans);
  if (points.size() < 2) {
    return rpc::fail(rpc::Status::invalid_argument("At least 2 waypoints are required (request or session plan)"));
  }
  if (auto bounded = check_point_count(points.size()); !bounded) return rpc::fail(std::move(bounded.error()));
  auto profile = resolve_ev_profile(request.profile());
  if (!profile) return rpc::fail(std::move(profile.error()));
  routing::TollAvoidanceMap tolls = toll_map(request);
  const std::optional<routing::TollAvoidanceMap> toll_overrides =
      tolls.empty() ? std::nullopt : std::optional(std::move(tolls));
  const std::size_t budget = route_step_budget(request.max_steps(), kRouteV2StepBudget);
  const double capacity_kwh = static_cast<double>(manager.ev_config().battery_capacity_kwh);
  const std::size_t count = std::max<std::size_t>(points.size() - 1, 1);

  const PlanningProgress report(state_.planning_hook, request.planning_progress_token());
  report.progress(40, 0, "Starting EV route planning\u2026");
  report.diag(1, "EV routing started");

  const StationLookup find_station = [&manager](std::int64_t id) { return routing::find_charging_station(manager, id); };
  RouteV2Assembly route(capacity_kwh);
  std::optional<double> carried_kwh;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    report.progress(permille(i, count, 880), 2, fmt::format("Routing segment {} of {}\u2026", i + 1, count));
    report.diag(1, fmt::format("EV solve segment {} \u2192 {}", i + 1, i + 2));

    const std::optional<double> start_kwh = i == 0 ? first_start_charge(request, capacity_kwh) : carried_kwh;
    const EvLegPlanRequest leg{points[i],     points[i + 1],
                               *profile,      toll_overrides,
                               budget,        routing::default_ev_params(manager, start_kwh),
                               request.ev_route_objective(), cancel};
    LegLabelRestore restore(manager, points[i], points[i + 1]);
    auto outcome = planner_(leg);
    if (outcome) restore.set_label(outcome->label_to_restore);
    if (cancel.cancelled()) return rpc::fail(rpc::Status::cancelled(std::string(routing::kRouteCancelled)));
    if (!outcome) {
      return rpc::fail(
          rpc::Status::internal(fmt::format("EV routing failed on leg {}: {}", i + 1, outcome.error().message())));
    }
    // A plan that runs out of battery or ends short of its point is no route to drive.
    if (outcome->failure) {
      return rpc::fail(rpc::Status::internal(fmt::format("EV routing failed on leg {}: {}", i + 1, *outcome->failure)));
    }
    auto added = route.add_plan(outcome->plan, find_station);
    if (!added) return rpc::fail(std::move(added.error()));
    const auto& legs = outcome->plan.route.legs;
    carried_kwh = legs.empty() ? std::nullopt : std::optional(legs.back().battery_end_kwh);

    report.progress(permille(i + 1, count, 920), 2, fmt::format("Finished segment {} of {}", i + 1, count));
  }

  report.progress(960, 4, "Assembling route response\u2026");
  report.diag(1, "EV routing complete");
  ::routing::CalculateRouteV2Response response = std::move(route).response(*profile);

  const auto ms = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started).count(), 0);
  const CountedRequest counted = state_.metrics->count_route(static_cast<std::uint64_t>(ms));
  log.info("Route telemetry: request_ms={}, total_requests={}, avg_ms={:.1f}", ms, counted.count, counted.avg_ms);
  return response;
}

rpc::Unary<::routing::EstimateRouteTimesV2Response> RoutingRuntimeServiceImpl::estimate_route_times_v2(
    ::routing::EstimateRouteTimesV2Request request, rpc::Metadata) {
  co_return estimate(request);
}

::routing::EstimateRouteTimesV2Response RoutingRuntimeServiceImpl::estimate(
    const ::routing::EstimateRouteTimesV2Request& request) const {
  ::routing::EstimateRouteTimesV2Response response;
  const std::span<const std::int64_t> ids(request.route_node_ids().data(),
                                          static_cast<std::size_t>(request.route_node_ids_size()));
  if (ids.size() < 2) {
    response.set_message("At least 2 route_node_ids required");
    return response;
  }
  auto stats = routing::estimate_drive_stats_along_osm_route(*state_.graph_manager, ids);
  if (!stats) {
    response.set_message(stats.error().message());
    return response;
  }
  response.set_success(true);
  response.set_message(fmt::format("Drive stats along {} nodes: {:.1f} km, {:.0f} min", ids.size(),
                                   stats->distance_m / 1000.0, stats->time_s / 60.0));
  response.set_distance_m(stats->distance_m);
  response.set_duration_s(stats->time_s);
  return response;
}

}  // namespace vantrel::services
