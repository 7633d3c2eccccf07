/*
 * Declares the operations as virtual methods of one shape: a request and the call's metadata go
 * in, and a unary result comes out that carries either the response or a failed status. None is
 * pure, so a class can override some of them and still be instantiated. The interface itself holds
 * no state.
 */
#pragma once
// The operations of routing.RoutingService: routes, EV routes, map data and graph
// loading; implemented by `RoutingServiceImpl`. An operation that is not overridden
// answers "unimplemented"; services/service_set.hpp tells how an implementation is plugged
// in.

#include "routing.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class RoutingService {
public:
  // Deleting an implementation through a RoutingService pointer has to run the derived destructor,
  // which in RoutingServiceImpl releases its share of the graph manager.
  virtual ~RoutingService() = default;

  // Arguments are taken by value because an implementation may be a coroutine that reads them
  // after a co_await; a reference could outlive the caller's object.
  virtual rpc::Unary<::routing::LoadAreaResponse> load_area(::routing::LoadAreaRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::LoadGraphFileResponse> load_graph_file(::routing::LoadGraphFileRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::CalculateRouteResponse> calculate_route(::routing::CalculateRouteRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::FindNodesResponse> find_nodes_by_node(::routing::FindNodesByNodeRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::GetRoadSegmentsResponse> get_road_segments(::routing::GetRoadSegmentsRequest request, rpc::Metadata metadata);
  // RoutingServiceImpl reports bad input as a status, but a plan that is no route as a response
  // with success false.
  virtual rpc::Unary<::routing::CalculateEvRouteResponse> calculate_ev_route(::routing::CalculateEvRouteRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::EnsureNodesLoadedResponse> ensure_nodes_loaded(::routing::EnsureNodesLoadedRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::FindNodesResponse> find_nodes_by_address(::routing::FindNodesByAddressRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::FindNodesResponse> find_nodes_by_coordinates(::routing::FindNodesByCoordinatesRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::GetChargingStationsInBoxResponse> get_charging_stations_in_box(::routing::GetChargingStationsInBoxRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::CalculateRouteByCoordinatesResponse> calculate_route_by_coordinates(::routing::CalculateRouteByCoordinatesRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::routing::GetRoutingFinePartitionOverlaysResponse> get_routing_fine_partition_overlays(::routing::GetRoutingFinePartitionOverlaysRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
