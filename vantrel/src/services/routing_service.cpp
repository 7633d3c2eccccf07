/*
 * Answers each routing operation that an implementing class leaves alone with the unimplemented
 * result. Every body has the same form: the request and metadata go unread, and a helper builds
 * the unary result for the response type it is given. Control arrives by virtual dispatch when the
 * object's class has no override of the operation; RoutingServiceImpl overrides all of them.
 */
#include "services/routing_service.hpp"

namespace vantrel::services {

// The parameters are unnamed because nothing reads them, so even a malformed request gets this
// same answer. With no co_return in it, the body is a plain function that hands on the helper's
// unary, not a coroutine of its own.
rpc::Unary<::routing::LoadAreaResponse> RoutingService::load_area(::routing::LoadAreaRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::LoadAreaResponse>();
}

rpc::Unary<::routing::LoadGraphFileResponse> RoutingService::load_graph_file(::routing::LoadGraphFileRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::LoadGraphFileResponse>();
}

rpc::Unary<::routing::CalculateRouteResponse> RoutingService::calculate_route(::routing::CalculateRouteRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::CalculateRouteResponse>();
}

rpc::Unary<::routing::FindNodesResponse> RoutingService::find_nodes_by_node(::routing::FindNodesByNodeRequest, rpc::Metadata) {
  // The response type has to be spelled out, since the call has no argument to deduce it from.
  return rpc::unimplemented_unary<::routing::FindNodesResponse>();
}

rpc::Unary<::routing::GetRoadSegmentsResponse> RoutingService::get_road_segments(::routing::GetRoadSegmentsRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::GetRoadSegmentsResponse>();
}

rpc::Unary<::routing::CalculateEvRouteResponse> RoutingService::calculate_ev_route(::routing::CalculateEvRouteRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::CalculateEvRouteResponse>();
}

rpc::Unary<::routing::EnsureNodesLoadedResponse> RoutingService::ensure_nodes_loaded(::routing::EnsureNodesLoadedRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::EnsureNodesLoadedResponse>();
}

rpc::Unary<::routing::FindNodesResponse> RoutingService::find_nodes_by_address(::routing::FindNodesByAddressRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::FindNodesResponse>();
}

rpc::Unary<::routing::FindNodesResponse> RoutingService::find_nodes_by_coordinates(::routing::FindNodesByCoordinatesRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::FindNodesResponse>();
}

rpc::Unary<::routing::GetChargingStationsInBoxResponse> RoutingService::get_charging_stations_in_box(::routing::GetChargingStationsInBoxRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::GetChargingStationsInBoxResponse>();
}

rpc::Unary<::routing::CalculateRouteByCoordinatesResponse> RoutingService::calculate_route_by_coordinates(::routing::CalculateRouteByCoordinatesRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::CalculateRouteByCoordinatesResponse>();
}

// The declarations are not pure virtual, so a newly added operation needs a body here too, or the
// program does not link.
rpc::Unary<::routing::GetRoutingFinePartitionOverlaysResponse> RoutingService::get_routing_fine_partition_overlays(::routing::GetRoutingFinePartitionOverlaysRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::routing::GetRoutingFinePartitionOverlaysResponse>();
}

}  // namespace vantrel::services
