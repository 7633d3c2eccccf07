// The answer of a route calculation V2 from its EV plans.

#include "services/route_v2_assembly.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "routing/drive_stats.hpp"
#include "routing/mapped_file_guard.hpp"
#include "services/ev_plan_view.hpp"

namespace vantrel::services {
namespace {

using velmora_routing::EvRouteFastResult;
using velmora_routing::GraphEdge;

constexpr std::uint32_t kUnknownCode = 255;
// No node: every index read is below the node count, so it never names one.
constexpr std::uint32_t kNoNode = UINT32_MAX;
// A leg that follows a given route has no node path whose edges could be timed:
// it is taken at this speed, metres per second.
constexpr double kGivenRouteSpeedMps = 19.5;
// The smallest base of a percentage, so that an empty battery does not divide by zero.
constexpr double kMinPercentBaseKwh = 0.1;

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from, std::size_t skip) {
  to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(skip), from.end());
}

}  // namespace

rpc::RpcResult<PlanWalk> walk_plan(const EvRouteFastResult& plan) {
  const EvPlanGraph graph(plan);
  const auto& legs = plan.route.legs;
  const bool own_coordinates = plan.geometry.has_value();

  PlanWalk walk;
  walk.path_seconds.assign(plan.leg_paths.size(), 0.0);
  if (own_coordinates) {
    walk.geometry = *plan.geometry;
    for (const auto& leg : legs) append(walk.osm_node_ids, leg.osm_node_ids, 0);
  }
  auto& codes = walk.highway_codes;
  const auto add_time = [&walk](std::size_t path, double seconds) {
    walk.path_seconds[path] += seconds;
    walk.drive_seconds += seconds;
  };

  // The paths' points follow each other in the geometry. Where one path's points
  // end and the next path's begin there is one segment more, coded in place.
  bool placed = false;                // a point of this plan is placed
  std::uint32_t end_node = kNoNode;   // the node the placed points end at, if they end at a node
  for (std::size_t k = 0; k < plan.leg_paths.size(); ++k) {
    const std::vector<std::uint32_t>& path = plan.leg_paths[k];
    if (path.empty()) {
      // A leg along a given route: its points are in the plan's own list, one per id.
      if (!own_coordinates || k >= legs.size()) continue;
      add_time(k, legs[k].distance_m / kGivenRouteSpeedMps);
      const std::size_t points = legs[k].osm_node_ids.size();
      if (points == 0) continue;
      if (placed) codes.push_back(kUnknownCode);
      codes.insert(codes.end(), points - 1, kUnknownCode);
      placed = true;
      end_node = kNoNode;
      continue;
    }

    if (!graph.present()) return rpc::fail(rpc::Status::failed_precondition(kNoMappedGraphLoaded));
    const std::uint32_t node_count = graph.node_count();
    for (const std::uint32_t v : path) {
      if (v >= node_count) {
        return rpc::fail(rpc::Status::internal(
            fmt::format("EV route leg {} names node {} outside its graph ({} nodes)", k, v, node_count)));
      }
    }
    if (!own_coordinates) {
      for (const std::uint32_t v : path) {
        walk.osm_node_ids.push_back(graph.osm_id(v));
        walk.geometry.push_back(static_cast<double>(graph.lon(v)));
        walk.geometry.push_back(static_cast<double>(graph.lat(v)));
      }
    }
    if (placed) {
      // The same node twice is a segment of no road.
      const std::optional<GraphEdge> join =
          end_node != kNoNode && end_node != path.front() ? graph.edge(end_node, path.front()) : std::nullopt;
      codes.push_back(join ? highway_type_str_to_code(join->highway) : kUnknownCode);
    }
    for (std::size_t i = 1; i < path.size(); ++i) {
      const std::optional<GraphEdge> edge = graph.edge(path[i - 1], path[i]);
      if (!edge) {
        codes.push_back(kUnknownCode);
        continue;
      }
      codes.push_back(highway_type_str_to_code(edge->highway));
      add_time(k, routing::edge_drive_time_s(*edge));
    }
    placed = true;
    end_node = path.back();
  }
  // A plan whose coordinate list holds other points than its paths and legs
  // account for still gets one code per segment.
  const std::size_t points = walk.geometry.size() / 2;
  codes.resize(points < 2 ? 0 : points - 1, kUnknownCode);
  return walk;
}

rpc::RpcResult<void> RouteV2Assembly::add_plan(const EvRouteFastResult& plan, const StationLookup& find_station) {
  // The walk reads the plan's mapped graph: a file truncated meanwhile ends this call, not the process.
  auto walk = routing::guard_mapped_reads([&] { return walk_plan(plan); }, [] {
    return rpc::fail(rpc::Status::internal(std::string(routing::kGraphFileChanged)));
  });
  if (!walk) return rpc::fail(std::move(walk.error()));
  const velmora_routing::EvRouteResult& route = plan.route;
  distance_m_ += route.total_distance_m;
  energy_kwh_ += route.total_energy_wh / 1000.0;
  charge_minutes_ += route.total_charge_minutes;
  stop_count_ += route.charge_stop_count;
  drive_seconds_ += walk->drive_seconds;

  // Stop percentages are of this plan's start level; leg percentages of the battery.
  const std::size_t first_stop = stops_.size();
  const double stop_base_kwh = std::max(route.legs.empty() ? 0.0 : route.legs.front().battery_start_kwh,
                                        kMinPercentBaseKwh);
  for (const velmora_routing::RouteLeg& leg : route.legs) {
    if (!leg.charge_stop) continue;
    // Named as the planner named it, whatever the loaded station is called.
    const velmora_routing::LegChargeStop& stop = *leg.charge_stop;
    stops_.push_back(ev_charge_stop_message(stop, find_station(stop.station_id), stop_base_kwh, stop.station_name));
  }
  const double leg_base_kwh = std::max(capacity_kwh_, kMinPercentBaseKwh);
  std::size_t next_stop = first_stop;
  for (std::size_t k = 0; k < route.legs.size(); ++k) {
    const velmora_routing::RouteLeg& leg = route.legs[k];
    ::routing::RouteLegSummary& summary = legs_.emplace_back();
    summary.set_leg_index(static_cast<std::int32_t>(leg_counter_++));
    summary.set_distance_m(leg.distance_m);
    summary.set_duration_s(k < walk->path_seconds.size() ? walk->path_seconds[k] : 0.0);
    summary.set_start_soc_percent(percent_of(leg.battery_start_kwh, leg_base_kwh));
    summary.set_end_soc_percent(percent_of(leg.battery_end_kwh, leg_base_kwh));
    if (leg.charge_stop) *summary.mutable_charge_stop() = stops_[next_stop++];
  }

  // Consecutive plans share their joining point: it is kept once.
  if (osm_node_ids_.empty()) {
    osm_node_ids_ = std::move(walk->osm_node_ids);
    geometry_ = std::move(walk->geometry);
    highway_codes_ = std::move(walk->highway_codes);
  } else {
    if (walk->osm_node_ids.size() >= 2) append(osm_node_ids_, walk->osm_node_ids, 1);
    if (walk->geometry.size() >= 3) append(geometry_, walk->geometry, 2);
    append(highway_codes_, walk->highway_codes, 0);
  }
  return {};
}

std::string RouteV2Assembly::summary_text() const {
  return fmt::format("EV route ready: {:.1f}km, stops={}, energy={:.1f}kWh, drive={:.0f}min, charge={:.0f}min",
                     distance_m_ / 1000.0, stop_count_, energy_kwh_, drive_seconds_ / 60.0, charge_minutes_);
}

::routing::CalculateRouteV2Response RouteV2Assembly::response(const std::string& profile) && {
  ::routing::CalculateRouteV2Response response;
  response.set_success(true);
  response.set_message(summary_text());
  response.set_profile(profile);
  response.mutable_geometry()->Add(geometry_.begin(), geometry_.end());
  response.mutable_osm_node_ids()->Add(osm_node_ids_.begin(), osm_node_ids_.end());
  for (auto& stop : stops_) *response.add_charge_stops() = std::move(stop);
  ::routing::RouteSummary& summary = *response.mutable_summary();  // present even when both values are 0
  summary.set_distance_m(distance_m_);
  summary.set_duration_s(drive_seconds_);
  for (auto& leg : legs_) *response.add_legs() = std::move(leg);
  response.mutable_highway_codes()->Add(highway_codes_.begin(), highway_codes_.end());
  return response;
}

}  // namespace vantrel::services
