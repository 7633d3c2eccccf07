#pragma once
// routing.RoutingService on the shared GraphManager: routes and EV routes
// between coordinates, the nearest routable node, stations in a box, the
// partition overlays, the road segments of a map box with their energy, loading
// a graph at run time, and the retired methods of the database-backed graph
// (always failed-precondition). The service keeps no state of its own; whatever
// a call changes lives in the GraphManager.
//
// Routes and EV plans run on the runtime's compute pool, so that the worker
// threads stay free to answer other calls while every core routes; each compute
// thread keeps its own search memory, one set per core. Graph loads, vehicle
// configurations and nearest-node lookups (which may open a partition graph) run
// on the blocking pool. The worker threads only decode, check and answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "routing/graph_manager.hpp"
#include "routing/route_pipeline.hpp"
#include "runtime/compute_pool.hpp"
#include "services/routing_service.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/ev_routing_fast.hpp"

namespace vantrel::services {

// Search steps of a route or EV route when the request gives none above 0.
inline constexpr std::size_t kRouteStepBudget = 50'000'000;

// The profile a route request is routed with: the name trimmed of Unicode white
// space, "ev-default" when that leaves nothing; names starting with "car-" are
// refused (invalid-argument). Any other name passes unchanged.
rpc::RpcResult<std::string> resolve_ev_profile(std::string_view name);

// The response code of an OSM highway class: motorway 0 … living_street 13,
// compared exactly; no class or any other name 255.
std::uint32_t highway_type_str_to_code(std::optional<std::string_view> highway);

// `max_steps` when above 0, else `default_budget`.
std::size_t route_step_budget(std::int32_t max_steps, std::size_t default_budget = kRouteStepBudget);

// Plan parameters of a request's EvParams, on the built-in 75 kWh battery: each
// value above 0 is taken, else initial = 75, reserve = 7.5, charge-to = 60 and
// no power cap; at most 20 stops.
velmora_routing::EvPlanParams ev_plan_params_from_request(const ::routing::EvParams& params);

// The answer to a route by coordinates: geometry as longitude, latitude pairs.
::routing::CalculateRouteByCoordinatesResponse route_by_coordinates_response(const routing::RouteFastOutcome& outcome,
                                                                             const std::string& profile);

using StationLookup = std::function<std::optional<velmora_routing::ChargingStation>(std::int64_t)>;

// The answer to an EV route. Leg node paths are read from the graph the plan
// carries (its corridor, else its mapped graph); a plan that carries neither
// fails, and so does a node index outside that graph. A leg without a node path
// follows the route it was planned along: its points come from the plan's own
// coordinate list and its ids from the leg. Charge-stop percentages are of the
// first leg's start level (75 without legs), at least 0.1 kWh. With `failure` (a
// plan that is no route) the legs are answered all the same, but `success` is
// false and the message is the failure's text. A graph file truncated under the
// reading fails with kGraphFileChanged.
common::Result<::routing::CalculateEvRouteResponse> ev_route_response(
    const velmora_routing::EvRouteFastResult& plan, const std::string& profile, const StationLookup& find_station,
    const std::optional<std::string>& failure = std::nullopt);

// The name the service's answers give a loaded station before their own stand-ins:
// its name, else its operator. The charger records carry no station name, so this
// is the operator; the network, the planners' second choice, is not used here.
std::optional<std::string_view> station_service_name(const velmora_routing::ChargingStation& station);

// The station's name on the map: the service name above, else "{source} · {id}".
std::string map_station_name(const velmora_routing::ChargingStation& station);

// Road segments kept for a map zoom level: 5,000 below 10, 10,000 at 10 and 11,
// 18,000 at 12 to 14, 30,000 from 15 on. Major classes come first, so a lower
// limit drops minor roads first.
std::size_t road_segment_limit(std::int32_t zoom_level);

class RoutingServiceImpl final : public RoutingService {
public:
  RoutingServiceImpl(std::shared_ptr<routing::GraphManager> graph_manager, runtime::ComputePool& compute,
                     boost::asio::thread_pool& blocking_pool);

  rpc::Unary<::routing::CalculateRouteByCoordinatesResponse> calculate_route_by_coordinates(
      ::routing::CalculateRouteByCoordinatesRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::routing::CalculateEvRouteResponse> calculate_ev_route(::routing::CalculateEvRouteRequest request,
                                                                     rpc::Metadata metadata) override;

  rpc::Unary<::routing::FindNodesResponse> find_nodes_by_coordinates(::routing::FindNodesByCoordinatesRequest request,
                                                                     rpc::Metadata metadata) override;
  rpc::Unary<::routing::GetChargingStationsInBoxResponse> get_charging_stations_in_box(
      ::routing::GetChargingStationsInBoxRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::routing::GetRoutingFinePartitionOverlaysResponse> get_routing_fine_partition_overlays(
      ::routing::GetRoutingFinePartitionOverlaysRequest request, rpc::Metadata metadata) override;
  // The roads of a box with their EV energy, from the partition (or coarse) graph
  // that fits it. Never a status: a failure is logged and answered with no segments.
  rpc::Unary<::routing::GetRoadSegmentsResponse> get_road_segments(::routing::GetRoadSegmentsRequest request,
                                                                   rpc::Metadata metadata) override;
  rpc::Unary<::routing::LoadGraphFileResponse> load_graph_file(::routing::LoadGraphFileRequest request,
                                                               rpc::Metadata metadata) override;

  rpc::Unary<::routing::CalculateRouteResponse> calculate_route(::routing::CalculateRouteRequest request,
                                                                rpc::Metadata metadata) override;
  rpc::Unary<::routing::FindNodesResponse> find_nodes_by_node(::routing::FindNodesByNodeRequest request,
                                                              rpc::Metadata metadata) override;
  rpc::Unary<::routing::EnsureNodesLoadedResponse> ensure_nodes_loaded(::routing::EnsureNodesLoadedRequest request,
                                                                       rpc::Metadata metadata) override;
  rpc::Unary<::routing::FindNodesResponse> find_nodes_by_address(::routing::FindNodesByAddressRequest request,
                                                                 rpc::Metadata metadata) override;
  rpc::Unary<::routing::LoadAreaResponse> load_area(::routing::LoadAreaRequest request,
                                                    rpc::Metadata metadata) override;

private:
  // Loads a configuration directory and installs its EvConfig for every later
  // route of the process; when it cannot be loaded the held one stays.
  void install_vehicle_config(const std::string& config_dir);

  std::shared_ptr<routing::GraphManager> graph_manager_;
  runtime::ComputePool& compute_;
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
