// RoutingService: routes and EV routes between coordinates.

#include "services/routing_service_impl.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "routing/ev_route.hpp"
#include "routing/mapped_file_guard.hpp"
#include "routing/station_queries.hpp"
#include "runtime/run_blocking.hpp"
#include "services/ev_plan_view.hpp"
#include "services/request_points.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"
#include "velmora_routing/config.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/ev_config.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::services {
namespace {

constexpr common::log::Logger log("vantrel");

using Clock = std::chrono::steady_clock;
using velmora_routing::EvRouteFastResult;

// The reference level when a plan has no legs, and the floor of the percentages' base.
constexpr double kNoLegReferenceKwh = 75.0;
constexpr double kMinPercentBaseKwh = 0.1;
constexpr std::size_t kMaxChargeStops = 20;

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Keeps the low 32 bits, as the wire's int32 fields carry counts.
std::int32_t low_32_bits(std::size_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// The stop under the loaded station's own name, else the planner's.
::routing::EvChargeStop charge_stop_message(const velmora_routing::LegChargeStop& stop,
                                            const std::optional<velmora_routing::ChargingStation>& station,
                                            double percent_base_kwh) {
  const std::optional<std::string_view> name = station ? station_service_name(*station) : std::nullopt;
  return ev_charge_stop_message(stop, station, percent_base_kwh, name ? std::string(*name) : stop.station_name);
}

// The plan and its answer. The node paths are read on the graph the plan
// carries, so a graph another call switched to meanwhile cannot misplace them;
// then the label active when the plan began is restored, also when the answer
// could not be built. A failed plan has no label to restore.
common::Result<::routing::CalculateEvRouteResponse> plan_ev_route_response(
    routing::GraphManager& manager, routing::LatLon start, routing::LatLon end, const std::string& profile,
    std::size_t budget, const std::optional<velmora_routing::EvPlanParams>& params,
    const common::CancellationToken& cancel) {
  auto outcome = routing::calculate_ev_route(manager, start, end, profile, std::nullopt, budget, params, 0, cancel);
  if (!outcome) return common::fail(std::move(outcome.error()));
  const StationLookup find_station = [&manager](std::int64_t id) { return routing::find_charging_station(manager, id); };
  if (outcome->failure) log.warn("CalculateEvRoute: {}", *outcome->failure);
  auto response = ev_route_response(outcome->plan, profile, find_station, outcome->failure);
  manager.restore_graph_label_after_ev_route(outcome->label_to_restore, start, end);
  return response;
}

// The answer to a call whose caller has gone (nobody reads it, but the line shows
// that its work stopped) or that ran when the service stopped.
rpc::Status cancelled_call(std::string_view method, Clock::time_point since) {
  log.info("{} cancelled after {}ms: the caller has gone or the service is stopping", method, elapsed_ms(since));
  return rpc::Status::cancelled(std::string(routing::kRouteCancelled));
}

}  // namespace

std::optional<std::string_view> station_service_name(const velmora_routing::ChargingStation& station) {
  if (station.operator_name) return *station.operator_name;
  return std::nullopt;
}

rpc::RpcResult<std::string> resolve_ev_profile(std::string_view name) {
  const std::string_view trimmed = common::trim_unicode(name);
  if (trimmed.empty()) return "ev-default";
  if (trimmed.starts_with("car-")) {
    return rpc::fail(rpc::Status::invalid_argument("Car profiles are disabled. Use ev-default or ev-efficient."));
  }
  return std::string(trimmed);
}

std::uint32_t highway_type_str_to_code(std::optional<std::string_view> highway) {
  // The graph's class codes are the response's codes.
  const auto& classes = velmora_routing::kHighwayNames;
  if (!highway) return 255;
  const auto found = std::ranges::find(classes, *highway);
  return found == classes.end() ? 255 : static_cast<std::uint32_t>(found - classes.begin());
}

std::size_t route_step_budget(std::int32_t max_steps, std::size_t default_budget) {
  return max_steps > 0 ? static_cast<std::size_t>(max_steps) : default_budget;
}

velmora_routing::EvPlanParams ev_plan_params_from_request(const ::routing::EvParams& params) {
  // The built-in battery, not the held or a just-loaded vehicle configuration.
  const double capacity = static_cast<double>(velmora_routing::EvConfig{}.battery_capacity_kwh);
  velmora_routing::EvPlanParams plan;
  if (params.max_charge_power_kw() > 0) plan.max_charge_power_kw = params.max_charge_power_kw();
  plan.battery_capacity_kwh = capacity;
  plan.initial_kwh = params.initial_charge_kwh() > 0 ? params.initial_charge_kwh() : capacity;
  plan.min_kwh = params.min_charge_kwh() > 0 ? params.min_charge_kwh() : 0.1 * capacity;
  plan.charge_to_kwh = params.charge_target_kwh() > 0 ? params.charge_target_kwh() : 0.8 * capacity;
  plan.max_charge_stops = kMaxChargeStops;
  return plan;
}

::routing::CalculateRouteByCoordinatesResponse route_by_coordinates_response(const routing::RouteFastOutcome& outcome,
                                                                             const std::string& profile) {
  ::routing::CalculateRouteByCoordinatesResponse response;
  response.set_success(true);
  response.set_message(fmt::format("Route: {:.1f} km, {} nodes, {} explored", outcome.distance_m / 1000.0,
                                   outcome.osm_node_ids.size(), outcome.explored));
  response.set_distance_m(outcome.distance_m);
  response.set_cost(outcome.cost);
  response.set_explored(low_32_bits(outcome.explored));
  response.set_profile(profile);
  auto& geometry = *response.mutable_geometry();
  geometry.Reserve(static_cast<int>(std::min<std::size_t>(outcome.geometry.size() * 2, INT32_MAX)));
  for (const routing::LatLon& point : outcome.geometry) {
    geometry.Add(point.lon);
    geometry.Add(point.lat);
  }
  response.mutable_osm_node_ids()->Add(outcome.osm_node_ids.begin(), outcome.osm_node_ids.end());
  response.set_ascent_m(outcome.ascent_m);
  response.set_descent_m(outcome.descent_m);
  return response;
}

// The answer, reading the plan's graph unguarded.
static common::Result<::routing::CalculateEvRouteResponse> read_ev_route_response(
    const EvRouteFastResult& plan, const std::string& profile, const StationLookup& find_station,
    const std::optional<std::string>& failure) {
  const auto& legs = plan.route.legs;
  const double reference_kwh = legs.empty() ? kNoLegReferenceKwh : legs.front().battery_start_kwh;
  // A trip that starts empty would divide by zero.
  const double percent_base_kwh = std::max(reference_kwh, kMinPercentBaseKwh);
  const EvPlanGraph graph(plan);
  if (!graph.present()) return common::fail(std::string(routing::kNoGraphLoaded));

  ::routing::CalculateEvRouteResponse response;
  // A plan that is no route keeps its legs, so that the driver sees how far it gets.
  response.set_success(!failure);
  response.set_message(failure ? *failure
                               : fmt::format("EV route: {:.1f} km, {} legs, {} charge stops",
                                             plan.route.total_distance_m / 1000.0, legs.size(),
                                             plan.route.charge_stop_count));
  response.set_total_distance_m(plan.route.total_distance_m);
  response.set_total_energy_kwh(plan.route.total_energy_wh / 1000.0);
  response.set_total_charge_minutes(plan.route.total_charge_minutes);
  response.set_charge_stop_count(low_32_bits(plan.route.charge_stop_count));
  response.set_final_battery_kwh(plan.route.final_battery_kwh);
  response.set_start_battery_kwh(reference_kwh);
  response.set_profile(profile);

  // Legs planned along the given route have no node path; the plan's coordinate
  // list holds their points in leg order after those of the legs before them.
  static const std::vector<double> kNoCoordinates;
  const std::vector<double>& coordinates = plan.geometry ? *plan.geometry : kNoCoordinates;
  const std::size_t coordinate_points = coordinates.size() / 2;
  std::size_t coordinate_offset = 0;

  const std::size_t pairs = std::min(legs.size(), plan.leg_paths.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const velmora_routing::RouteLeg& leg = legs[i];
    const std::vector<std::uint32_t>& path = plan.leg_paths[i];
    ::routing::EvRouteLeg& message = *response.add_legs();
    message.set_leg_index(low_32_bits(i));
    message.set_distance_m(leg.distance_m);
    message.set_energy_wh(leg.energy_wh);
    message.set_battery_start_kwh(leg.battery_start_kwh);
    message.set_battery_end_kwh(leg.battery_end_kwh);
    if (leg.charge_stop) {
      *message.mutable_charge_stop() =
          charge_stop_message(*leg.charge_stop, find_station(leg.charge_stop->station_id), percent_base_kwh);
    }
    auto& geometry = *message.mutable_geometry();
    auto& osm_ids = *message.mutable_osm_node_ids();
    if (path.empty()) {
      const std::size_t first = std::min(coordinate_offset, coordinate_points);
      const std::size_t last = std::min(coordinate_offset + leg.osm_node_ids.size(), coordinate_points);
      geometry.Add(coordinates.begin() + static_cast<std::ptrdiff_t>(2 * first),
                   coordinates.begin() + static_cast<std::ptrdiff_t>(2 * last));
      osm_ids.Add(leg.osm_node_ids.begin(), leg.osm_node_ids.end());
      coordinate_offset += leg.osm_node_ids.size();
      continue;
    }
    const std::uint32_t node_count = graph.node_count();
    for (const std::uint32_t v : path) {
      if (v >= node_count) {
        return common::fail(
            fmt::format("EV route leg {} names node {} outside its graph ({} nodes)", i, v, node_count));
      }
      geometry.Add(graph.lon(v));
      geometry.Add(graph.lat(v));
      osm_ids.Add(graph.osm_id(v));
    }
    coordinate_offset += path.size();
  }
  return response;
}

common::Result<::routing::CalculateEvRouteResponse> ev_route_response(const EvRouteFastResult& plan,
                                                                      const std::string& profile,
                                                                      const StationLookup& find_station,
                                                                      const std::optional<std::string>& failure) {
  // The node paths are read off the plan's mapped graph: a file truncated
  // meanwhile ends this call, not the process.
  return routing::guard_mapped_reads([&] { return read_ev_route_response(plan, profile, find_station, failure); });
}

RoutingServiceImpl::RoutingServiceImpl(std::shared_ptr<routing::GraphManager> graph_manager,
                                       runtime::ComputePool& compute, boost::asio::thread_pool& blocking_pool)
    : graph_manager_(std::move(graph_manager)), compute_(compute), blocking_pool_(blocking_pool) {}

rpc::Unary<::routing::CalculateRouteByCoordinatesResponse> RoutingServiceImpl::calculate_route_by_coordinates(
    ::routing::CalculateRouteByCoordinatesRequest request, rpc::Metadata metadata) {
  const Clock::time_point start = Clock::now();
  if (request.waypoints_size() < 2) co_return rpc::fail(rpc::Status::invalid_argument("At least 2 waypoints required"));
  if (auto bounded = check_point_count(static_cast<std::size_t>(request.waypoints_size())); !bounded) {
    co_return rpc::fail(std::move(bounded.error()));
  }
  auto profile = resolve_ev_profile(request.profile());
  if (!profile) co_return rpc::fail(std::move(profile.error()));
  const std::size_t budget = route_step_budget(request.max_steps());
  std::vector<routing::LatLon> waypoints;
  waypoints.reserve(static_cast<std::size_t>(request.waypoints_size()));
  for (const auto& point : request.waypoints()) waypoints.push_back({point.latitude(), point.longitude()});

  const std::string& profile_name = *profile;
  const common::CancellationToken& cancel = metadata.cancellation();
  // The search and the answer, whose geometry is as long as the route, are built on the compute pool.
  auto response = co_await compute_.run(
      [&]() -> common::Result<::routing::CalculateRouteByCoordinatesResponse> {
        auto outcome = routing::calculate_route_fast_outcome(*graph_manager_, waypoints, profile_name, budget,
                                                             std::nullopt, std::nullopt, cancel);
        if (!outcome) return common::fail(std::move(outcome.error()));
        // Only the route itself is answered; the merged corridor it may have been found on goes now.
        outcome->merged_corridor.reset();
        return route_by_coordinates_response(*outcome, profile_name);
      });
  if (!response && cancel.cancelled()) co_return rpc::fail(cancelled_call("CalculateRouteByCoordinates", start));
  if (!response) {
    log.error("CalculateRouteByCoordinates failed: {}", response.error().message());
    co_return rpc::fail(rpc::Status::internal(fmt::format("Failed to calculate route: {}", response.error().message())));
  }
  log.info("CalculateRouteByCoordinates completed in {}ms", elapsed_ms(start));
  co_return std::move(*response);
}

void RoutingServiceImpl::install_vehicle_config(const std::string& config_dir) {
  auto config = velmora_routing::Config::load_from_dir(config_dir);
  if (!config) {
    log.warn("Could not load config from '{}': {}, using defaults", config_dir, config.error().message());
    return;
  }
  graph_manager_->set_ev_config(config->ev);
  log.info("Loaded EV config from {}", config_dir);
}

rpc::Unary<::routing::CalculateEvRouteResponse> RoutingServiceImpl::calculate_ev_route(
    ::routing::CalculateEvRouteRequest request, rpc::Metadata metadata) {
  const Clock::time_point start_time = Clock::now();
  if (request.waypoints_size() < 2) {
    co_return rpc::fail(rpc::Status::invalid_argument("At least 2 waypoints required (start and end)"));
  }
  if (auto bounded = check_point_count(static_cast<std::size_t>(request.waypoints_size())); !bounded) {
    co_return rpc::fail(std::move(bounded.error()));
  }
  auto profile = resolve_ev_profile(request.profile());
  if (!profile) co_return rpc::fail(std::move(profile.error()));
  const std::size_t budget = route_step_budget(request.max_steps());

  // A loaded vehicle configuration stays for every later route of the process,
  // even when this plan fails. The directory is used exactly as given.
  const std::string& config_dir = request.config_dir();
  if (!config_dir.empty()) {
    if (config_dir.find('\0') != std::string::npos) {
      co_return rpc::fail(rpc::Status::invalid_argument("config_dir must not contain a NUL byte"));
    }
    co_await runtime::run_blocking(blocking_pool_, [this, &config_dir] { install_vehicle_config(config_dir); });
  }

  std::optional<velmora_routing::EvPlanParams> params;
  if (request.has_ev_params()) params = ev_plan_params_from_request(request.ev_params());
  const auto& first = request.waypoints(0);
  const auto& last = request.waypoints(request.waypoints_size() - 1);
  const routing::LatLon start{first.latitude(), first.longitude()};
  const routing::LatLon end{last.latitude(), last.longitude()};
  const std::string& profile_name = *profile;

  const common::CancellationToken& cancel = metadata.cancellation();
  auto response = co_await compute_.run(
      [&] { return plan_ev_route_response(*graph_manager_, start, end, profile_name, budget, params, cancel); });
  if (!response && cancel.cancelled()) co_return rpc::fail(cancelled_call("CalculateEvRoute", start_time));
  if (!response) {
    log.error("CalculateEvRoute failed: {}", response.error().message());
    co_return rpc::fail(
        rpc::Status::internal(fmt::format("Failed to calculate EV route: {}", response.error().message())));
  }
  log.info("CalculateEvRoute completed in {}ms", elapsed_ms(start_time));
  co_return std::move(*response);
}

}  // namespace vantrel::services
