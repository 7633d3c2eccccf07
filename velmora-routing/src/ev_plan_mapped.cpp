// The EV planner on the mapped graph: search the whole route, place stops along
// it, then drive the plan leg by leg, re-simulating each leg and repairing the
// ones that still fall below the reserve — first by charging more at the
// previous stop, then by charging at an earlier station.

#include <algorithm>
#include <cmath>
#include <deque>

#include "ev_plan_support.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing {
namespace {

constexpr vantrel::common::log::Logger log("velmora_routing::ev_routing_fast");

// Assumed for a station without usable power data; charge_power_kw still lowers it to the
// vehicle's maximum when that is smaller.
constexpr double kDefaultChargePowerKw = 50.0;
// Added by station_charge on top of the reserve and the next leg's energy, so a leg that uses a
// little more than planned does not at once end below the reserve.
constexpr double kChargeMarginKwh = 1.0;
// Bounds the candidate stations looked at in one call of replace, since each may cost a charge
// point search and a route search.
constexpr int kReplacementTries = 5;

std::vector<std::int64_t> osm_ids_of(const MappedGraph& graph, std::span<const std::uint32_t> path) {
  std::vector<std::int64_t> ids;
  ids.reserve(path.size());
  for (const std::uint32_t v : path) ids.push_back(graph.node_osm_id(v));
  return ids;
}

// The index of the path node nearest to node v; the first of equally near ones.
std::size_t nearest_path_index(const MappedGraph& graph, std::span<const std::uint32_t> path, std::uint32_t v) {
  const double lat = graph.node_lat(v);
  const double lon = graph.node_lon(v);
  // An empty path also yields 0, which is no valid index there. remaining_m_from copes with that,
  // because its condition i + 1 < size fails at once.
  std::size_t best = 0;
  double best_m = 0.0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const double d = vantrel::common::haversine_m(graph.node_lat(path[i]), graph.node_lon(path[i]), lat, lon);
    // The i == 0 case seeds best_m with a real distance, so its initial 0.0 never takes part in a
    // comparison. The strict < keeps the earlier of two equally near nodes.
    if (i == 0 || d < best_m) {
      best = i;
      best_m = d;
    }
  }
  return best;
}

// The state of one plan_ev_route call while it drives its plan.
class PlanDriver {
public:
  // The graph, profile, vehicle, parameters, stations, workspace and token are borrowed and must
  // outlive the driver. The full path is taken over, because every re-plan cuts its tail from it.
  PlanDriver(const MappedGraph& graph, std::uint32_t start, std::uint32_t end, const RoutingProfile& profile,
             const EvProfile& ev, const EvPlanParams& params, std::span<const ChargingStation> stations,
             std::size_t max_steps, std::vector<std::uint32_t> full_path, SearchWorkspace& workspace,
             const vantrel::common::CancellationToken& cancel)
      : graph_(graph),
        end_(end),
        profile_(profile),
        ev_(ev),
        params_(params),
        stations_(stations),
        max_steps_(max_steps),
        full_path_(std::move(full_path)),
        current_(start),
        level_(params.initial_kwh),
        workspace_(workspace),
        cancel_(cancel) {}

  // Works on the front waypoint until none is left. A round either emits a leg, which consumes
  // that waypoint, or lets replace drive to another station and rebuild the queue. Because replace
  // gives up after a bounded number of calls, the loop ends. The legs are moved out at the end, so
  // a driver serves one run.
  std::expected<EvRouteFastResult, RouteFindError> drive(std::vector<Waypoint> plan) {
    waypoints_.assign(std::make_move_iterator(plan.begin()), std::make_move_iterator(plan.end()));
    while (!waypoints_.empty()) {
      if (cancel_.cancelled()) return std::unexpected(RouteFindError::cancelled());
      // This reference points into the deque: emit pops the element and replace clears the queue.
      // Nothing in this round may use w after one of them has succeeded.
      const Waypoint& w = waypoints_.front();
      auto route =
          find_route_with_approach(graph_, current_, w.node, profile_, max_steps_, std::nullopt, workspace_, cancel_);
      if (!route) {
        if (route.error().is_cancelled()) return std::unexpected(route.error());
        log.warn("Cannot route {} -> {}: {}", current_, w.node, route.error().message());
        // Without a single leg there is no plan to return: that must not pass for a route.
        if (legs_.empty()) return std::unexpected(route.error());
        // The legs already driven are still returned, together with the distance left and the
        // reason. The failing leg is numbered from 1, so after two finished legs it is leg 3.
        incomplete_ = EvPlanIncomplete{remaining_m_from(current_),
                                       ev_detail::unroutable_leg_reason(legs_.size() + 1, w.station.has_value(),
                                                                        route.error())};
        break;
      }
      // Simulated again from the level the car really has now, since the plan was made from
      // estimates along the full route and this leg runs on a freshly searched one.
      BatterySim sim = simulate_battery(graph_, route->path, ev_, level_, params_.min_kwh);
      if (sim.feasible) {
        emit(std::move(route->path), sim, false);
        continue;
      }
      const double arrival = sim.last_level();
      // With a reserve of 10 kWh and an arrival at 7.5 kWh, the shortfall is 2.5 kWh.
      const double shortfall = params_.min_kwh - arrival;
      log.warn("  Leg {} -> {}: infeasible (battery {:.1f} -> {:.1f} kWh, short {:.1f} kWh)", current_, w.node,
               level_, arrival, shortfall);
      // Tried first because it keeps the stops as they are and only lengthens the previous one.
      // The path is moved from only on success, so replace and the fallback below can still use
      // it.
      if (top_up(route->path, shortfall)) continue;
      if (replace(route->path, sim)) continue;
      log.warn("    All fixes failed; emitting infeasible leg");
      // Emitting the leg although it falls below the reserve consumes the waypoint; without that
      // the same leg would be tried again in the next round.
      emit(std::move(route->path), sim, false);
    }
    // The loop can end without passing its own check again, for instance when the token is set
    // during the last leg, so it is asked once more before a result is handed out.
    if (cancel_.cancelled()) return std::unexpected(RouteFindError::cancelled());
    EvRouteFastResult result;
    result.route = ev_detail::summarise_legs(std::move(legs_));
    result.leg_paths = std::move(paths_);
    result.incomplete = std::move(incomplete_);
    return result;
  }

private:
  // The length of the full route from its node nearest to v to its end.
  double remaining_m_from(std::uint32_t v) const {
    double metres = 0.0;
    // Sums the edges from the nearest node onwards: with 10 nodes and nearest index 4, these are
    // the five edges 4-5 to 8-9. A pair without a connecting edge adds nothing.
    for (std::size_t i = nearest_path_index(graph_, full_path_, v); i + 1 < full_path_.size(); ++i) {
      if (const auto edge = ev_detail::first_out_edge(graph_, full_path_[i], full_path_[i + 1])) {
        metres += static_cast<double>(edge->length_m);
      }
    }
    return metres;
  }

  // Charges the shortfall more at the previous stop when the battery has room and that makes the leg feasible.
  bool top_up(std::vector<std::uint32_t>& path, double shortfall) {
    // There is nothing to raise before the first leg, whose starting charge is given, or when the
    // last leg ended without charging.
    if (legs_.empty() || !legs_.back().charge_stop) return false;
    LegChargeStop& stop = *legs_.back().charge_stop;
    // Room is measured up to the full capacity. With 60 kWh capacity, a stop charging to 58 and a
    // shortfall of 2.5, only 2 kWh fit and the fix is refused. The negated >= also refuses when a
    // value is not a number.
    if (!(params_.battery_capacity_kwh - stop.charge_to_kwh >= shortfall)) return false;
    // The stop is changed in place inside legs_, so this copy is needed both to undo the change
    // and to log the old target.
    const LegChargeStop before = stop;
    const double level_before = level_;
    // A shortfall of 2.5 kWh at 50 kW adds 2.5 / 50 * 60 = 3 minutes.
    const double added_minutes = shortfall / static_cast<double>(stop.charge_power_kw) * 60.0;
    stop.charge_to_kwh += shortfall;
    stop.charged_kwh += shortfall;
    stop.charge_minutes += added_minutes;
    // level_ equals the charge target of the previous stop at this point, so both must grow by the
    // same amount or the next leg would not start where the last one ended.
    level_ += shortfall;
    const BatterySim sim = simulate_battery(graph_, path, ev_, level_, params_.min_kwh);
    if (sim.feasible) {
      log.info("    Fix: charge {:.1f} kWh more at {} (was {:.1f}, now {:.1f}, +{:.0f} min)", shortfall,
               stop.station_name, before.charge_to_kwh, stop.charge_to_kwh, added_minutes);
      // emit appends to legs_ and may move its elements, which leaves the reference stop dangling;
      // the log line that reads it has to come before.
      emit(std::move(path), sim, true);
      return true;
    }
    log.warn("    Fix: still infeasible after top-up; will try earlier stop");
    // Stop and level are restored together, so that replace starts from the state before the
    // attempt.
    stop = before;
    level_ = level_before;
    return false;
  }

  // Charges at an earlier station found along the failing leg, then re-plans the rest of the trip.
  bool replace(std::span<const std::uint32_t> path, const BatterySim& sim) {
    // Counted per call, successful or not. With max_charge_stops = 2 the third call returns false,
    // which is what keeps drive from re-planning without end.
    ++repairs_;
    if (repairs_ > params_.max_charge_stops) return false;
    std::vector<std::int64_t> excluded = ev_detail::charged_station_ids(legs_);
    // The station this leg was heading for is the one the battery does not reach above the
    // reserve, so it is no use as its own replacement.
    if (const auto& target = waypoints_.front().station) excluded.push_back(target->id);
    for (int attempt = 0; attempt < kReplacementTries; ++attempt) {
      // Each rejected candidate is added to excluded before the next round; otherwise the search
      // would get the same input again and could return the same station.
      const std::optional<ChargePoint> point = find_best_charge_point(graph_, path, sim, params_, ev_, profile_,
                                                                      stations_, excluded, max_steps_, workspace_,
                                                                      cancel_);
      if (!point) return false;
      const ChargingStation& station = *point->station;
      const std::optional<NodeDistance> snap = snap_station_to_graph(graph_, station);
      if (!snap) {
        excluded.push_back(station.id);
        continue;
      }
      // Searched from where the car stands, not from the charge point on the failing path, because
      // the result becomes a leg of its own.
      auto route = find_route_with_approach(graph_, current_, snap->node, profile_, max_steps_, std::nullopt,
                                            workspace_, cancel_);
      if (!route) {
        excluded.push_back(station.id);
        continue;
      }
      // The charge point was picked along the failing path; whether the station can be reached is
      // decided here, on the actual route to it and with the current level.
      const BatterySim reach = simulate_battery(graph_, route->path, ev_, level_, params_.min_kwh);
      const std::string name = ev_detail::short_station_name(station);
      if (!reach.feasible) {
        log.warn("    Candidate {} (#{}) not reachable, trying earlier...", name, station.id);
        excluded.push_back(station.id);
        continue;
      }
      const double arrival = reach.last_level();
      const double power = charge_power_kw(station, params_);
      // The upcoming leg is not known yet, so the general charge target applies instead of
      // station_charge. An arrival above the target keeps its level and charges 0 kWh in 0
      // minutes.
      const double charge_to = std::max(params_.charge_to_kwh, arrival);
      const double charged = std::max(charge_to - arrival, 0.0);
      const double minutes = charged > 0.0 ? charged / power * 60.0 : 0.0;
      log.info("    Replaced with {} (#{}, snap {:.0f}m), {:.1f} km, battery {:.1f} -> {:.1f}, charge to {:.1f} "
               "(+{:.1f}, {:.0f} min)",
               name, station.id, snap->distance_m, reach.total_length_m / 1000.0, level_, arrival, charge_to,
               charged, minutes);
      // Appended directly and not through emit, since the front waypoint has not been reached.
      // level_ must still be the departure level here; it is raised to charge_to only afterwards.
      legs_.push_back(RouteLeg{osm_ids_of(graph_, route->path),
                               LegChargeStop{name, station.id, charged, minutes, charge_to, static_cast<float>(power)},
                               reach.total_length_m, reach.total_energy_wh, level_, arrival});
      paths_.push_back(std::move(route->path));
      current_ = snap->node;
      level_ = charge_to;
      // Needs level_ already set to the charge target, because the remainder is simulated from it.
      replan_from(snap->node);
      return true;
    }
    return false;
  }

  // After a replacement stop: the rest of the original route from the point nearest the station.
  void replan_from(std::uint32_t station_node) {
    const std::size_t r = nearest_path_index(graph_, full_path_, station_node);
    const std::span<const std::uint32_t> tail = std::span<const std::uint32_t>(full_path_).subspan(r);
    // The tail starts on the original route, so the way there from the station is not part of this
    // simulation. drive simulates the real leg from the station before it is emitted.
    const BatterySim rest = simulate_battery(graph_, tail, ev_, level_, params_.min_kwh);
    waypoints_.clear();
    if (rest.feasible) {
      log.info("    Remainder on original path feasible ({:.1f} km), no more stops", rest.total_length_m / 1000.0);
      waypoints_.push_back({std::nullopt, 0.0, end_});
      return;
    }
    // The parameters are passed unchanged, so this walk starts from the trip's initial level.
    std::vector<Waypoint> plan =
        build_charge_plan(graph_, tail, params_, ev_, profile_, stations_, end_, max_steps_, workspace_, cancel_);
    log.info("    Replanned remainder: {} waypoints from original path tail", plan.size());
    waypoints_.assign(std::make_move_iterator(plan.begin()), std::make_move_iterator(plan.end()));
  }

  // Appends the leg to the front waypoint and moves on to it; `fixed` after a top-up.
  void emit(std::vector<std::uint32_t> path, const BatterySim& sim, bool fixed) {
    // Moved out before the pop, because station, energy and node are still needed below.
    const Waypoint w = std::move(waypoints_.front());
    waypoints_.pop_front();
    const double arrival = sim.last_level();
    const double km = sim.total_length_m / 1000.0;
    const double kwh = sim.total_energy_wh / 1000.0;
    // Built before level_ changes and before path is moved away: the leg records the departure
    // level and the ids of its nodes.
    RouteLeg leg{osm_ids_of(graph_, path), std::nullopt, sim.total_length_m, sim.total_energy_wh, level_, arrival};
    if (!w.station) {
      if (fixed) {
        log.info("  Leg (fixed, final): {:.1f} km, battery {:.1f} -> {:.1f}", km, level_, arrival);
      } else {
        log.info("  Leg (final): {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}", km, kwh, level_, arrival);
      }
      level_ = arrival;
    } else {
      // The waypoint carries the energy planned for the leg that follows it, so the charge here is
      // sized for the next leg, not for the one just driven.
      const LegChargeStop stop = station_charge(*w.station, w.leg_energy_kwh, arrival, params_);
      if (fixed) {
        log.info("  Leg (fixed): {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}, charge to {:.1f} at {}", km, kwh,
                 level_, arrival, stop.charge_to_kwh, stop.station_name);
      } else {
        log.info("  Leg: {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}, charge to {:.1f} (+{:.1f}, {:.0f} min) at {}",
                 km, kwh, level_, arrival, stop.charge_to_kwh, stop.charged_kwh, stop.charge_minutes,
                 stop.station_name);
      }
      level_ = stop.charge_to_kwh;
      leg.charge_stop = stop;
    }
    legs_.push_back(std::move(leg));
    paths_.push_back(std::move(path));
    current_ = w.node;
  }

  const MappedGraph& graph_;
  const std::uint32_t end_;
  const RoutingProfile& profile_;
  const EvProfile& ev_;
  const EvPlanParams& params_;
  std::span<const ChargingStation> stations_;
  const std::size_t max_steps_;
  // Stays unchanged for the whole run, so spans cut from it in replan_from remain valid.
  const std::vector<std::uint32_t> full_path_;

  std::deque<Waypoint> waypoints_;
  std::uint32_t current_;
  double level_;
  std::size_t repairs_ = 0;
  std::vector<RouteLeg> legs_;
  // Grows in step with legs_: entry i holds the graph nodes of leg i.
  std::vector<std::vector<std::uint32_t>> paths_;
  std::optional<EvPlanIncomplete> incomplete_;
  SearchWorkspace& workspace_;
  const vantrel::common::CancellationToken& cancel_;
};

}  // namespace

// The lower of station power and vehicle maximum: 150 kW at a vehicle limit of 100 gives 100, and
// a station without data at a limit of 22 gives 22. The result is above zero, so callers can
// divide by it.
double charge_power_kw(const ChargingStation& station, const EvPlanParams& params) {
  // Power data of 0, negative or not a number would make charge times infinite:
  // such a station counts as one without power data, and such a vehicle maximum as no cap.
  double power = kDefaultChargePowerKw;
  if (station.power_kw && std::isfinite(*station.power_kw) && *station.power_kw > 0.0f) {
    power = static_cast<double>(*station.power_kw);
  }
  if (params.max_charge_power_kw && *params.max_charge_power_kw > 0.0) {
    power = std::min(power, *params.max_charge_power_kw);
  }
  return power;
}

LegChargeStop station_charge(const ChargingStation& station, double next_leg_energy_kwh, double arrival_kwh,
                             const EvPlanParams& params) {
  const double power = charge_power_kw(station, params);
  // With a reserve of 10, a next leg of 22 and the margin of 1, the target is 33 kWh. A next leg
  // of 55 would ask for 66 and is cut to a 60 kWh battery.
  const double target = std::min(params.min_kwh + next_leg_energy_kwh + kChargeMarginKwh, params.battery_capacity_kwh);
  // Charging cannot lower the level. Arriving at 12 with a target of 33 charges 21 kWh, 25.2
  // minutes at 50 kW; arriving at 40 leaves 40 and charges nothing.
  const double charge_to = std::max(target, arrival_kwh);
  const double charged = std::max(charge_to - arrival_kwh, 0.0);
  const double minutes = charged > 0.0 ? charged / power * 60.0 : 0.0;
  return LegChargeStop{station.display_name(), station.id, charged, minutes, charge_to, static_cast<float>(power)};
}

std::expected<EvRouteFastResult, RouteFindError> plan_ev_route(const MappedGraph& graph, std::uint32_t start,
                                                               std::uint32_t end, const RoutingProfile& profile,
                                                               const EvProfile& ev, const EvPlanParams& params,
                                                               std::span<const ChargingStation> stations,
                                                               std::size_t max_steps) {
  // Lives for this one call; a caller that plans repeatedly can pass its own workspace to the
  // other overload.
  SearchWorkspace workspace;
  return plan_ev_route(graph, start, end, profile, ev, params, stations, max_steps, workspace);
}

std::expected<EvRouteFastResult, RouteFindError> plan_ev_route(const MappedGraph& graph, std::uint32_t start,
                                                               std::uint32_t end, const RoutingProfile& profile,
                                                               const EvProfile& ev, const EvPlanParams& params,
                                                               std::span<const ChargingStation> stations,
                                                               std::size_t max_steps, SearchWorkspace& workspace,
                                                               const vantrel::common::CancellationToken& cancel) {
  log.info("EV routing: start={}, end={}, battery={:.1f}/{:.1f} kWh, min={:.1f} kWh", start, end, params.initial_kwh,
           params.battery_capacity_kwh, params.min_kwh);
  auto full = find_route_with_approach(graph, start, end, profile, max_steps, std::nullopt, workspace, cancel);
  if (!full) return std::unexpected(full.error());
  log.info("  Full route: {} nodes, cost={:.1f}, explored={}", full->path.size(), full->cost, full->pops);

  // If the initial charge covers the whole route, it is returned as a single leg without any stop
  // being placed or leg searched again.
  const BatterySim sim = simulate_battery(graph, full->path, ev, params.initial_kwh, params.min_kwh);
  log.info("  Battery: {:.1f} km, {:.1f} kWh used, final={:.1f} kWh, feasible={}", sim.total_length_m / 1000.0,
           sim.total_energy_wh / 1000.0, sim.last_level(), sim.feasible);
  if (sim.feasible) {
    EvRouteFastResult result;
    result.route.legs.push_back(RouteLeg{osm_ids_of(graph, full->path), std::nullopt, sim.total_length_m,
                                         sim.total_energy_wh, params.initial_kwh, sim.last_level()});
    result.route.total_distance_m = sim.total_length_m;
    result.route.total_energy_wh = sim.total_energy_wh;
    result.route.final_battery_kwh = sim.last_level();
    result.leg_paths.push_back(std::move(full->path));
    return result;
  }

  std::vector<Waypoint> plan =
      build_charge_plan(graph, full->path, params, ev, profile, stations, end, max_steps, workspace, cancel);
  // Asked before driving, so that a plan built while the token was being set is not acted on.
  if (cancel.cancelled()) return std::unexpected(RouteFindError::cancelled());
  log.info("  Plan: {} waypoints (including destination)", plan.size());
  // The path can be moved here because simulation and placement are finished with it; the driver
  // keeps it as the route to return to after a replacement.
  PlanDriver driver(graph, start, end, profile, ev, params, stations, max_steps, std::move(full->path), workspace,
                    cancel);
  return driver.drive(std::move(plan));
}

}  // namespace velmora_routing
