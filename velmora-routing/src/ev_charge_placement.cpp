// The battery along a path of the mapped graph, the choice of a charging
// station where the battery runs low, and the forward placement of every stop
// of a route.

#include <algorithm>
#include <cmath>
#include <optional>

#include "ev_plan_support.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing {
namespace {

constexpr vantrel::common::log::Logger log("velmora_routing::ev_routing_fast");

using ev_detail::first_out_edge;
using ev_detail::kSnapRadiusM;

constexpr double kNearRadiusM = 10'000.0;
// Tried only after the whole walk back has found nothing within the near radius.
constexpr double kFarRadiusM = 20'000.0;
// Each candidate can cost a route search, so this bounds the work spent on one path node.
constexpr std::size_t kMaxCandidates = 48;
constexpr std::size_t kBackOff = 10;     // path nodes between examined points walking back
constexpr std::size_t kLookAhead = 10;   // look-ahead stops before i + this
constexpr double kAcceptMarginKwh = 0.5;  // a charge point must be this far above the reserve

// An edge with no highway class counts as non-mainline.
bool is_mainline(std::optional<std::string_view> highway) {
  return highway && (*highway == "motorway" || *highway == "motorway_link" || *highway == "trunk" ||
                     *highway == "trunk_link");
}

// Points into the caller's station list, which must outlive the candidate.
struct Candidate {
  const ChargingStation* station;
  double score;
};

// Stations within radius_m of node v, best score first (list order on ties), at most 48.
std::vector<Candidate> collect_candidates(const MappedGraph& graph, std::uint32_t v, double radius_m,
                                          std::span<const ChargingStation> stations,
                                          std::span<const std::int64_t> excluded,
                                          std::optional<double> max_charge_power_kw) {
  const double lat = graph.node_lat(v);
  const double lon = graph.node_lon(v);
  std::vector<Candidate> found;
  for (const ChargingStation& s : stations) {
    if (std::ranges::find(excluded, s.id) != excluded.end()) continue;
    const double d = vantrel::common::haversine_m(lat, lon, s.lat, s.lon);
    if (d <= radius_m) found.push_back({&s, candidate_score(d, s.power_kw, max_charge_power_kw)});
  }
  // `>` is false for NaN: such scores keep their place like equal ones.
  std::ranges::stable_sort(found, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // Cut only after sorting, so that the stations dropped are the lowest scored.
  if (found.size() > kMaxCandidates) found.resize(kMaxCandidates);
  return found;
}

// Planning context of one find_best_charge_point call.
struct PointSearch {
  // The members refer to the caller's objects and copy none of them, so a PointSearch must not
  // outlive the call that builds it.
  const MappedGraph& graph;
  std::span<const std::uint32_t> path;
  const BatterySim& sim;
  const EvPlanParams& params;
  const EvProfile& ev;
  const RoutingProfile& profile;
  std::span<const ChargingStation> stations;
  std::span<const std::int64_t> excluded;
  std::size_t max_steps;
  SearchWorkspace& workspace;
  const vantrel::common::CancellationToken& cancel;

  // A station reachable from path[i] with the battery staying above the reserve.
  bool accepts(std::size_t i, const ChargingStation& station) const {
    // Written as a negated `>` so that a NaN charge is rejected too. With a reserve of 5 kWh, a
    // node holding 5.5 kWh fails and one holding 5.6 passes. This cheap test comes before the snap
    // and the route search.
    if (!(sim.soc_kwh[i] > params.min_kwh + kAcceptMarginKwh)) return false;
    const std::optional<NodeDistance> snap = snap_station_to_graph(graph, station);
    if (!snap) return false;
    const auto route =
        find_route_with_approach(graph, path[i], snap->node, profile, max_steps, std::nullopt, workspace, cancel);
    if (!route) return false;
    // A route alone is not enough: the battery is run again along the approach, starting with the
    // charge held at path[i], because the detour uses energy that the simulation of the main path
    // does not include.
    return simulate_battery(graph, route->path, ev, sim.soc_kwh[i], params.min_kwh).feasible;
  }

  // Candidates come best score first, so the search stops at the first one that can be reached,
  // and lower scored stations cost no route search.
  const ChargingStation* first_accepted(std::size_t i, double radius_m) const {
    for (const Candidate& c : collect_candidates(graph, path[i], radius_m, stations, excluded,
                                                 params.max_charge_power_kw)) {
      if (accepts(i, *c.station)) return c.station;
    }
    return nullptr;
  }

  // Walks back from k − 1 in steps of 10 while the index stays at least 1.
  std::optional<ChargePoint> walk_back(std::size_t k, double radius_m) const {
    // The caller guarantees k is at least 2, so i starts at 1 or more.
    std::size_t i = k - 1;
    for (;;) {
      // Skips the station scan at nodes already at or below the reserve; accepts() then asks for
      // the extra margin as well.
      if (sim.soc_kwh[i] > params.min_kwh) {
        if (const ChargingStation* s = first_accepted(i, radius_m)) return ChargePoint{i, s};
      }
      // Checked before subtracting, as i is unsigned and would wrap. From k = 25 the walk examines
      // nodes 24, 14 and 4, then gives up since 4 is below 11; node 0 is never examined.
      if (i < kBackOff + 1) return std::nullopt;
      i -= kBackOff;
    }
  }
};

}  // namespace

// Power divided by distance, so a strong charger can outrank a closer weak one. A 150 kW station
// 1000 m away scores 150 / 1250 = 0.12, above a 22 kW one at 0 m with 22 / 250 = 0.088. With a 50
// kW cap the first falls to 0.04 and the order flips.
double candidate_score(double distance_m, std::optional<float> power_kw, std::optional<double> max_charge_power_kw) {
  // fmax and fmin, as everywhere in the library: a NaN power or cap is ignored
  // rather than spreading into the score.
  float p = power_kw.value_or(7.0f);
  // A rating of zero or less is raised to 0.5 kW, so the station still gets a positive score
  // before the cap is applied.
  p = std::fmax(p, 0.5f);
  double power = p;
  if (max_charge_power_kw) power = std::fmin(power, *max_charge_power_kw);
  // The added 250 m keeps the divisor above zero for a station right at the node, and evens out
  // small differences in distance.
  return power / (distance_m + 250.0);
}

// One non-mainline edge in either direction is enough. Outgoing edges are looked at first, then
// incoming ones, and a node id outside the graph gives false.
bool node_has_non_mainline_access(const MappedGraph& graph, std::uint32_t v) {
  if (v >= graph.node_count()) return false;
  const EdgeRange range = graph.out_edge_range(v);
  for (std::uint32_t e = range.first; e < range.end; ++e) {
    if (!is_mainline(graph.edge(e).highway)) return true;
  }
  for (const InEdge in : graph.in_edges(v)) {
    if (!is_mainline(graph.edge(in.edge).highway)) return true;
  }
  return false;
}

// Takes the nearest node that also touches a non-mainline road, so that a station beside a
// motorway does not land on the carriageway. Only when none lies within the snap radius does any
// node routable in both directions do.
std::optional<NodeDistance> snap_station_to_graph(const MappedGraph& graph, const ChargingStation& station) {
  const auto off_mainline = [&graph](std::uint32_t v) {
    return graph.is_routable_both_directions(v) && node_has_non_mainline_access(graph, v);
  };
  if (auto snap = graph.find_nearest(station.lat, station.lon, kSnapRadiusM, off_mainline)) return snap;
  const auto routable = [&graph](std::uint32_t v) { return graph.is_routable_both_directions(v); };
  return graph.find_nearest(station.lat, station.lon, kSnapRadiusM, routable);
}

BatterySim simulate_battery(const MappedGraph& graph, std::span<const std::uint32_t> path, const EvProfile& ev,
                            double start_kwh, double min_kwh) {
  // Index i names the edge arriving at path[i], so it must be at least 1. A pair of nodes with no
  // edge between them is logged and passed on as an empty edge.
  return ev_detail::simulate_edges(path.size(), ev, start_kwh, min_kwh, [&](std::size_t i) {
    std::optional<GraphEdge> edge = first_out_edge(graph, path[i - 1], path[i]);
    if (!edge) log.warn("Edge not found in graph: node {} -> node {}", path[i - 1], path[i]);
    return edge;
  });
}

std::optional<ChargePoint> find_best_charge_point(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                                  const BatterySim& sim, const EvPlanParams& params,
                                                  const EvProfile& ev, const RoutingProfile& profile,
                                                  std::span<const ChargingStation> stations,
                                                  std::span<const std::int64_t> excluded_ids, std::size_t max_steps) {
  SearchWorkspace workspace;
  return find_best_charge_point(graph, path, sim, params, ev, profile, stations, excluded_ids, max_steps, workspace);
}

std::optional<ChargePoint> find_best_charge_point(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                                  const BatterySim& sim, const EvPlanParams& params,
                                                  const EvProfile& ev, const RoutingProfile& profile,
                                                  std::span<const ChargingStation> stations,
                                                  std::span<const std::int64_t> excluded_ids, std::size_t max_steps,
                                                  SearchWorkspace& workspace,
                                                  const vantrel::common::CancellationToken& cancel) {
  // Nothing to place if the charge never drops below the reserve, or does so within the first
  // step, where no node past the start is left to stop at.
  if (!sim.first_below_min || *sim.first_below_min < 2) return std::nullopt;
  const std::size_t k = *sim.first_below_min;
  if (k >= sim.soc_kwh.size() || k >= path.size()) return std::nullopt;  // a simulation of another path
  const PointSearch search{graph, path, sim, params, ev, profile, stations, excluded_ids, max_steps, workspace, cancel};

  // The near radius is tried along the whole walk before the far one, so a station near an earlier
  // node wins over a more distant one near a later node.
  std::optional<ChargePoint> choice = search.walk_back(k, kNearRadiusM);
  // A point found with the far radius is returned as it is, without the look-ahead below.
  if (!choice) return search.walk_back(k, kFarRadiusM);
  // Prefer the latest acceptable point among the next nodes, so the stop comes as late as the battery allows.
  const std::size_t first = choice->index;
  // The end is exclusive: with first = 14 and k = 25 nodes 15 to 23 are tried, and with k = 20
  // nodes 15 to 19.
  for (std::size_t j = first + 1; j < std::min(first + kLookAhead, k); ++j) {
    if (sim.soc_kwh[j] <= params.min_kwh) break;
    // No break here: each later success replaces the earlier one, even if its station scores
    // lower.
    if (const ChargingStation* s = search.first_accepted(j, kNearRadiusM)) choice = ChargePoint{j, s};
  }
  return choice;
}

std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                        const EvPlanParams& params, const EvProfile& ev,
                                        const RoutingProfile& profile, std::span<const ChargingStation> stations,
                                        std::uint32_t destination, std::size_t max_steps) {
  SearchWorkspace workspace;
  return build_charge_plan(graph, path, params, ev, profile, stations, destination, max_steps, workspace);
}

std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                        const EvPlanParams& params, const EvProfile& ev,
                                        const RoutingProfile& profile, std::span<const ChargingStation> stations,
                                        std::uint32_t destination, std::size_t max_steps, SearchWorkspace& workspace,
                                        const vantrel::common::CancellationToken& cancel) {
  const std::size_t n = path.size();
  // Here i names the edge leaving path[i], unlike in simulate_battery, so i + 1 must be inside the
  // path. A missing edge counts as 0 Wh.
  const auto edge_wh = [&](std::size_t i) {
    const std::optional<GraphEdge> edge = first_out_edge(graph, path[i], path[i + 1]);
    return edge ? static_cast<double>(ev.compute_energy_inline(*edge)) : 0.0;
  };
  // Grows as stops are placed and is passed on as the exclusion list, so one plan does not use the
  // same station twice.
  std::vector<std::int64_t> used_ids;
  const auto place = [&](std::size_t s, std::size_t q, double start_kwh,
                         std::span<const ev_detail::PlacedStop> placed) -> std::optional<ev_detail::PlacedStop> {
    // Both ends are included: s = 100 and q = 140 give 41 nodes.
    const std::span<const std::uint32_t> segment = path.subspan(s, q - s + 1);
    const BatterySim sim = simulate_battery(graph, segment, ev, start_kwh, params.min_kwh);
    const std::optional<ChargePoint> point =
        find_best_charge_point(graph, segment, sim, params, ev, profile, stations, used_ids, max_steps, workspace, cancel);
    if (!point) {
      log.warn("No reachable station found near path[{}..{}]; aborting", s, q);
      return std::nullopt;
    }
    // The charge point is indexed within the segment, so s is added back: index 24 in a segment
    // starting at 100 is path node 124.
    const std::size_t x = s + point->index;
    // The charge point brings back only its index and station, so the snap that accepts() made is
    // repeated to get the node.
    const std::optional<NodeDistance> snap = snap_station_to_graph(graph, *point->station);
    if (!snap) {
      log.warn("Could not snap station #{} to graph; aborting placement", point->station->id);
      return std::nullopt;
    }
    log.info("  Place stop #{}: {} (#{}) near path[{}], snap {:.0f}m", placed.size() + 1,
             ev_detail::short_station_name(*point->station), point->station->id, x, snap->distance_m);
    used_ids.push_back(point->station->id);
    return ev_detail::PlacedStop{point->station, x, snap->node};
  };
  const ev_detail::Placement placement = ev_detail::place_stops_forward(n, params, edge_wh, place);
  if (placement.reached_limit) log.warn("Reached max charge stops ({}) during planning", params.max_charge_stops);
  if (placement.stops.empty()) log.warn("No reachable station found during forward placement");
  // An empty path passes 0 as its last index, since n - 1 would wrap around.
  return ev_detail::plan_waypoints(placement.stops, n == 0 ? 0 : n - 1, edge_wh, destination);
}

}  // namespace velmora_routing
