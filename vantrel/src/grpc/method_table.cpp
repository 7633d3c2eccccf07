/*
 * Binds request paths to typed service operations behind two uniform function signatures, one for
 * unary calls and one for server streams. A row of the table holds a path, a kind, the
 * instantiated handler and the descriptor functions of its message types. The dispatcher looks a
 * row up by path, then awaits the handler that its kind selects, passing the service set, the
 * gate, the raw body and the metadata. The handler decodes, asks the gate, runs the operation and
 * hands back encoded bytes, a stream ready to start, or the status that ended the call.
 */
#include "grpc/method_table.hpp"

#include <unordered_map>
#include <utility>

#include "grpc/codec.hpp"
#include "grpc/stream_channel.hpp"
#include "rpc/operation.hpp"
#include "services/service_set.hpp"

namespace vantrel::rpc {

namespace {

// Adapts one typed unary operation to the table's common signature. The service member and the
// operation are template arguments, so an instantiation is a plain function whose address fits in
// a table row. The set and the gate arrive by reference and the body as a view, so they must
// outlive the coroutine; the dispatcher and the call's reactor hold them while it is awaited.
template <class Service, class Request, class Response, std::shared_ptr<Service> services::ServiceSet::*member,
          Unary<Response> (Service::*operation)(Request, Metadata)>
boost::asio::awaitable<RpcResult<grpc::ByteBuffer>> unary_call(const services::ServiceSet& services,
                                                                const CallGate& gate,
                                                                std::span<const std::uint8_t> body,
                                                                Metadata metadata) {
  Request request;
  // Decoding has to come before the gate, which reads a field of the decoded request. A malformed
  // request is therefore answered with the decoding error even when the caller also lacks the
  // credential.
  if (Status status = decode_message(body, request); !status.is_ok()) co_return fail(std::move(status));
  // This settles the methods whose policy depends on the request; those that need the credential
  // in every case were refused before a reactor was made. It must stay ahead of the operation, or
  // a state change could happen before the refusal.
  if (Status status = gate.admit(request); !status.is_ok()) co_return fail(std::move(status));
  // The copied pointer keeps the service alive while the operation is suspended. It is
  // dereferenced without a null test, so the member must be set before calls arrive; the
  // dispatcher's constructor calls fill_unimplemented for that.
  std::shared_ptr<Service> service = services.*member;
  // Request and metadata are moved into the operation, so neither may be read after this line.
  RpcResult<Response> result = co_await ((*service).*operation)(std::move(request), std::move(metadata));
  if (!result) co_return fail(std::move(result.error()));
  // Encoding can throw and nothing here catches it; the exception reaches the dispatcher, which
  // logs it and answers with an internal error.
  co_return encode_message(*result);
}

// Adapts one typed streaming operation in the same way, but awaiting it only prepares the stream.
// The result is a capacity and a producer, which the dispatcher starts afterwards on the stream's
// own strand.
template <class Service, class Request, class Item, std::shared_ptr<Service> services::ServiceSet::*member,
          Streaming<Item> (Service::*operation)(Request, Metadata)>
boost::asio::awaitable<RpcResult<StartedStream>> stream_call(const services::ServiceSet& services,
                                                             const CallGate& gate,
                                                             std::span<const std::uint8_t> body,
                                                             Metadata metadata) {
  Request request;
  if (Status status = decode_message(body, request); !status.is_ok()) co_return fail(std::move(status));
  // A refusal here ends the call before a channel or producer exists, so the client gets the
  // status and no items.
  if (Status status = gate.admit(request); !status.is_ok()) co_return fail(std::move(status));
  std::shared_ptr<Service> service = services.*member;
  RpcResult<ServerStream<Item>> result = co_await ((*service).*operation)(std::move(request), std::move(metadata));
  // An error at this point is the operation declining to open the stream. A failure that comes
  // later, while items flow, travels through the channel as the producer's final status instead.
  if (!result) co_return fail(std::move(result.error()));
  // The service stays alive while its producer runs.
  co_return StartedStream{result->capacity,
                          [producer = std::move(result->producer), service](std::shared_ptr<StreamChannel> channel) {
                            // The untyped channel is wrapped in a sink for this item type, so the
                            // dispatcher needs no knowledge of the message. This lambda is not a
                            // coroutine itself: it returns the producer's awaitable, so whoever
                            // calls it must keep the closure until that awaitable ends. The
                            // dispatcher does so by holding it by value in run_producer.
                            return producer(StreamSink<Item>(std::move(channel)));
                          }};
}

// Builds a row for a unary method. The path is joined from the argument names, so PingService and
// Ping in package navigation give "/navigation.PingService/Ping"; a misspelt service or message
// type fails to compile, but Method appears only in the path and is not checked. The stream
// handler is null, which is sound only because the dispatcher picks the handler by kind.
#define UNARY(package, Service, Method, operation, Request, Response, member)                                     \
  MethodEntry {                                                                                                   \
    "/" #package "." #Service "/" #Method, MethodKind::Unary,                                                    \
        &unary_call<services::Service, ::package::Request, ::package::Response, &services::ServiceSet::member,   \
                    &services::Service::operation>,                                                               \
        nullptr, &::package::Request::descriptor, &::package::Response::descriptor                               \
  }
// The streaming counterpart leaves the unary handler null, and its last descriptor is that of a
// single item, since the response is a sequence of them. The descriptor functions are stored by
// address and not called while the table is built.
#define STREAM(package, Service, Method, operation, Request, Item, member)                                        \
  MethodEntry {                                                                                                   \
    "/" #package "." #Service "/" #Method, MethodKind::ServerStream, nullptr,                                    \
        &stream_call<services::Service, ::package::Request, ::package::Item, &services::ServiceSet::member,      \
                     &services::Service::operation>,                                                              \
        &::package::Request::descriptor, &::package::Item::descriptor                                            \
  }

// Row order has no effect on lookup, but paths must be unique. A new row is open to any caller
// until the access table lists the same path, so a method that changes what the service runs needs
// an entry there as well.
const MethodEntry methods[] = {
    UNARY(routing, RoutingService, LoadArea, load_area, LoadAreaRequest, LoadAreaResponse, routing),
    UNARY(routing, RoutingService, LoadGraphFile, load_graph_file, LoadGraphFileRequest, LoadGraphFileResponse, routing),
    UNARY(routing, RoutingService, CalculateRoute, calculate_route, CalculateRouteRequest, CalculateRouteResponse, routing),
    UNARY(routing, RoutingService, FindNodesByNode, find_nodes_by_node, FindNodesByNodeRequest, FindNodesResponse, routing),
    UNARY(routing, RoutingService, GetRoadSegments, get_road_segments, GetRoadSegmentsRequest, GetRoadSegmentsResponse, routing),
    UNARY(routing, RoutingService, CalculateEvRoute, calculate_ev_route, CalculateEvRouteRequest, CalculateEvRouteResponse, routing),
    UNARY(routing, RoutingService, EnsureNodesLoaded, ensure_nodes_loaded, EnsureNodesLoadedRequest, EnsureNodesLoadedResponse, routing),
    UNARY(routing, RoutingService, FindNodesByAddress, find_nodes_by_address, FindNodesByAddressRequest, FindNodesResponse, routing),
    UNARY(routing, RoutingService, FindNodesByCoordinates, find_nodes_by_coordinates, FindNodesByCoordinatesRequest, FindNodesResponse, routing),
    UNARY(routing, RoutingService, GetChargingStationsInBox, get_charging_stations_in_box, GetChargingStationsInBoxRequest, GetChargingStationsInBoxResponse, routing),
    UNARY(routing, RoutingService, CalculateRouteByCoordinates, calculate_route_by_coordinates, CalculateRouteByCoordinatesRequest, CalculateRouteByCoordinatesResponse, routing),
    UNARY(routing, RoutingService, GetRoutingFinePartitionOverlays, get_routing_fine_partition_overlays, GetRoutingFinePartitionOverlaysRequest, GetRoutingFinePartitionOverlaysResponse, routing),
    UNARY(routing, RoutingRuntimeService, CalculateRouteV2, calculate_route_v2, CalculateRouteV2Request, CalculateRouteV2Response, routing_runtime),
    UNARY(routing, RoutingRuntimeService, EstimateRouteTimesV2, estimate_route_times_v2, EstimateRouteTimesV2Request, EstimateRouteTimesV2Response, routing_runtime),
    UNARY(routing, SearchService, SearchLocations, search_locations, SearchLocationsRequest, SearchLocationsResponse, search),
    UNARY(routing, NavigationSessionService, GetRoutePlan, get_route_plan, GetRoutePlanRequest, GetRoutePlanResponse, navigation_session),
    UNARY(routing, NavigationSessionService, SetRoutePlan, set_route_plan, SetRoutePlanRequest, SetRoutePlanResponse, navigation_session),
    UNARY(routing, NavigationSessionService, ClearRoutePlan, clear_route_plan, ClearRoutePlanRequest, ClearRoutePlanResponse, navigation_session),
    UNARY(routing, CarNavigationOrchestratorService, StartCarNavigation, start_car_navigation, StartCarNavigationRequest, StartCarNavigationResponse, car_navigation_orchestrator),
    UNARY(routing, CarNavigationOrchestratorService, CancelCarNavigation, cancel_car_navigation, CancelCarNavigationRequest, CancelCarNavigationResponse, car_navigation_orchestrator),
    UNARY(navigation, PingService, Ping, ping, PingRequest, PingResponse, ping),
    UNARY(navigation, TileService, GetTile, get_tile, GetTileRequest, GetTileResponse, tile),
    STREAM(navigation, GpsService, StreamGps, stream_gps, StreamGpsRequest, GpsUpdate, gps),
    UNARY(navigation, NavigationService, GetDestination, get_destination, GetDestinationRequest, GetDestinationResponse, navigation),
    UNARY(navigation, NavigationService, SetDestination, set_destination, SetDestinationRequest, SetDestinationResponse, navigation),
    UNARY(navigation, NavigationService, ClearDestination, clear_destination, ClearDestinationRequest, ClearDestinationResponse, navigation),
    UNARY(navigation, Esp32CommandService, SyncTime, sync_time, SyncTimeRequest, CommandResponse, esp32_command),
    UNARY(navigation, Esp32CommandService, QueryCellData, query_cell_data, QueryCellDataRequest, CellDataResponse, esp32_command),
    UNARY(navigation, Esp32CommandService, StartHttpsOta, start_https_ota, StartHttpsOtaRequest, CommandResponse, esp32_command),
    UNARY(navigation, Esp32CommandService, ResetTripMeter, reset_trip_meter, ResetTripMeterRequest, CommandResponse, esp32_command),
    UNARY(navigation, Esp32CommandService, ResetPowerPeaks, reset_power_peaks, ResetPowerPeaksRequest, CommandResponse, esp32_command),
    UNARY(navigation, Esp32CommandService, PreflightHttpsOta, preflight_https_ota, PreflightHttpsOtaRequest, PreflightHttpsOtaResponse, esp32_command),
    UNARY(navigation, TelemetryLogService, StartSession, start_session, TlmStartSessionRequest, TlmStartSessionResponse, telemetry_log),
    UNARY(navigation, TelemetryLogService, StopSession, stop_session, TlmStopSessionRequest, TlmStopSessionResponse, telemetry_log),
    UNARY(navigation, TelemetryLogService, ListSessions, list_sessions, TlmListSessionsRequest, TlmListSessionsResponse, telemetry_log),
    UNARY(navigation, TelemetryLogService, DeleteSession, delete_session, TlmSessionIdRequest, TlmDeleteSessionResponse, telemetry_log),
    UNARY(navigation, TelemetryLogService, SetAutoRecord, set_auto_record, TlmSetAutoRecordRequest, TlmSetAutoRecordResponse, telemetry_log),
    UNARY(navigation, TelemetryLogService, GetStorageStats, get_storage_stats, TlmGetStorageStatsRequest, TlmStorageStatsResponse, telemetry_log),
    UNARY(navigation, TelemetryLogService, GetSessionStatus, get_session_status, TlmGetSessionStatusRequest, TlmSessionStatusResponse, telemetry_log),
    UNARY(navigation, TelemetryLogService, GetSessionSummary, get_session_summary, TlmSessionIdRequest, TlmSessionSummaryResponse, telemetry_log),
    STREAM(navigation, TelemetryLogService, StreamSessionData, stream_session_data, TlmSessionIdRequest, TlmRecord, telemetry_log),
    UNARY(navigation, TelemetryLogService, UpdateSessionLabel, update_session_label, TlmUpdateLabelRequest, TlmUpdateLabelResponse, telemetry_log),
    UNARY(navigation, TripMetersPersistenceService, GetTripMetersState, get_trip_meters_state, GetTripMetersStateRequest, GetTripMetersStateResponse, trip_meters_persistence),
    UNARY(navigation, TripMetersPersistenceService, SetTripMetersState, set_trip_meters_state, SetTripMetersStateRequest, SetTripMetersStateResponse, trip_meters_persistence),
    UNARY(navigation, VehicleTelemetryService, PullEsp32LiveSnapshot, pull_esp32_live_snapshot, PullEsp32LiveSnapshotRequest, PullEsp32LiveSnapshotResponse, vehicle_telemetry),
    STREAM(navigation, VehicleTelemetryService, StreamVehicleTelemetry, stream_vehicle_telemetry, StreamVehicleTelemetryRequest, VehicleTelemetryUpdate, vehicle_telemetry),
    UNARY(admin, AdminService, StartJob, start_job, StartJobRequest, StartJobResponse, admin),
    UNARY(admin, AdminService, GetJob, get_job, GetJobRequest, GetJobResponse, admin),
    UNARY(admin, AdminService, ListJobs, list_jobs, ListJobsRequest, ListJobsResponse, admin),
    UNARY(admin, AdminService, CancelJob, cancel_job, CancelJobRequest, CancelJobResponse, admin),
    UNARY(admin, AdminService, GetHealth, get_health, GetHealthRequest, GetHealthResponse, admin),
    UNARY(admin, AdminService, ReloadGraph, reload_graph, ReloadGraphRequest, ReloadGraphResponse, admin),
    UNARY(admin, AdminService, GetServiceLogs, get_service_logs, GetServiceLogsRequest, GetServiceLogsResponse, admin),
    UNARY(admin, AdminService, ListGraphArtifacts, list_graph_artifacts, ListGraphArtifactsRequest, ListGraphArtifactsResponse, admin),
    UNARY(admin, AdminService, UploadGraphArtifact, upload_graph_artifact, UploadGraphArtifactRequest, UploadGraphArtifactResponse, admin),
    UNARY(admin, AdminService, ActivateGraphArtifact, activate_graph_artifact, ActivateGraphArtifactRequest, ActivateGraphArtifactResponse, admin),
    UNARY(admin, AdminService, RegisterGraphArtifact, register_graph_artifact, RegisterGraphArtifactRequest, RegisterGraphArtifactResponse, admin),
};

#undef UNARY
#undef STREAM

}  // namespace

// The span views a static array, so callers may keep it and pointers to its rows.
std::span<const MethodEntry> method_table() { return methods; }

// Matching is exact and case-sensitive, with the leading slash included:
// "/navigation.PingService/Ping" is found, "navigation.PingService/Ping" gives null. The
// dispatcher cuts off anything from a question mark onward before it asks.
const MethodEntry* find_method(std::string_view path) {
  // Built once, read-only afterwards; lookups compare the whole path and allocate nothing.
  static const std::unordered_map<std::string_view, const MethodEntry*> by_path = [] {
    std::unordered_map<std::string_view, const MethodEntry*> map;
    // The loop must bind by reference, because the map stores the address of the row itself. Keys
    // are views of the rows' string literals, so they stay valid. For a repeated path, emplace
    // would keep the first row and silently ignore the later one.
    for (const MethodEntry& entry : methods) map.emplace(entry.path, &entry);
    return map;
  }();
  auto it = by_path.find(path);
  // Null tells the dispatcher to answer unimplemented. Otherwise the pointer refers to the static
  // table, so a reactor can hold the row for the whole call.
  return it == by_path.end() ? nullptr : it->second;
}

}  // namespace vantrel::rpc
