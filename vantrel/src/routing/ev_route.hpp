#pragma once
// EV routes end to end. The route itself comes from the route pipeline; the
// charging stops are placed along it by one of the EV planners: on a fine
// corridor built from the pipeline's merged corridor graph when there is one,
// else on the coarse mapped graph, and as a last resort by the planner that
// searches the whole trip again on the active graph.
//
// Synchronous and long (whole-route searches): run it on the blocking pool.
// No lock is held while planning; each planner works on a graph handle taken
// for the call, and the plan carries that handle so that its node paths are
// never read on a graph another call has switched to since.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "routing/graph_manager.hpp"
#include "routing/merged_corridor.hpp"
#include "vantrel/common/cancellation.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/ev_config.hpp"
#include "velmora_routing/ev_routing_fast.hpp"

namespace vantrel::routing {

struct EvRouteOutcome {
  velmora_routing::EvRouteFastResult plan;
  // The active graph label when the call began, for the caller to restore;
  // after a plan on the mapped graph the active label is "coarse".
  std::optional<std::string> label_to_restore;
  std::string detour_label;  // "merged-corridor" when the plan carries a corridor, else "coarse"
  // Set when even the last-resort plan is no route: it runs the battery below
  // empty at a leg end, or it ends short of the destination. The plan is kept so
  // that its legs and levels can be shown; the text says what is wrong with it.
  std::optional<std::string> failure;
};

// `params` none: the defaults of the vehicle's EvConfig. A plan on the route that
// is no route (see `plan_failure`) is handled like a planner error: the whole
// trip is planned again on the call's graph session, and when that plan is no
// route either it is returned with `failure` set. A raised `cancel` (the caller
// has gone) ends it with kRouteCancelled, between the route and the planners or
// inside a search. The reference route and the plans share one leased workspace.
common::Result<EvRouteOutcome> calculate_ev_route(GraphManager& manager, LatLon start, LatLon end,
                                                  std::string_view profile_name,
                                                  const std::optional<TollAvoidanceMap>& toll_overrides,
                                                  std::size_t max_steps,
                                                  const std::optional<velmora_routing::EvPlanParams>& params,
                                                  std::optional<std::int32_t> objective,
                                                  const common::CancellationToken& cancel = {});

// What makes a plan no route, worded for the answer: a leg that ends below 0 kWh
// ("EV route is not feasible: ...") or legs that end before the destination ("EV
// route is incomplete: ..."); none for a plan that reaches the destination. Legs
// are counted from 1, levels and kilometres have one decimal.
std::optional<std::string> plan_failure(const velmora_routing::EvRouteFastResult& plan);

// Plan parameters from the vehicle: the capacity, the given start level (else
// the configured one, else full), the configured reserve (else 10 %), the charge
// target share of the capacity, the charging power cap and at most 20 stops.
velmora_routing::EvPlanParams default_ev_params(const velmora_routing::EvConfig& config,
                                                std::optional<double> initial_kwh);
velmora_routing::EvPlanParams default_ev_params(const GraphManager& manager, std::optional<double> initial_kwh);

// The reference path along a merged path, with copies of its real edges. Fails
// when two consecutive path nodes are not joined by an edge.
common::Result<velmora_routing::EvReferencePath> ev_reference_from_merged(const MergedCorridorGraph& merged,
                                                                          std::span<const std::uint32_t> path);

}  // namespace vantrel::routing
