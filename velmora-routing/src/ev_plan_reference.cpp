// The EV planner along a route computed elsewhere: the battery is simulated on
// the given route, stops are placed along it, and only the detours to the
// stations are searched — on a corridor graph around the route or on the
// mapped graph. Legs are emitted as simulated; there is no repair.

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ev_plan_support.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing {
namespace {

constexpr vantrel::common::log::Logger log("velmora_routing::ev_routing_fast");

using vantrel::common::haversine_m;

// Straight-line distance from the examined route point, not driving distance.
constexpr double kCandidateRadiusM = 20'000.0;
// Counts the best scored candidates of one point, including those dropped by the energy estimate
// before any search.
constexpr std::size_t kCandidatesTried = 10;
constexpr std::size_t kPointStride = 16;   // reference points between examined points walking back
// With the stride of 16 the last examined point lies at most 55 * 16 = 880 points before the first
// one.
constexpr std::size_t kPointsExamined = 56;
// Required above the reserve at the route point itself, before the detour is considered: with a
// reserve of 10 kWh the level there must exceed 10.5.
constexpr double kAcceptMarginKwh = 0.5;
// Assumed for polyline edges, where only the distance between two points is known.
constexpr std::uint8_t kPolylineSpeedKmh = 80;
// Assumed for the straight-line hop from the route to a candidate station.
constexpr std::uint8_t kEstimateSpeedKmh = 60;
constexpr std::size_t kPlacementBudgetMin = 10'000;
constexpr std::size_t kPlacementBudgetMax = 48'000;

// An edge without class or elevation; what the planner assumes where it knows only a distance.
GraphEdge synthetic_edge(double length_m, std::uint8_t maxspeed_kmh) {
  GraphEdge edge;
  // Set from a double but stored as float, so very long edges lose some precision; class and
  // elevation keep the defaults of GraphEdge.
  edge.length_m = static_cast<float>(length_m);
  edge.maxspeed_kmh = maxspeed_kmh;
  return edge;
}

// "Unreachable" / "StepsExhausted { max_steps: N }": the structural form detour failures are logged in.
std::string debug_form(const RouteFindError& error) {
  switch (error.kind()) {
    case RouteFindError::Kind::Unreachable:
      return "Unreachable";
    case RouteFindError::Kind::StepsExhausted:
      // The doubled braces are fmt's escape for single ones, so 5000 steps print as
      // "StepsExhausted { max_steps: 5000 }".
      return fmt::format("StepsExhausted {{ max_steps: {} }}", error.max_steps());
    case RouteFindError::Kind::NodeOutOfRange:
      return fmt::format("NodeOutOfRange {{ {} }}", error.message());
    case RouteFindError::Kind::Cancelled:
      return "Cancelled";
  }
  // Reached only for a kind outside the cases above; it also gives the function a return value on
  // that path.
  return error.message();
}

// The graph charger detours are searched on, fixed for one planning call, with
// the call's workspace and cancellation token.
class DetourGraph {
public:
  // Both references are borrowed and must outlive the object. The searches of one planning call
  // share this workspace, so they have to run one after the other.
  DetourGraph(SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel)
      : workspace_(workspace), cancel_(cancel) {}
  virtual ~DetourGraph() = default;
  bool cancelled() const { return cancel_.cancelled(); }
  // Takes latitude before longitude and gives none when no suitable node lies within the snap
  // radius. Node numbers belong to the graph behind the object and must not be mixed with those of
  // another one.
  virtual std::optional<std::uint32_t> snap_coord(double lat, double lon) const = 0;
  virtual std::optional<NodeDistance> snap_station(const ChargingStation& station) const = 0;
  virtual std::expected<RouteSearchResult, RouteFindError> find_route(std::uint32_t from, std::uint32_t to,
                                                                      const RoutingProfile& profile,
                                                                      std::size_t max_steps) const = 0;
  // None when no edge leads from the first node to the second.
  virtual std::optional<GraphEdge> out_edge(std::uint32_t from, std::uint32_t to) const = 0;
  virtual std::int64_t osm_id(std::uint32_t v) const = 0;
  virtual double lat(std::uint32_t v) const = 0;
  virtual double lon(std::uint32_t v) const = 0;
  virtual std::string_view label() const = 0;

protected:
  // A reference member stays writable in const methods, which lets the const find_route overrides
  // hand the workspace to the search.
  SearchWorkspace& workspace_;
  const vantrel::common::CancellationToken& cancel_;
};

// Adapter over the mapped graph. It borrows the graph, and its node numbers are those of that
// graph.
class MappedDetour final : public DetourGraph {
public:
  MappedDetour(const MappedGraph& graph, SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel)
      : DetourGraph(workspace, cancel), graph_(graph) {}

  std::optional<std::uint32_t> snap_coord(double lat, double lon) const override {
    // Nodes refused by this filter are passed over, so the result can lie farther away than the
    // plain nearest node.
    const auto routable = [this](std::uint32_t v) { return graph_.is_routable_both_directions(v); };
    const auto snap = graph_.find_nearest(lat, lon, ev_detail::kSnapRadiusM, routable);
    return snap ? std::optional(snap->node) : std::nullopt;
  }
  std::optional<NodeDistance> snap_station(const ChargingStation& station) const override {
    return snap_station_to_graph(graph_, station);
  }
  std::expected<RouteSearchResult, RouteFindError> find_route(std::uint32_t from, std::uint32_t to,
                                                              const RoutingProfile& profile,
                                                              std::size_t max_steps) const override {
    return find_route_with_approach(graph_, from, to, profile, max_steps, std::nullopt, workspace_, cancel_);
  }
  std::optional<GraphEdge> out_edge(std::uint32_t from, std::uint32_t to) const override {
    return ev_detail::first_out_edge(graph_, from, to);
  }
  std::int64_t osm_id(std::uint32_t v) const override { return graph_.node_osm_id(v); }
  double lat(std::uint32_t v) const override { return graph_.node_lat(v); }
  double lon(std::uint32_t v) const override { return graph_.node_lon(v); }
  std::string_view label() const override { return "coarse-mmap"; }

private:
  const MappedGraph& graph_;
};

// Adapter over a corridor graph, held by reference only. The planning function keeps the shared
// pointer, so the corridor stays alive as long as this object is used.
class CorridorDetour final : public DetourGraph {
public:
  CorridorDetour(const CorridorGraph& corridor, SearchWorkspace& workspace,
                 const vantrel::common::CancellationToken& cancel)
      : DetourGraph(workspace, cancel), corridor_(corridor) {}

  std::optional<std::uint32_t> snap_coord(double lat, double lon) const override {
    return corridor_.snap_coord_routable(lat, lon, ev_detail::kSnapRadiusM);
  }
  std::optional<NodeDistance> snap_station(const ChargingStation& station) const override {
    return corridor_.snap_station(station, ev_detail::kSnapRadiusM);
  }
  std::expected<RouteSearchResult, RouteFindError> find_route(std::uint32_t from, std::uint32_t to,
                                                              const RoutingProfile& profile,
                                                              std::size_t max_steps) const override {
    return corridor_.find_route(from, to, profile, max_steps, workspace_, cancel_);
  }
  std::optional<GraphEdge> out_edge(std::uint32_t from, std::uint32_t to) const override {
    return corridor_.find_out_edge(from, to);
  }
  // The node number indexes the corridor's arrays directly and without a range check, so only
  // nodes obtained from this same corridor may be passed.
  std::int64_t osm_id(std::uint32_t v) const override { return corridor_.osm_ids()[v]; }
  double lat(std::uint32_t v) const override { return corridor_.lat()[v]; }
  double lon(std::uint32_t v) const override { return corridor_.lon()[v]; }
  std::string_view label() const override { return "fine-corridor"; }

private:
  const CorridorGraph& corridor_;
};

// A stretch of a reference path: points and ids from some index on, with the edges between them.
struct ReferenceView {
  // Ids and points have equal length and there is one edge fewer: edge e joins points e and e + 1.
  // The spans own nothing, so the reference path must outlive the view.
  std::span<const std::int64_t> ids;
  std::span<const std::pair<double, double>> points;
  std::span<const GraphEdge> edges;

  static ReferenceView of(const EvReferencePath& r) { return {r.node_ids, r.points, r.edges}; }
  // Points first ..= last and the edges between them.
  ReferenceView slice(std::size_t first, std::size_t last) const {
    // Both ends are included: slice(3, 5) holds three points and the two edges between them. It
    // requires first <= last, with last inside the points.
    return {ids.subspan(first, last - first + 1), points.subspan(first, last - first + 1),
            edges.subspan(first, last - first)};
  }
  // From `first` to the end.
  ReferenceView tail(std::size_t first) const {
    // subspan must not start beyond the end. For the last point of a path the edge span is empty,
    // which means there is nothing left to drive.
    return {ids.subspan(first), points.subspan(first), edges.subspan(std::min(first, edges.size()))};
  }
};

BatterySim simulate_view(const ReferenceView& r, const EvProfile& ev, double start_kwh, double min_kwh) {
  // The callback gets the index of the point being reached, so the edge driven to get there is i -
  // 1. An index without an edge yields none.
  return ev_detail::simulate_edges(r.points.size(), ev, start_kwh, min_kwh, [&](std::size_t i) {
    return i - 1 < r.edges.size() ? std::optional(r.edges[i - 1]) : std::nullopt;
  });
}

BatterySim simulate_battery_on_detour(const DetourGraph& graph, std::span<const std::uint32_t> path,
                                      const EvProfile& ev, double start_kwh, double min_kwh) {
  return ev_detail::simulate_edges(path.size(), ev, start_kwh, min_kwh, [&](std::size_t i) {
    std::optional<GraphEdge> edge = graph.out_edge(path[i - 1], path[i]);
    // Logged here because the simulation gets only an empty value and no node numbers with it.
    if (!edge) log.warn("Edge not found on detour graph: node {} -> node {}", path[i - 1], path[i]);
    return edge;
  });
}

void append_points(std::vector<double>& geometry, std::span<const std::pair<double, double>> points) {
  // Reference points are latitude first, while the output geometry is a flat list with longitude
  // first; the swap happens here.
  for (const auto& [lat, lon] : points) {
    geometry.push_back(lon);
    geometry.push_back(lat);
  }
}

// The index of the reference point nearest (lat, lon); the first of equally near ones.
std::size_t nearest_point(const ReferenceView& r, double lat, double lon) {
  // An empty view also yields 0, so callers need at least one point before they use the result as
  // an index.
  std::size_t best = 0;
  double best_m = 0.0;
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const double d = haversine_m(lat, lon, r.points[i].first, r.points[i].second);
    if (i == 0 || d < best_m) {
      best = i;
      best_m = d;
    }
  }
  return best;
}

// The last leg of a trip after a stop at `station`: the drive back to the route's
// first point (snapped like the trip's ends) followed by the route to its end.
struct RejoinLeg {
  RouteLeg leg;
  std::vector<double> geometry;  // lon, lat pairs
};

// None when there is no way back to the route or when the battery would not
// last from there to the end without another stop.
std::optional<RejoinLeg> rejoin_leg(const DetourGraph& graph, std::uint32_t station, const ReferenceView& rest,
                                    const RoutingProfile& profile, const EvProfile& ev, const EvPlanParams& params,
                                    double level, std::size_t max_steps) {
  // Requires a non-empty rest; the planner makes sure of two or more points before calling.
  const auto [rejoin_lat, rejoin_lon] = rest.points.front();
  const std::optional<std::uint32_t> rejoin = graph.snap_coord(rejoin_lat, rejoin_lon);
  // Returning none is no failure of the trip: the planner then places further stops or drives
  // straight to the destination.
  if (!rejoin) return std::nullopt;
  const auto back = graph.find_route(station, *rejoin, profile, max_steps);
  if (!back) {
    log.warn("Reference EV: cannot route detour {} -> {}: {}", station, *rejoin, debug_form(back.error()));
    return std::nullopt;
  }
  // The two parts are simulated in sequence, the second starting with what the first leaves.
  // Leaving the station at 50 kWh and using 4 on the way back, the route is followed from 46 kWh.
  const BatterySim back_sim = simulate_battery_on_detour(graph, back->path, ev, level, params.min_kwh);
  const BatterySim along_sim = simulate_view(rest, ev, back_sim.last_level(), params.min_kwh);
  if (!along_sim.feasible) return std::nullopt;
  // The rejoin point ends the way back; it is listed once, unless the rejoin
  // node is another node near it.
  const bool on_route = graph.osm_id(*rejoin) == rest.ids.front();
  // If the way back ends at id 7 and the route continues 7, 8, 9, skipping one entry gives 7, 8, 9
  // instead of 7, 7, 8, 9.
  const std::size_t skip = on_route ? 1 : 0;
  const auto along_ids = rest.ids.subspan(skip);
  const auto along_points = rest.points.subspan(skip);

  RejoinLeg out;
  // One leg covers both parts, so lengths and energies are added. It departs at the station's
  // charge level and arrives with the level at the end of the route.
  out.leg = RouteLeg{{}, std::nullopt, back_sim.total_length_m + along_sim.total_length_m,
                     back_sim.total_energy_wh + along_sim.total_energy_wh, level, along_sim.last_level()};
  out.leg.osm_node_ids.reserve(back->path.size() + along_ids.size());
  for (const std::uint32_t v : back->path) {
    out.leg.osm_node_ids.push_back(graph.osm_id(v));
    out.geometry.push_back(graph.lon(v));
    out.geometry.push_back(graph.lat(v));
  }
  out.leg.osm_node_ids.insert(out.leg.osm_node_ids.end(), along_ids.begin(), along_ids.end());
  append_points(out.geometry, along_points);
  return out;
}

// One placement run along a reference path.
class ReferencePlacement {
public:
  // The visited ids are copied into excluded_, so stations picked during this run are barred here
  // without changing the caller's list.
  ReferencePlacement(const DetourGraph& graph, const RoutingProfile& profile, std::size_t budget,
                     const EvPlanParams& params, const EvProfile& ev, std::span<const ChargingStation> stations,
                     std::span<const std::int64_t> visited_ids)
      : graph_(graph),
        profile_(profile),
        budget_(budget),
        params_(params),
        ev_(ev),
        stations_(stations),
        excluded_(visited_ids.begin(), visited_ids.end()) {}

  // Supplies two callbacks to the shared forward placement: edge_wh prices an edge, and place
  // picks a station for a stretch the battery cannot cover. The stops found are then turned into
  // waypoints that end at the destination node.
  std::vector<Waypoint> plan(const ReferenceView& r, std::uint32_t destination) {
    const auto edge_wh = [&](std::size_t e) {
      return e < r.edges.size() ? static_cast<double>(ev_.compute_energy_inline(r.edges[e])) : 0.0;
    };
    const auto place = [&](std::size_t s, std::size_t q, double start_kwh,
                           std::span<const ev_detail::PlacedStop> placed) -> std::optional<ev_detail::PlacedStop> {
      // The stretch is simulated on its own from start_kwh, so the indices in the simulation and
      // in the charge point count from s, not from the start of the route.
      const ReferenceView segment = r.slice(s, q);
      const std::optional<ChargePoint> point =
          search_segment(segment, simulate_view(segment, ev_, start_kwh, params_.min_kwh));
      if (!point) {
        log.warn("No reachable station near reference path[{}..{}]; aborting", s, q);
        return std::nullopt;
      }
      // Back to an index of the whole view: a stretch starting at 120 with a charge point at 35
      // gives 155.
      const std::size_t x = s + point->index;
      const std::optional<NodeDistance> snap = graph_.snap_station(*point->station);
      if (!snap) {
        log.warn("Could not snap station #{} to detour graph; aborting placement", point->station->id);
        return std::nullopt;
      }
      log.info("  [ref] Place stop #{}: {} (#{}) near ref[{}], snap {:.0f}m", placed.size() + 1,
               ev_detail::short_station_name(*point->station), point->station->id, x, snap->distance_m);
      // Barred from now on, so later stretches of this run cannot pick the same station again.
      excluded_.push_back(point->station->id);
      return ev_detail::PlacedStop{point->station, x, snap->node};
    };
    const ev_detail::Placement placement = ev_detail::place_stops_forward(r.points.size(), params_, edge_wh, place);
    if (placement.reached_limit) {
      log.warn("Reached max charge stops ({}) during reference placement", params_.max_charge_stops);
    }
    if (placement.stops.empty()) log.warn("No reachable station found during forward placement (reference path)");
    // Also called when no stop was placed; the warning above does not end the planning.
    return ev_detail::plan_waypoints(placement.stops, r.edges.size(), edge_wh, destination);
  }

private:
  // The pointer refers into stations_, so the caller's list must stay in place while the placement
  // runs.
  struct Candidate {
    const ChargingStation* station;
    double distance_m;
    double score;
  };

  // Walks back from the first low point in strides of 16, never to index 0.
  std::optional<ChargePoint> search_segment(const ReferenceView& segment, const BatterySim& sim) const {
    // Without a point below the reserve there is no need for a stop, and no place to walk back
    // from.
    if (!sim.first_below_min) return std::nullopt;
    // Starts one point before the first low one, but not before 1. A first low point of 40 gives
    // base 39, and the walk examines 39, 23 and 7; the next step fails because 39 is not above 48.
    const std::size_t base = std::max<std::size_t>(*sim.first_below_min, 2) - 1;
    for (std::size_t t = 0; t < kPointsExamined && base > kPointStride * t; ++t) {
      const std::size_t i = base - kPointStride * t;
      if (i >= sim.soc_kwh.size()) break;
      // Walking back usually finds more charge, so a point that is too low is skipped and does not
      // end the walk.
      if (!(sim.soc_kwh[i] > params_.min_kwh + kAcceptMarginKwh)) continue;
      // The first success wins, and since the walk runs backwards, this is the examined point
      // farthest along the route that has an acceptable station.
      if (const ChargingStation* s = first_accepted(segment.points[i], sim.soc_kwh[i])) return ChargePoint{i, s};
    }
    return std::nullopt;
  }

  const ChargingStation* first_accepted(std::pair<double, double> point, double soc_kwh) const {
    const auto [lat, lon] = point;
    std::vector<Candidate> candidates;
    for (const ChargingStation& s : stations_) {
      // Checked before the distance is computed, so barred stations do not take up any of the ten
      // places tried below.
      if (std::ranges::find(excluded_, s.id) != excluded_.end()) continue;
      const double d = haversine_m(lat, lon, s.lat, s.lon);
      if (d <= kCandidateRadiusM) {
        candidates.push_back({&s, d, candidate_score(d, s.power_kw, params_.max_charge_power_kw)});
      }
    }
    // Highest score first. The stable sort leaves equal scores in the order of the station list,
    // so the choice is repeatable for the same input.
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    std::optional<std::optional<std::uint32_t>> point_node;  // snapped once, when first needed
    const std::size_t tried = std::min(candidates.size(), kCandidatesTried);
    for (std::size_t c = 0; c < tried; ++c) {
      const Candidate& candidate = candidates[c];
      // A straight-line estimate only: no battery simulation of the detour at this stage.
      const double estimate_wh =
          ev_.compute_energy_inline(synthetic_edge(candidate.distance_m, kEstimateSpeedKmh));
      // A cheap filter before any search. At 14 kWh with a reserve of 10, an estimate of 3500 Wh
      // leaves 10.5 and passes; 4000 Wh leaves exactly 10 and is refused.
      if (!(soc_kwh - estimate_wh / 1000.0 > params_.min_kwh)) continue;
      if (!point_node) point_node = graph_.snap_coord(lat, lon);
      // The outer optional tells whether snapping was tried, the inner one whether it worked.
      // After a failed snap the remaining candidates are skipped here without another attempt or
      // search.
      if (!*point_node) continue;
      const std::optional<NodeDistance> snap = graph_.snap_station(*candidate.station);
      if (!snap) continue;
      // Only the existence of a route within the budget matters; the path is discarded and
      // searched again when the leg is driven. An error of any kind, cancellation included, just
      // moves on to the next candidate.
      if (graph_.find_route(**point_node, snap->node, profile_, budget_)) return candidate.station;
    }
    return nullptr;
  }

  const DetourGraph& graph_;
  const RoutingProfile& profile_;
  const std::size_t budget_;
  const EvPlanParams& params_;
  const EvProfile& ev_;
  std::span<const ChargingStation> stations_;
  std::vector<std::int64_t> excluded_;
};

// Returns the reference route as one leg if the initial charge lasts. Otherwise stops are placed
// along it, the detour to the first one is driven, and the rest is decided anew after each stop:
// rejoin the route and follow it to the end, drive straight to the destination, or place stops
// again. So only the first waypoint of a plan is normally driven before the plan is replaced.
// Start, end and stations must all snap to the same detour graph.
std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path_inner(
    const DetourGraph& graph, const EvReferencePath& reference, const RoutingProfile& profile, const EvProfile& ev,
    const EvPlanParams& params, std::span<const ChargingStation> stations, std::size_t max_steps,
    std::shared_ptr<const CorridorGraph> corridor) {
  const std::size_t n = reference.points.size();
  // Checked before front() and back() are used, and before views rely on one edge between each
  // pair of points. The test n < 2 comes first, so n - 1 does not wrap around for an empty path.
  if (n < 2 || reference.edges.size() != n - 1 || reference.node_ids.size() != n) {
    return std::unexpected(RouteFindError::unreachable());
  }
  const auto start = graph.snap_coord(reference.points.front().first, reference.points.front().second);
  const auto end = graph.snap_coord(reference.points.back().first, reference.points.back().second);
  if (!start || !end) return std::unexpected(RouteFindError::unreachable());
  if (corridor) {
    log.info("EV detour: fine corridor union ({} nodes), reference spine {} nodes", corridor->node_count(), n);
  }
  log.info("EV (reference geometry): {} spine edges, detour={}, snap {} -> {}", n - 1, graph.label(), *start, *end);
  // Caps the many reachability searches during placement; the legs themselves are searched with
  // the full max_steps.
  const std::size_t budget = reference_placement_budget(max_steps);
  const ReferenceView whole = ReferenceView::of(reference);

  EvRouteFastResult result;
  // The leg paths hold node numbers of the detour graph, so the result keeps a corridor alive for
  // whoever reads them. The detour adapter also refers to this corridor and continues to work,
  // since ownership moves only into result.
  result.detour_graph = std::move(corridor);
  std::vector<double> geometry;
  const BatterySim sim = simulate_view(whole, ev, params.initial_kwh, params.min_kwh);
  if (sim.feasible) {
    result.route = ev_detail::summarise_legs({RouteLeg{reference.node_ids, std::nullopt, sim.total_length_m,
                                                       sim.total_energy_wh, params.initial_kwh, sim.last_level()}});
    // An empty path keeps leg_paths in step with the legs: this leg follows the reference and has
    // no nodes on the detour graph.
    result.leg_paths.emplace_back();
    append_points(geometry, reference.points);
    result.geometry = std::move(geometry);
    return result;
  }
  // Tested only after the simulation, so a trip that needs no charging succeeds with an empty
  // station list.
  if (stations.empty()) {
    log.warn("Reference EV: trip infeasible on initial charge and no compatible charging stations loaded");
    return std::unexpected(RouteFindError::unreachable());
  }

  std::vector<RouteLeg> legs;
  std::vector<std::int64_t> visited;
  std::vector<Waypoint> waypoints =
      ReferencePlacement(graph, profile, budget, params, ev, stations, visited).plan(whole, *end);
  std::size_t next = 0;  // waypoints before it are consumed
  std::uint32_t current = *start;
  double level = params.initial_kwh;
  while (next < waypoints.size()) {
    if (graph.cancelled()) return std::unexpected(RouteFindError::cancelled());
    // Taken out by value, because the list is cleared or replaced further down in the same round.
    const Waypoint w = std::move(waypoints[next++]);
    auto route = graph.find_route(current, w.node, profile, max_steps);
    if (!route) {
      // Cancellation discards the legs found so far, whereas other errors may still return them as
      // an incomplete plan.
      if (route.error().is_cancelled()) return std::unexpected(route.error());
      log.warn("Reference EV: cannot route detour {} -> {}: {}", current, w.node, debug_form(route.error()));
      // Without a single leg there is no plan to return: that must not pass for a route.
      if (legs.empty()) return std::unexpected(route.error());
      const std::size_t from = nearest_point(whole, graph.lat(current), graph.lon(current));
      double remaining_m = 0.0;
      // Measured along the reference from the point nearest to where the car stands, as the failed
      // leg has no route to measure.
      for (std::size_t e = from; e < whole.edges.size(); ++e) remaining_m += static_cast<double>(whole.edges[e].length_m);
      result.incomplete = EvPlanIncomplete{
          remaining_m, ev_detail::unroutable_leg_reason(legs.size() + 1, w.station.has_value(), route.error())};
      break;
    }
    // The leg is recorded whatever this simulation says about the reserve; its arrival level feeds
    // the charge at the stop.
    const BatterySim leg_sim = simulate_battery_on_detour(graph, route->path, ev, level, params.min_kwh);
    const double arrival = leg_sim.last_level();
    RouteLeg leg{{}, std::nullopt, leg_sim.total_length_m, leg_sim.total_energy_wh, level, arrival};
    leg.osm_node_ids.reserve(route->path.size());
    for (const std::uint32_t v : route->path) {
      leg.osm_node_ids.push_back(graph.osm_id(v));
      geometry.push_back(graph.lon(v));
      geometry.push_back(graph.lat(v));
    }
    if (w.station) {
      // Sized for the energy planned for the following leg. The next leg then starts at the charge
      // target, not at the arrival level.
      leg.charge_stop = station_charge(*w.station, w.leg_energy_kwh, arrival, params);
      level = leg.charge_stop->charge_to_kwh;
    } else {
      level = arrival;
    }
    legs.push_back(std::move(leg));
    result.leg_paths.push_back(std::move(route->path));
    current = w.node;
    // At the destination, or when the list is used up, nothing remains to be planned again.
    if (!w.station || next >= waypoints.size()) continue;

    // Re-plan the rest from the point of the route nearest the station.
    visited.push_back(w.station->id);
    const ReferenceView rest = whole.tail(nearest_point(whole, graph.lat(w.node), graph.lon(w.node)));
    waypoints.clear();
    // Must be reset together with the list, otherwise the loop condition would compare an old
    // position with the new waypoints.
    next = 0;
    // The station lies nearest to the last point of the route, so there is no edge left to follow
    // and the leg goes directly to the end node.
    if (rest.points.size() < 2) {
      waypoints.push_back({std::nullopt, 0.0, *end});
      continue;
    }
    // The leg after the stop starts at the station: it drives back to the route
    // (searched like a detour) and then follows the route. Whether the rest can be
    // driven without another stop is judged at the level left on rejoining.
    if (auto joined = rejoin_leg(graph, current, rest, profile, ev, params, level, max_steps)) {
      // This leg already reaches the end of the reference route, so the loop is left without
      // driving to the end node as well.
      legs.push_back(std::move(joined->leg));
      // Part of this leg lies on the reference and not on the detour graph, so its path stays
      // empty while the index still matches the leg; the geometry below covers both parts.
      result.leg_paths.emplace_back();
      geometry.insert(geometry.end(), joined->geometry.begin(), joined->geometry.end());
      break;
    }
    // Compared after the current stop was added: with a limit of 3, the third stop is the last one
    // for which no further placement is run.
    if (visited.size() >= params.max_charge_stops) {
      // Enough stops: the last leg goes straight to the destination, feasible or not.
      waypoints.push_back({std::nullopt, 0.0, *end});
      continue;
    }
    // Stations already charged at are left out, so the re-plan cannot send the car back to one.
    // The parameters are unchanged, so this walk starts from the trip's initial level.
    waypoints = ReferencePlacement(graph, profile, budget, params, ev, stations, visited).plan(rest, *end);
  }
  // Placement and rejoin_leg treat a cancelled search like any other failed one. This check keeps
  // a plan cut short that way from being returned as a result.
  if (graph.cancelled()) return std::unexpected(RouteFindError::cancelled());
  result.route = ev_detail::summarise_legs(std::move(legs));
  result.geometry = std::move(geometry);
  return result;
}

}  // namespace

// Builds a reference from bare coordinates. Each edge gets the straight-line length between its
// points and an assumed speed, so climbs and road classes do not enter the energy.
std::optional<EvReferencePath> ev_reference_from_polyline(std::vector<std::int64_t> node_ids,
                                                          std::vector<std::pair<double, double>> points) {
  // Two points are the least that form an edge; the test also keeps points.size() - 1 below from
  // wrapping around.
  if (node_ids.size() != points.size() || points.size() < 2) return std::nullopt;
  EvReferencePath reference;
  reference.edges.reserve(points.size() - 1);
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const double d = haversine_m(points[i].first, points[i].second, points[i + 1].first, points[i + 1].second);
    reference.edges.push_back(synthetic_edge(d, kPolylineSpeedKmh));
  }
  reference.node_ids = std::move(node_ids);
  // Moved only after the loop, which still reads the coordinates.
  reference.points = std::move(points);
  return reference;
}

BatterySim simulate_battery_reference(const EvReferencePath& reference, const EvProfile& ev, double start_kwh,
                                      double min_kwh) {
  return simulate_view(ReferenceView::of(reference), ev, start_kwh, min_kwh);
}

// Keeps the search budget per candidate between both limits: 5,000 becomes 10,000, 30,000 stays,
// and 1,000,000 becomes 48,000. The result can therefore exceed a small max_steps.
std::size_t reference_placement_budget(std::size_t max_steps) {
  return std::clamp(max_steps, kPlacementBudgetMin, kPlacementBudgetMax);
}

std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path(
    const MappedGraph& graph, const EvReferencePath& reference, const RoutingProfile& profile, const EvProfile& ev,
    const EvPlanParams& params, std::span<const ChargingStation> stations, std::size_t max_steps) {
  // Serves this one call; the overload below lets a caller reuse a workspace across several plans.
  SearchWorkspace workspace;
  return plan_ev_route_from_reference_path(graph, reference, profile, ev, params, stations, max_steps, workspace);
}

std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path(
    const MappedGraph& graph, const EvReferencePath& reference, const RoutingProfile& profile, const EvProfile& ev,
    const EvPlanParams& params, std::span<const ChargingStation> stations, std::size_t max_steps,
    SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel) {
  // The temporary adapter lives until the whole call has finished, so passing it by reference is
  // fine. With a null corridor the result carries no detour graph, and its leg paths refer to the
  // mapped graph.
  return plan_ev_route_from_reference_path_inner(MappedDetour(graph, workspace, cancel), reference, profile, ev, params,
                                                 stations, max_steps, nullptr);
}

std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path_corridor(
    std::shared_ptr<const CorridorGraph> corridor, const EvReferencePath& reference, const RoutingProfile& profile,
    const EvProfile& ev, const EvPlanParams& params, std::span<const ChargingStation> stations,
    std::size_t max_steps) {
  // Moving the pointer on avoids a second owner; this function does not touch the corridor
  // afterwards.
  SearchWorkspace workspace;
  return plan_ev_route_from_reference_path_corridor(std::move(corridor), reference, profile, ev, params, stations,
                                                    max_steps, workspace);
}

std::expected<EvRouteFastResult, RouteFindError> plan_ev_route_from_reference_path_corridor(
    std::shared_ptr<const CorridorGraph> corridor, const EvReferencePath& reference, const RoutingProfile& profile,
    const EvProfile& ev, const EvPlanParams& params, std::span<const ChargingStation> stations,
    std::size_t max_steps, SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel) {
  // Must come before the adapter is built, which dereferences the pointer.
  if (!corridor) return std::unexpected(RouteFindError::unreachable());
  const CorridorDetour detour(*corridor, workspace, cancel);
  // The adapter keeps a plain reference to the corridor. Moving the shared pointer transfers
  // ownership without moving the object, so that reference stays valid during the call.
  return plan_ev_route_from_reference_path_inner(detour, reference, profile, ev, params, stations, max_steps,
                                                 std::move(corridor));
}

}  // namespace velmora_routing
