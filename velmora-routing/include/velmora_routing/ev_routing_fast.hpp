#pragma once
// EV charge planning: the battery simulation along a node path, the choice and
// forward placement of charging stops, and the two planners built on them —
// one that searches the whole route on the mapped graph and repairs legs that
// fall short, one that follows a route given from elsewhere and searches only
// the detours to the stations (on a corridor graph or on the mapped graph).
//
// Nothing here locks or keeps state between calls. The graph, profiles and
// station list must stay unchanged for a call; chosen stations are references
// into the caller's list until they are copied into a Waypoint.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/common/cancellation.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/ev_routing.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/router.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace velmora_routing {

class CorridorGraph;
class RoutingProfile;
struct EvProfile;

// The parameters of one plan; energies in kWh.
struct EvPlanParams {
  std::optional<double> max_charge_power_kw;  // caps every station's power when present
  double battery_capacity_kwh = 0.0;
  double initial_kwh = 0.0;
  double min_kwh = 0.0;        // reserve: the level must not fall below it
  double charge_to_kwh = 0.0;  // the level a placed stop charges to
  std::size_t max_charge_stops = 20;  // per placement run; checked after adding, so 0 still places one

  bool operator==(const EvPlanParams&) const = default;
};

// The battery along a node path. One level per node (entry 0 = the start
// level), one energy and length per consecutive pair.
struct BatterySim {
  std::optional<std::size_t> first_below_min;  // first index strictly below the reserve
  std::vector<double> soc_kwh;
  std::vector<double> edge_energy_wh;
  std::vector<double> edge_length_m;
  double total_energy_wh = 0.0;
  double total_length_m = 0.0;
  bool feasible = true;  // no level below the reserve

  // The level at the last node; 0 for an empty simulation.
  double last_level() const { return soc_kwh.empty() ? 0.0 : soc_kwh.back(); }
};

// One entry of a charge plan: a station to charge at, or the destination (always last).
struct Waypoint {
  std::optional<ChargingStation> station;
  double leg_energy_kwh = 0.0;  // from here to the next waypoint along the planned route; 0 for the destination
  std::uint32_t node = 0;       // the station's snapped node, or the destination node
};

// A station chosen for a path point.
struct ChargePoint {
  std::size_t index = 0;                       // into the path
  const ChargingStation* station = nullptr;    // into the caller's list
};

// A plan that ends before the destination because a leg could not be searched.
struct EvPlanIncomplete {
  double remaining_m = 0.0;  // of the route the plan was made on, from where the plan ends
  std::string reason;
};

// What both planners return.
struct EvRouteFastResult {
  EvRouteResult route;
  // One node path per leg, indexing the graph the leg was searched on; empty for
  // a leg that follows a given reference route.
  std::vector<std::vector<std::uint32_t>> leg_paths;
  std::optional<std::vector<double>> geometry;  // lon, lat pairs of the whole trip
  std::shared_ptr<const CorridorGraph> detour_graph;  // the corridor the leg paths index, if any
  // The mapped graph the leg paths index when there is no corridor. Set by the
  // caller that owns the graph handle, so that later readers never apply these
  // indices to a graph another call has switched to. Not sent anywhere.
  std::shared_ptr<const MappedGraph> path_graph;
  // Set when the legs stop short of the destination; the legs made until then are kept.
  std::optional<EvPlanIncomplete> incomplete;
};

// ---- building blocks ----

// Score of a station at distance_m from a path point: its power (7 kW when
// unknown, at least 0.5 kW, capped by the vehicle) per (distance + 250 m).
double candidate_score(double distance_m, std::optional<float> power_kw, std::optional<double> max_charge_power_kw);

// The power used for charge times: the station's, 50 kW when unknown, not
// positive or not finite; capped by a positive vehicle maximum.
double charge_power_kw(const ChargingStation& station, const EvPlanParams& params);

// The charge at a station reached with `arrival_kwh`, enough for the next leg
// (`next_leg_energy_kwh`) plus the reserve and 1 kWh, never above capacity, never
// discharging. Named by the station's display name.
LegChargeStop station_charge(const ChargingStation& station, double next_leg_energy_kwh, double arrival_kwh,
                             const EvPlanParams& params);

// Whether some edge leaving or entering v is off the mainline (no class, or not
// motorway, trunk or their links).
bool node_has_non_mainline_access(const MappedGraph& graph, std::uint32_t v);

// The node a station is reached at: the nearest node within 5 km routable both
// ways with off-mainline access, else the nearest routable both ways.
std::optional<NodeDistance> snap_station_to_graph(const MappedGraph& graph, const ChargingStation& station);

BatterySim simulate_battery(const MappedGraph& graph, std::span<const std::uint32_t> path, const EvProfile& ev,
                            double start_kwh, double min_kwh);

// A station to charge at before the path's first level below the reserve, or none.
std::optional<ChargePoint> find_best_charge_point(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                                  const BatterySim& sim, const EvPlanParams& params,
                                                  const EvProfile& ev, const RoutingProfile& profile,
                                                  std::span<const ChargingStation> stations,
                                                  std::span<const std::int64_t> excluded_ids, std::size_t max_steps);
std::optional<ChargePoint> find_best_charge_point(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                                  const BatterySim& sim, const EvPlanParams& params,
                                                  const EvProfile& ev, const RoutingProfile& profile,
                                                  std::span<const ChargingStation> stations,
                                                  std::span<const std::int64_t> excluded_ids, std::size_t max_steps,
                                                  SearchWorkspace& workspace,
                                                  const vantrel::common::CancellationToken& cancel = {});

// Stops placed forward along the path, then the destination; never empty.
std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                        const EvPlanParams& params, const EvProfile& ev,
                                        const RoutingProfile& profile, std::span<const ChargingStation> stations,
                                        std::uint32_t destination, std::size_t max_steps);
std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                        const EvPlanParams& params, const EvProfile& ev,
                                        const RoutingProfile& profile, std::span<const ChargingStation> stations,
                                        std::uint32_t destination, std::size_t max_steps, SearchWorkspace& workspace,
                                        const vantrel::common::CancellationToken& cancel = {});

// ---- the planner on the mapped graph ----

// Searches start → end, places stops and drives the plan leg by leg, repairing
// legs that fall short. Fails only when the full route cannot be searched.
std::expected<EvRouteFastResult, RouteFindError> plan_ev_route(const MappedGraph& graph, std::uint32_t start,
                                                               std::uint32_t end, const RoutingProfile& profile,
                                                               const EvProfile& ev, const EvPlanParams& params,
                                                               std::span<const ChargingStation> stations,
                                                               std::size_t max_steps);
// The same with the caller's workspace; polls the token between legs and inside
// the searches, and fails with RouteFindError::cancelled() when it is raised.
std::expected<EvRouteFastResult, RouteFindError> plan_ev_route(const MappedGraph& graph, std::uint32_t start,
                                                               std::uint32_t end, const RoutingProfile& profile,
                                                               const EvProfile& ev, const EvPlanParams& params,
                                                               std::span<const ChargingStation> stations,
                                                               std::size_t max_steps, SearchWorkspace& workspace,
                                                               const vantrel::common::CancellationToken& cancel = {});

// ---- the planner along a given route ----

// A route computed elsewhere: n points with their OSM ids and the n − 1 edges joining them.
struct EvReferencePath {
  std::vector<std::int64_t> node_ids;
  std::vector<std::pair<double, double>> points;  // (lat, lon) degrees
  std::vector<GraphEdge> edges;  // only class, length, speed limit and elevations are used
};

// A reference from a polyline, with synthetic edges (no class, 80 km/h limit,
// the great-circle length); none for fewer than 2 points or unequal lengths.
std::optional<EvReferencePath> ev_reference_from_polyline(std::vector<std::int64_t> node_ids,
                                                          std::vector<std::pair<double, double>> points);

BatterySim simulate_battery_reference(const EvReferencePath& reference, const EvProfile& ev, double start_kwh,
                                      double min_kwh);

// The search budget of detours tried while placing stops: max_steps clamped to 10,000 … 48,000.
std::size_t reference_placement_budget(std::size_t max_steps);

// Charger detours on the mapped graph; leg paths index it.
std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path(
    const MappedGraph& graph, const EvReferencePath& reference, const RoutingProfile& profile, const EvProfile& ev,
    const EvPlanParams& params, std::span<const ChargingStation> stations, std::size_t max_steps);
std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path(
    const MappedGraph& graph, const EvReferencePath& reference, const RoutingProfile& profile, const EvProfile& ev,
    const EvPlanParams& params, std::span<const ChargingStation> stations, std::size_t max_steps,
    SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel = {});

// Charger detours on the corridor; the result carries it as its detour graph.
std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path_corridor(
    std::shared_ptr<const CorridorGraph> corridor, const EvReferencePath& reference, const RoutingProfile& profile,
    const EvProfile& ev, const EvPlanParams& params, std::span<const ChargingStation> stations,
    std::size_t max_steps);
std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path_corridor(
    std::shared_ptr<const CorridorGraph> corridor, const EvReferencePath& reference, const RoutingProfile& profile,
    const EvProfile& ev, const EvPlanParams& params, std::span<const ChargingStation> stations,
    std::size_t max_steps, SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel = {});

}  // namespace velmora_routing
