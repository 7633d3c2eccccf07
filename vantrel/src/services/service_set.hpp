#pragma once
// The implementations the server dispatches to, one per service.
//
// How a service implementation plugs in:
//  1. Derive from the service's interface and override its operations.
//     Each call runs its operation as a coroutine on the runtime, and one object
//     serves all concurrent calls, so it must be safe to share. An operation
//     returns a response or a status (`rpc::fail(...)`); it never sees gRPC types.
//  2. Put a shared handle to the object into the `ServiceSet` given to
//     `rpc::Server::start` (start-up fills all fourteen). A member left empty answers
//     every method of its service with "unimplemented".
//
//   class PingServiceImpl final : public services::PingService {
//   public:
//     rpc::Unary<::navigation::PingResponse> ping(::navigation::PingRequest request, rpc::Metadata) override {
//       ::navigation::PingResponse response;
//       response.set_message("Pong: " + request.message());
//       co_return response;
//     }
//   };
//
//   services::ServiceSet services;
//   services.ping = std::make_shared<PingServiceImpl>();
//   auto server = rpc::Server::start({.listen_address = "0.0.0.0:50051"}, runtime, std::move(services));
//
// Streaming operations return a producer instead of a response: see rpc/server_stream.hpp.

#include <memory>

#include "services/admin_service.hpp"
#include "services/car_navigation_orchestrator_service.hpp"
#include "services/esp32_command_service.hpp"
#include "services/gps_service.hpp"
#include "services/navigation_service.hpp"
#include "services/navigation_session_service.hpp"
#include "services/ping_service.hpp"
#include "services/routing_runtime_service.hpp"
#include "services/routing_service.hpp"
#include "services/search_service.hpp"
#include "services/telemetry_log_service.hpp"
#include "services/tile_service.hpp"
#include "services/trip_meters_persistence_service.hpp"
#include "services/vehicle_telemetry_service.hpp"

namespace vantrel::services {

struct ServiceSet {
  std::shared_ptr<PingService> ping;
  std::shared_ptr<NavigationService> navigation;
  std::shared_ptr<GpsService> gps;
  std::shared_ptr<VehicleTelemetryService> vehicle_telemetry;
  std::shared_ptr<TileService> tile;
  std::shared_ptr<RoutingService> routing;
  std::shared_ptr<SearchService> search;
  std::shared_ptr<NavigationSessionService> navigation_session;
  std::shared_ptr<RoutingRuntimeService> routing_runtime;
  std::shared_ptr<CarNavigationOrchestratorService> car_navigation_orchestrator;
  std::shared_ptr<AdminService> admin;
  std::shared_ptr<Esp32CommandService> esp32_command;
  std::shared_ptr<TripMetersPersistenceService> trip_meters_persistence;
  std::shared_ptr<TelemetryLogService> telemetry_log;

  // Gives every empty member the interface's own object, whose operations all
  // answer "unimplemented".
  void fill_unimplemented();
};

}  // namespace vantrel::services
