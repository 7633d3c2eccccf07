// EV routes end to end: reference route from the route pipeline, station pool
// by plug type, planner choice and fallback.

#include "routing/ev_route.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "routing/mapped_file_guard.hpp"
#include "routing/profile_adjustments.hpp"
#include "routing/route_pipeline.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/numeric.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {
namespace {

constexpr common::log::Logger log("vantrel::routing::graph");

using common::log::plain;
using velmora_routing::ChargingStation;
using velmora_routing::EvConfig;
using velmora_routing::EvPlanParams;
using velmora_routing::RoutingProfile;

// The two snapping errors below spell this radius out as 5km, so the texts have to change with it.
constexpr double kSnapRadiusM = 5000.0;
constexpr std::size_t kDefaultMaxChargeStops = 20;
// The caller's step limit is clamped into one of two ranges, by the kind of graph planned on: a
// limit of 5,000 becomes 20,000 on a corridor and 200,000 on a mapped graph, while 1,000,000 is
// cut to 600,000 on a corridor and kept on a mapped graph. The last-resort planner gets the limit
// unclamped.
constexpr std::size_t kCorridorBudgetMin = 20'000;
constexpr std::size_t kCorridorBudgetMax = 600'000;
constexpr std::size_t kMappedBudgetMin = 200'000;
constexpr std::size_t kMappedBudgetMax = 4'000'000;

// The EV profile of a request with the configured and requested toll rules; car profiles are refused.
common::Result<RoutingProfile> ev_routing_profile(const GraphManager& manager, std::string_view profile_name,
                                                  const std::optional<TollAvoidanceMap>& toll_overrides,
                                                  const EvConfig& config) {
  RoutingProfile profile = RoutingProfile::by_name_with_config(profile_name, config);
  // The request's rules are applied last, to a profile that already holds the configured ones.
  profile = apply_default_toll_overrides(std::move(profile), manager.toll_avoidance_overrides());
  profile = apply_request_toll_overrides(std::move(profile), toll_overrides);
  // The callers dereference profile->ev() without a check once this function succeeds, and rely on
  // car profiles ending here.
  if (profile.is_car()) return common::fail("Car profiles are disabled for EV routing. Use ev-default or ev-efficient.");
  return profile;
}

EvPlanParams plan_params(const std::optional<EvPlanParams>& given, EvConfig config,
                         const velmora_routing::EvProfile& ev) {
  // Parameters from the caller are taken whole, with no default mixed in. Otherwise the profile's
  // battery capacity replaces the configured one, in this function's own copy of the
  // configuration, before the defaults are derived from it.
  if (given) return *given;
  config.battery_capacity_kwh = ev.battery_capacity_kwh;
  return default_ev_params(config, std::nullopt);
}

std::vector<ChargingStation> station_pool(const GraphManager& manager, const EvConfig& config,
                                          std::size_t& loaded) {
  const StationsHandle stations = manager.charging_stations();
  std::vector<ChargingStation> copy = stations ? *stations : std::vector<ChargingStation>{};
  // Counted before the plug filter, so that the error for an empty pool can tell missing charger
  // data from a filter that matches nothing.
  loaded = copy.size();
  return velmora_routing::filter_by_plug_types(std::move(copy), config.plug_types);
}

// The reference route and, when the route was found on a merged corridor, the corridor around it.
struct Reference {
  velmora_routing::EvReferencePath path;
  std::shared_ptr<const velmora_routing::CorridorGraph> corridor;
};

// Turns the pipeline's answer into the path the planners follow. A merged corridor gives node ids,
// points and edges, and its graph is kept for charger detours. Without one, only the OSM ids and
// the geometry are at hand, so the path is built from the polyline and no corridor is set. That
// null corridor is what later selects the mapped planner.
common::Result<Reference> reference_of(RouteFastOutcome outcome) {
  Reference reference;
  if (outcome.merged_corridor && outcome.merged_corridor->graph) {
    // Taken over from the outcome: the merged graph can be large.
    MergedCorridorRoute merged = std::move(*outcome.merged_corridor);
    auto path = ev_reference_from_merged(*merged.graph, merged.path);
    if (!path) return common::fail(std::move(path.error()));
    reference.path = std::move(*path);
    log.info("EV fine corridor: {} nodes \u2014 using for charger A* (detour terminates locally, not full-graph)",
             merged.graph->node_count());
    // Moved only now: the conversion and the log line above still read the graph.
    reference.corridor = std::move(merged.graph);  // the merged graph is the corridor: shared, not copied
  } else {
    std::vector<std::pair<double, double>> points;
    points.reserve(outcome.geometry.size());
    for (const LatLon& p : outcome.geometry) points.emplace_back(p.lat, p.lon);
    auto path = velmora_routing::ev_reference_from_polyline(std::move(outcome.osm_node_ids), std::move(points));
    if (!path) return common::fail("EV routing: non-EV route produced insufficient geometry for a reference path");
    reference.path = std::move(*path);
  }
  log.info("EV unified plan: reference {} nodes, fine_corridor_charger_detour={}", reference.path.points.size(),
           reference.corridor != nullptr);
  return reference;
}

// Rounds before the conversion, so 12.6 m is logged as 13 and not 12.
std::int64_t whole_metres(double metres) { return common::saturating_cast<std::int64_t>(std::round(metres)); }

// The last resort: the whole trip searched and planned again on `graph`, the
// graph this call made active.
common::Result<EvRouteOutcome> plan_on_active_graph(GraphManager& manager, GraphHandle graph, LatLon start, LatLon end,
                                                    std::string_view profile_name,
                                                    const std::optional<TollAvoidanceMap>& toll_overrides,
                                                    std::size_t max_steps, const std::optional<EvPlanParams>& given,
                                                    std::optional<std::string> label_to_restore,
                                                    velmora_routing::SearchWorkspace& workspace,
                                                    const common::CancellationToken& cancel) {
  // The corridor planner does not need the session's graph, so a null handle can reach this point
  // from that branch.
  if (!graph) return common::fail(std::string(kNoGraphLoaded));
  const EvConfig config = manager.ev_config();
  auto profile = ev_routing_profile(manager, profile_name, toll_overrides, config);
  if (!profile) return common::fail(std::move(profile.error()));
  const velmora_routing::EvProfile& ev = *profile->ev();
  const EvPlanParams params = plan_params(given, config, ev);

  // Snapping considers only nodes this accepts, so a nearer node that is not routable is passed
  // over.
  const auto routable = [&graph](std::uint32_t v) { return graph->is_routable_any_direction(v); };
  const auto snap_start = graph->find_nearest(start.lat, start.lon, kSnapRadiusM, routable);
  if (!snap_start) {
    return common::fail(fmt::format("No routable node within 5km of start ({}, {})", plain(start.lat), plain(start.lon)));
  }
  log.info("Start ({}, {}) -> node {} (snap {}m)", plain(start.lat), plain(start.lon),
           graph->node_osm_id(snap_start->node), whole_metres(snap_start->distance_m));
  const auto snap_end = graph->find_nearest(end.lat, end.lon, kSnapRadiusM, routable);
  if (!snap_end) {
    return common::fail(fmt::format("No routable node within 5km of end ({}, {})", plain(end.lat), plain(end.lon)));
  }
  log.info("End ({}, {}) -> node {} (snap {}m)", plain(end.lat), plain(end.lon), graph->node_osm_id(snap_end->node),
           whole_metres(snap_end->distance_m));

  std::size_t loaded = 0;
  const std::vector<ChargingStation> pool = station_pool(manager, config, loaded);
  log.info("EV planning station pool: loaded={}, compatible={}", loaded, pool.size());
  if (pool.empty()) {
    return common::fail(fmt::format(
        "No charging stations available for the configured plug types (loaded {} stations, 0 compatible). Load "
        "charger data or adjust EV plug filter.",
        loaded));
  }
  auto plan = velmora_routing::plan_ev_route(*graph, snap_start->node, snap_end->node, *profile, ev, params, pool,
                                             max_steps, workspace, cancel);
  if (!plan) {
    // Cancellation is sorted out first, so that it is not wrapped in the message about search
    // steps and chargers.
    if (plan.error().is_cancelled()) return common::fail(route_cancelled_error());
    return common::fail(fmt::format(
        "EV routing: {} (long trips may need more search steps or reachable chargers along the corridor).",
        plan.error().message()));
  }
  plan->path_graph = graph;
  // No failure is set here; the caller checks the plan and fills it in.
  return EvRouteOutcome{std::move(*plan), std::move(label_to_restore), "coarse", std::nullopt};
}

}  // namespace

// Fills the plan from the configuration, falling back step by step: the start charge is the
// argument, else the configured charge, else a full battery; the reserve is the configured
// minimum, else a tenth of the capacity. With 60 kWh and no charges set, that is a start at 60 and
// a reserve of 6.
EvPlanParams default_ev_params(const EvConfig& config, std::optional<double> initial_kwh) {
  EvPlanParams params;
  params.battery_capacity_kwh = static_cast<double>(config.battery_capacity_kwh);
  params.initial_kwh = initial_kwh ? *initial_kwh
                                   : (config.initial_charge_kwh ? static_cast<double>(*config.initial_charge_kwh)
                                                                : params.battery_capacity_kwh);
  params.min_kwh = config.min_charge_kwh ? static_cast<double>(*config.min_charge_kwh)
                                         : 0.1 * params.battery_capacity_kwh;
  // charge_target_pct acts as a fraction: 0.8 of 60 kWh charges to 48.
  params.charge_to_kwh = params.battery_capacity_kwh * static_cast<double>(config.charge_target_pct);
  // Left at the struct's own default when no limit is configured.
  if (config.max_charge_power_kw) params.max_charge_power_kw = static_cast<double>(*config.max_charge_power_kw);
  params.max_charge_stops = kDefaultMaxChargeStops;
  return params;
}

EvPlanParams default_ev_params(const GraphManager& manager, std::optional<double> initial_kwh) {
  return default_ev_params(manager.ev_config(), initial_kwh);
}

// Looks up each path index in the merged graph. On success node_ids and points have one entry per
// path node and edges one fewer, with edges[i - 1] joining points i - 1 and i. An empty path gives
// an empty reference, not an error.
common::Result<velmora_routing::EvReferencePath> ev_reference_from_merged(const MergedCorridorGraph& merged,
                                                                          std::span<const std::uint32_t> path) {
  velmora_routing::EvReferencePath reference;
  reference.node_ids.reserve(path.size());
  reference.points.reserve(path.size());
  // On an empty path, path.size() - 1 would wrap to a huge reservation.
  reference.edges.reserve(path.empty() ? 0 : path.size() - 1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] >= merged.node_count()) {
      return common::fail("EV routing: merged corridor path names a node outside the merged graph");
    }
    const MergedNode& node = merged.nodes()[path[i]];
    reference.node_ids.push_back(node.osm_id);
    reference.points.emplace_back(node.lat, node.lon);
    if (i == 0) continue;
    const auto edges = merged.out_edges(path[i - 1]);
    // Takes the first edge with this target; where parallel edges join the two nodes, the others
    // are not compared.
    const auto edge = std::ranges::find(edges, path[i], &MergedEdge::target);
    // A path assembled from several searches could in principle pair two nodes
    // that no edge joins: an error of this request, not of the process.
    if (edge == edges.end()) {
      return common::fail("EV routing: merged corridor path has no edge between consecutive nodes");
    }
    velmora_routing::GraphEdge copy = edge->to_graph_edge();
    // Cleared in the copy: 0 here names no node. The end of edges[k] is entry k + 1 of node_ids
    // and points.
    copy.target = 0;
    reference.edges.push_back(copy);
  }
  return reference;
}

namespace {

common::Result<EvRouteOutcome> plan_ev_route_unguarded(GraphManager& manager, LatLon start, LatLon end,
                                                       std::string_view profile_name,
                                                       const std::optional<TollAvoidanceMap>& toll_overrides,
                                                       std::size_t max_steps, const std::optional<EvPlanParams>& params,
                                                       std::optional<std::int32_t> objective,
                                                       const common::CancellationToken& cancel) {
  // Read before the pipeline and the planners can switch the active graph. It is handed back in
  // the outcome and not applied here.
  std::optional<std::string> label_to_restore = manager.active_graph_label();

  const LatLon waypoints[] = {start, end};
  // One workspace for the reference route and the plan.
  const auto workspace = manager.search_workspaces().acquire();
  auto outcome = calculate_route_fast_outcome(manager, waypoints, profile_name, max_steps, toll_overrides, objective,
                                              cancel, &*workspace);
  if (!outcome) return common::fail(std::move(outcome.error()));
  if (cancel.cancelled()) return common::fail(route_cancelled_error());
  auto reference = reference_of(std::move(*outcome));
  if (!reference) return common::fail(std::move(reference.error()));

  const EvConfig config = manager.ev_config();
  auto profile = ev_routing_profile(manager, profile_name, toll_overrides, config);
  if (!profile) return common::fail(std::move(profile.error()));
  const velmora_routing::EvProfile& ev = *profile->ev();
  const EvPlanParams plan_parameters = plan_params(params, config, ev);
  std::size_t loaded = 0;
  const std::vector<ChargingStation> pool = station_pool(manager, config, loaded);

  // The graph this call plans on outside the corridor. The route pipeline has left
  // "coarse" active whenever it answered from a merged corridor, and the mapped
  // planner switches to it: the fallback plans on this session's graph, never on
  // one that a concurrent call has switched to since.
  GraphSession session = manager.begin_graph_session();
  std::expected<velmora_routing::EvRouteFastResult, velmora_routing::RouteFindError> plan;
  // The corridor planner is given the merged graph and not the session's; the mapped planner first
  // tries to switch the session to coarse.
  if (reference->corridor) {
    plan = velmora_routing::plan_ev_route_from_reference_path_corridor(
        reference->corridor, reference->path, *profile, ev, plan_parameters, pool,
        std::clamp(max_steps, kCorridorBudgetMin, kCorridorBudgetMax), *workspace, cancel);
  } else {
    // A failed switch is only logged: planning goes on with the graph the session holds, if it has
    // one.
    if (auto switched = manager.switch_active_graph_label(session, kCoarseLabel); !switched) {
      log.warn("Could not switch to coarse for EV detour routing: {}", switched.error().message());
    }
    if (!session.graph) return common::fail(std::string(kNoGraphLoaded));
    plan = velmora_routing::plan_ev_route_from_reference_path(*session.graph, reference->path, *profile, ev,
                                                              plan_parameters, pool,
                                                              std::clamp(max_steps, kMappedBudgetMin, kMappedBudgetMax),
                                                              *workspace, cancel);
    if (plan) plan->path_graph = session.graph;
  }
  // A plan that runs out of battery or stops short is a failure of this planner like an error.
  const std::optional<std::string> failure = plan ? plan_failure(*plan) : std::optional(plan.error().message());
  if (!failure) {
    // The label follows the plan itself, not the branch taken: a plan without detour_graph is
    // labelled coarse.
    std::string detour_label = plan->detour_graph ? "merged-corridor" : "coarse";
    return EvRouteOutcome{std::move(*plan), std::move(label_to_restore), std::move(detour_label), std::nullopt};
  }
  // A cancelled planner also reports an error and so a failure; this check keeps it from starting
  // the whole search again.
  if (cancel.cancelled()) return common::fail(route_cancelled_error());
  log.warn("Reference-aligned EV plan failed ({}); falling back to coarse graph-only EV", *failure);
  // The mapped branch has already tried this switch. The result is dropped, since the fallback
  // tests the session's graph itself.
  if (reference->corridor) (void)manager.switch_active_graph_label(session, kCoarseLabel);
  auto fallback = plan_on_active_graph(manager, session.graph, start, end, profile_name, toll_overrides, max_steps,
                                       params, std::move(label_to_restore), *workspace, cancel);
  // A fallback plan is returned even when it is infeasible or incomplete, with the reason in
  // failure; nothing is left to try after it.
  if (fallback) fallback->failure = plan_failure(fallback->plan);
  return fallback;
}

}  // namespace

// Checks the batteries of the legs first and the missing distance second, so a plan with both
// problems reports the battery. Gives no text for a plan that passes both. Legs ending at 12.0,
// 3.5 and -1.2 kWh name leg 3.
std::optional<std::string> plan_failure(const velmora_routing::EvRouteFastResult& plan) {
  const auto& legs = plan.route.legs;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    // Written as a negation so that NaN counts as run out; exactly 0 kWh still passes.
    if (!(legs[i].battery_end_kwh >= 0.0)) {
      return fmt::format(
          "EV route is not feasible: the battery runs out on leg {} ({:.1f} kWh); no reachable charging station can "
          "fix it",
          i + 1, legs[i].battery_end_kwh);
    }
  }
  if (plan.incomplete) {
    return fmt::format("EV route is incomplete: it ends {:.1f} km short of the destination ({})",
                       plan.incomplete->remaining_m / 1000.0, plan.incomplete->reason);
  }
  return std::nullopt;
}

common::Result<EvRouteOutcome> calculate_ev_route(GraphManager& manager, LatLon start, LatLon end,
                                                  std::string_view profile_name,
                                                  const std::optional<TollAvoidanceMap>& toll_overrides,
                                                  std::size_t max_steps, const std::optional<EvPlanParams>& params,
                                                  std::optional<std::int32_t> objective,
                                                  const common::CancellationToken& cancel) {
  // A graph file truncated under the planners ends this call, not the process.
  return guard_mapped_reads([&] {
    return plan_ev_route_unguarded(manager, start, end, profile_name, toll_overrides, max_steps, params, objective,
                                   cancel);
  });
}

}  // namespace vantrel::routing
