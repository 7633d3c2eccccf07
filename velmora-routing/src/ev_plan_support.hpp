#pragma once
// Pieces the EV planners share: the edge between two path nodes, the battery
// walk over a sequence of edges, the short station name of placement lines and
// the totals of a finished trip.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing::ev_detail {

inline constexpr double kSnapRadiusM = 5000.0;

// The first out-edge of `from` in stored order that leads to `to`.
inline std::optional<GraphEdge> first_out_edge(const MappedGraph& graph, std::uint32_t from, std::uint32_t to) {
  if (from >= graph.node_count()) return std::nullopt;
  const EdgeRange range = graph.out_edge_range(from);
  for (std::uint32_t e = range.first; e < range.end; ++e) {
    GraphEdge edge = graph.edge(e);
    if (edge.target == to) return edge;
  }
  return std::nullopt;
}

// Simulates n nodes from start_kwh; edge_at(i) gives the edge from node i − 1 to
// node i, or none (counted as 0 Wh and 0 m). Levels are computed in one fixed
// order — level − Wh / 1000 per edge — so that every walk over the same edges
// meets the reserve at the same node.
template <class EdgeAt>
BatterySim simulate_edges(std::size_t n, const EvProfile& ev, double start_kwh, double min_kwh, EdgeAt&& edge_at) {
  BatterySim sim;
  const std::size_t edges = n > 1 ? n - 1 : 0;
  sim.soc_kwh.reserve(edges + 1);
  sim.edge_energy_wh.reserve(edges);
  sim.edge_length_m.reserve(edges);
  sim.soc_kwh.push_back(start_kwh);
  double level = start_kwh;
  for (std::size_t i = 1; i < n; ++i) {
    double energy = 0.0;
    double length = 0.0;
    if (const std::optional<GraphEdge> edge = edge_at(i)) {
      energy = static_cast<double>(ev.compute_energy_inline(*edge));
      length = static_cast<double>(edge->length_m);
    }
    sim.edge_energy_wh.push_back(energy);
    sim.edge_length_m.push_back(length);
    level = level - energy / 1000.0;
    sim.soc_kwh.push_back(level);
    sim.total_energy_wh += energy;
    sim.total_length_m += length;
    if (!sim.first_below_min && level < min_kwh) sim.first_below_min = i;
  }
  sim.feasible = !sim.first_below_min.has_value();
  return sim;
}

// A stop chosen by a placement: the station, the path index it was chosen for, the node it is reached at.
struct PlacedStop {
  const ChargingStation* station = nullptr;
  std::size_t index = 0;
  std::uint32_t node = 0;
};

struct Placement {
  std::vector<PlacedStop> stops;
  bool reached_limit = false;  // ended because the stop limit was reached
};

// The forward walk of a stop placement over a path of n points. From each
// segment start s (the path start, then every stop's index) the level falls edge
// by edge (edge_wh(e) for the edge from point e); at the first point q below the
// reserve, place(s, q, start_kwh, stops_so_far) picks the stop for the segment or
// none, which ends the walk. The limit is checked after a stop is added, so a
// limit of 0 still places one. The walk ends because every stop index lies past
// its segment start.
template <class EdgeWh, class Place>
Placement place_stops_forward(std::size_t n, const EvPlanParams& params, EdgeWh&& edge_wh, Place&& place) {
  Placement placement;
  std::size_t s = 0;
  double start_kwh = params.initial_kwh;
  for (;;) {
    double level = start_kwh;
    std::optional<std::size_t> low;
    for (std::size_t e = s; e + 1 < n; ++e) {
      level = level - edge_wh(e) / 1000.0;
      if (level < params.min_kwh) {
        low = e + 1;
        break;
      }
    }
    if (!low) return placement;
    const std::optional<PlacedStop> stop = place(s, *low, start_kwh, std::span<const PlacedStop>(placement.stops));
    if (!stop || stop->index <= s) return placement;
    placement.stops.push_back(*stop);
    if (placement.stops.size() >= params.max_charge_stops) {
      placement.reached_limit = true;
      return placement;
    }
    s = stop->index;
    start_kwh = params.charge_to_kwh;
  }
}

// The stops as waypoints, each with the energy from its index to the next stop's
// (the last: to edge `edge_count`), then the destination.
template <class EdgeWh>
std::vector<Waypoint> plan_waypoints(std::span<const PlacedStop> stops, std::size_t edge_count, EdgeWh&& edge_wh,
                                     std::uint32_t destination) {
  std::vector<Waypoint> plan;
  plan.reserve(stops.size() + 1);
  for (std::size_t j = 0; j < stops.size(); ++j) {
    const std::size_t to = j + 1 < stops.size() ? stops[j + 1].index : edge_count;
    double wh = 0.0;
    for (std::size_t e = stops[j].index; e < to; ++e) wh += edge_wh(e);
    plan.push_back({*stops[j].station, wh / 1000.0, stops[j].node});
  }
  plan.push_back({std::nullopt, 0.0, destination});
  return plan;
}

// The own name, else "?": the name placement and repair lines show.
inline std::string short_station_name(const ChargingStation& station) {
  return std::string(station.own_name().value_or("?"));
}

// The ids of the stations that the stops of these legs charge at, in leg order.
inline std::vector<std::int64_t> charged_station_ids(std::span<const RouteLeg> legs) {
  std::vector<std::int64_t> ids;
  for (const RouteLeg& leg : legs) {
    if (leg.charge_stop) ids.push_back(leg.charge_stop->station_id);
  }
  return ids;
}

// Why a plan ends at leg `leg_number` (counted from 1): its search failed.
inline std::string unroutable_leg_reason(std::size_t leg_number, bool to_station, const RouteFindError& error) {
  return fmt::format("leg {} to {} could not be routed: {}", leg_number,
                     to_station ? "the next charging stop" : "the destination", error.message());
}

// The totals of the legs.
inline EvRouteResult summarise_legs(std::vector<RouteLeg> legs) {
  EvRouteResult route;
  for (const RouteLeg& leg : legs) {
    route.total_distance_m += leg.distance_m;
    route.total_energy_wh += leg.energy_wh;
    if (leg.charge_stop) {
      route.total_charge_minutes += leg.charge_stop->charge_minutes;
      ++route.charge_stop_count;
    }
  }
  route.final_battery_kwh = legs.empty() ? 0.0 : legs.back().battery_end_kwh;
  route.legs = std::move(legs);
  return route;
}

}  // namespace velmora_routing::ev_detail
