#include "host/startup.hpp"

#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "navigation/navigation_orchestrator.hpp"
#include "navigation/orchestrator_route_sink.hpp"
#include "navigation/runtime_state.hpp"
#include "routing/graph_manager.hpp"
#include "routing/mapped_file_guard.hpp"
#include "runtime/console.hpp"
#include "runtime/service_log_buffer.hpp"
#include "runtime/state_dir.hpp"
#include "services/admin_service_impl.hpp"
#include "services/car_navigation_orchestrator_service_impl.hpp"
#include "services/esp32_command_service_impl.hpp"
#include "services/gps_service_impl.hpp"
#include "services/navigation_service_impl.hpp"
#include "services/navigation_session_service_impl.hpp"
#include "services/ping_service_impl.hpp"
#include "services/routing_runtime_service_impl.hpp"
#include "services/routing_service_impl.hpp"
#include "services/search_service_impl.hpp"
#include "services/service_set.hpp"
#include "services/telemetry_log_service_impl.hpp"
#include "services/tile_service_impl.hpp"
#include "services/trip_meters_persistence_service_impl.hpp"
#include "services/vehicle_telemetry_service_impl.hpp"
#include "telemetry/telemetry_logger.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/unicode.hpp"
#include "vehicle/esp32_snapshot_store.hpp"
#include "vehicle/esp32_telemetry_settings.hpp"
#include "vehicle/esp32_udp_listener.hpp"
#include "vehicle/gps_store.hpp"
#include "vehicle/gpsd_reader.hpp"
#include "vehicle/pack_calibration.hpp"
#include "vehicle/trip_meters_store.hpp"
#include "velmora_routing/config.hpp"

namespace vantrel::host {
namespace {

constexpr common::log::Logger log("vantrel");

// One filter for both sinks: the stdout formatter and the service-log capture.
void install_logging(const ServiceLogBuffer& buffer) {
  namespace lg = common::log;
  lg::set_filter(lg::Filter::from_env("VANTREL_LOG"));
  const auto no_color = common::env_text("NO_COLOR");
  lg::add_sink(lg::make_stdout_sink(!no_color || no_color->empty()));
  lg::add_sink(std::make_shared<ServiceLogLayer>(buffer));
}

// The configuration directory fills the vehicle's EV settings and the default
// toll avoidance; without it the built-in defaults stay.
void load_config_dir(routing::GraphManager& graph_manager, const std::string& dir) {
  auto config = velmora_routing::Config::load_from_dir(dir);
  if (!config) {
    print_stderr_line(fmt::format("Warning: Could not load config from '{}': {}", dir, config.error().message()));
    return;
  }
  graph_manager.set_ev_config(config->ev);
  graph_manager.set_toll_avoidance_overrides(config->navigation.route.avoid_tolls);
  print_stdout_line(fmt::format("EV config loaded from {}", dir));
}

// Loads the graph input and, after a success, the charging stations. A failure
// leaves the service without a graph; LoadGraphFile can load one later.
bool load_startup_graph(routing::GraphManager& graph_manager, const std::string& input) {
  print_stdout_line(fmt::format("Loading binary graph input: {}", input));
  auto loaded = graph_manager.load_graph_input(std::filesystem::path(input));
  if (!loaded) {
    print_stderr_line(fmt::format("Warning: Failed to load graph file '{}': {}", input, loaded.error().message()));
    print_stderr_line("Fast routing will not be available. Use LoadGraphFile RPC to load later.");
    return false;
  }
  if (const auto& stations = loaded->stations) {
    print_stdout_line(fmt::format("Loaded {} charging stations for EV routing", *stations));
  } else {
    print_stdout_line(fmt::format("Note: Could not load charging stations: {} (EV routing may be limited)",
                                  stations.error().message()));
  }
  return true;
}

}  // namespace

bool edge_only_from_env() {
  const auto value = common::env_text("VANTREL_EDGE_ONLY");
  if (!value) return false;
  static constexpr std::array<std::string_view, 7> kOn = {"1", "on", "ON", "yes", "YES", "true", "TRUE"};
  const std::string_view trimmed = common::trim_unicode(*value);
  return std::ranges::find(kOn, trimmed) != kOn.end();
}

std::optional<std::string> graph_input_from(const Args& args) {
  if (args.graph_file) return args.graph_file;
  if (auto manifest = common::env_text("ROUTING_MANIFEST")) return manifest;
  return common::env_text("ROUTING_GRAPH_FILE");
}

common::Result<std::optional<rpc::OperatorCredential>> operator_credential_from_env() {
  const auto path = common::env_text(kAdminTokenFileVariable);
  if (!path) return std::nullopt;
  auto credential = rpc::OperatorCredential::from_file(*path);
  if (!credential) return common::fail(std::move(credential.error()));
  return std::optional(std::move(*credential));
}

std::optional<std::string> tile_upstream_from(const Args& args) {
  if (args.tile_server_url) return args.tile_server_url;
  return common::env_text("TILE_SERVER_URL");
}

std::string mask_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = host_part.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, authority + colon + 1));
  masked += "***";
  masked += url.substr(authority + at);
  return masked;
}

std::vector<std::string> banner_lines(const SocketAddress& address, const std::optional<std::string>& tile_upstream,
                                      bool graph_loaded) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Vantrel starting on {}", address.text));
  lines.push_back(tile_upstream ? fmt::format("Tile Server URL: {}", mask_url_password(*tile_upstream))
                                : std::string("Tile Server URL: disabled (no upstream configured)"));
  lines.push_back(graph_loaded ? "Fast routing: ENABLED (binary graph loaded)"
                               : "Fast routing: DISABLED (use --graph-file / ROUTING_MANIFEST / LoadGraphFile RPC)");
  lines.push_back(address.unspecified ? std::string("Listening on all interfaces - accessible from network")
                                      : fmt::format("Listening on {} only", address.text));
  return lines;
}

boost::asio::awaitable<std::variant<Serving, int>> run_startup(runtime::Runtime& runtime,
                                                               std::vector<std::string> argv) {
  // Logging first, so that everything below can log.
  ServiceLogBuffer log_buffer(kServiceLogCapacity);
  install_logging(log_buffer);

  // The command line, and the listen address it names; nothing has started yet.
  auto parsed = parse_args(argv);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    print_stdout_text(exit->out);
    print_stderr_text(exit->err);
    co_return exit->status;
  }
  const Args args = std::get<Args>(std::move(parsed));
  auto address = parse_socket_address(args.bind_address);
  if (!address) {
    print_stderr_line("Error: " + common::debug_quoted(address.error().message()));
    co_return 1;
  }

  // A graph file truncated under a search ends that call, not the process.
  routing::install_mapped_file_fault_handler();

  // The shared routing state, and the navigation side's state on top of it.
  auto graph_manager = std::make_shared<routing::GraphManager>();
  RuntimeState runtime_state = RuntimeState::create(graph_manager);

  // The GPS store, fed by the gpsd reader for the life of the process, whether
  // or not the GPS service streams from it.
  auto gps_store = std::make_shared<vehicle::GpsStore>();
  {
    vehicle::GpsdReaderOptions gpsd = vehicle::GpsdReaderOptions::from_env();
    const std::string gpsd_host = gpsd.host;
    boost::asio::co_spawn(runtime.executor(),
                          vehicle::run_gps_store_listener(gps_store, runtime.blocking_pool(), std::move(gpsd)),
                          boost::asio::detached);
    log.info({common::log::field("host", gpsd_host)}, "GPS store background reader started");
  }
  auto gps_service = std::make_shared<services::GpsServiceImpl>(graph_manager, gps_store, runtime.blocking_pool());

  // The bridge's snapshot store, filled by the UDP ingest (unless switched off)
  // and by live pulls; the pack calibration that the telemetry learns with.
  auto esp32_store = std::make_shared<vehicle::Esp32SnapshotStore>();
  if (vehicle::esp32_udp_enabled()) {
    boost::asio::co_spawn(runtime.executor(), vehicle::run_esp32_udp_ingest(esp32_store, runtime.blocking_pool()),
                          boost::asio::detached);
    log.info({common::log::field("bind", vehicle::esp32_udp_bind())}, "ESP32 UDP ingest enabled");
  } else {
    log.info("ESP32 UDP ingest disabled (ESP32_UDP_ENABLED=false / 0 / no / off; default is enabled when the "
             "variable is unset)");
  }
  auto pack_calibration = std::make_shared<vehicle::PackCalibration>();
  auto vehicle_telemetry = std::make_shared<services::VehicleTelemetryServiceImpl>(
      esp32_store, pack_calibration, vehicle::esp32_stale_ms(), runtime.blocking_pool());

  // The telemetry logger and its recorder; without the logger the process ends.
  auto telemetry_logger =
      telemetry::TelemetryLogger::create(esp32_store, gps_store, telemetry::TelemetryLoggerOptions::from_env());
  if (!telemetry_logger) {
    log.error("Failed to initialise telemetry logger: {}", telemetry_logger.error().message());
    co_return 1;
  }
  telemetry::TelemetryLogger::spawn_recorder(*telemetry_logger, runtime.executor(), runtime.blocking_pool());
  log.info({common::log::field("dir", (*telemetry_logger)->dir().string())}, "Telemetry logger started");

  const std::optional<std::string> tile_upstream = tile_upstream_from(args);
  auto tile_service =
      services::TileServiceImpl::create(services::tile_cache_dir_from_env(), tile_upstream,
                                                       runtime.executor(), runtime.blocking_pool());
  if (!tile_service) {
    print_stderr_line(fmt::format("Failed to create cache directory: {}", tile_service.error().message()));
    co_return 1;
  }

  // The admin service prepares its data directory; without it start-up ends. The
  // operator credential is read once, here: a configured file that cannot give one
  // ends start-up rather than leave the service open.
  auto admin_service = services::AdminServiceImpl::create(graph_manager, log_buffer, runtime.executor(),
                                                          runtime.blocking_pool());
  if (!admin_service) {
    print_stderr_line(
        "Error: " + common::debug_quoted("Failed to initialize admin service: " + admin_service.error().message()));
    co_return 1;
  }
  auto operator_credential = operator_credential_from_env();
  if (!operator_credential) {
    print_stderr_line("Error: " + common::debug_quoted(operator_credential.error().message()));
    co_return 1;
  }
  if (!*operator_credential) print_stderr_line(kOpenOperatorCallsWarning);
  const auto transport_memory = rpc::transport_memory_from_env();
  if (!transport_memory) {
    print_stderr_line("Error: " + transport_memory.error().message());
    co_return 1;
  }
  // One route calculation V2 for both its callers: the RoutingRuntime service and,
  // as its in-process route sink, the car-navigation orchestrator, which plans into
  // the shared navigation state and follows the car through the two stores; its
  // loops start only when the display settings ask for them.
  auto routing_runtime = std::make_shared<services::RoutingRuntimeServiceImpl>(runtime_state, &runtime.compute_pool());
  auto orchestrator = NavOrchestrator::create({
      .sink = routing_runtime,
      .runtime = runtime_state,
      .gps_store = gps_store,
      .esp32_store = esp32_store,
      .executor = runtime.executor(),
      .blocking = &runtime.blocking_pool(),
      .now = {},
      .estimate_drive_stats = {},
  });
  orchestrator.spawn_loops();

  std::optional<std::string> graph_input;
  if (edge_only_from_env()) {
    log.info("VANTREL_EDGE_ONLY set \u2014 skipping startup graph load (no map stack on this process)");
  } else {
    graph_input = graph_input_from(args);
  }
  // The configuration is loaded in edge-only mode too.
  if (args.config_dir) load_config_dir(*graph_manager, *args.config_dir);
  const bool graph_loaded = graph_input && load_startup_graph(*graph_manager, *graph_input);

  for (const auto& line : banner_lines(*address, tile_upstream, graph_loaded)) print_stdout_line(line);

  // Every shared object exists before the first call can arrive.
  services::ServiceSet services;
  services.ping = std::make_shared<services::PingServiceImpl>();
  services.navigation = std::make_shared<services::NavigationServiceImpl>(runtime_state, runtime.blocking_pool());
  services.gps = std::move(gps_service);
  services.vehicle_telemetry = std::move(vehicle_telemetry);
  services.tile = std::move(*tile_service);
  services.routing =
      std::make_shared<services::RoutingServiceImpl>(graph_manager, runtime.compute_pool(), runtime.blocking_pool());
  services.search = std::make_shared<services::SearchServiceImpl>(runtime_state, runtime.compute_pool());
  services.navigation_session =
      std::make_shared<services::NavigationSessionServiceImpl>(runtime_state, runtime.blocking_pool());
  services.routing_runtime = routing_runtime;
  services.car_navigation_orchestrator =
      std::make_shared<services::CarNavigationOrchestratorServiceImpl>(std::move(orchestrator));
  services.admin = std::move(*admin_service);
  services.esp32_command = std::make_shared<services::Esp32CommandServiceImpl>(runtime.blocking_pool());
  // The trip meters are read anew on every call; the temporary file of a save that a
  // crash or a kill cut short goes now, while no save can run.
  remove_leftover_temporary_state_file(vehicle::TripMetersStore::path());
  services.trip_meters_persistence = std::make_shared<services::TripMetersPersistenceServiceImpl>(
      std::make_shared<vehicle::TripMetersStore>(), runtime.blocking_pool());
  services.telemetry_log =
      std::make_shared<services::TelemetryLogServiceImpl>(*telemetry_logger, runtime.blocking_pool());

  // From here a stop signal stops in order: a call answered from now on is kept.
  auto stop = std::make_unique<OrderlyStop>(
      runtime, StopWork{.telemetry_logger = *telemetry_logger, .navigation_state = runtime_state.route_plans});
  // Bound only now: a busy port shows up after the graph load and the banner.
  auto server = rpc::Server::start({.listen_address = address->text,
                                    .operator_credential = std::move(*operator_credential),
                                    .transport_memory_bytes = *transport_memory},
                                   runtime, std::move(services));
  if (!server) {
    // "Error: failed to bind 127.0.0.1:50061: Address already in use"
    print_stderr_line("Error: " + server.error().message());
    co_return 1;
  }
  co_return Serving{.server = std::move(*server), .stop = std::move(stop)};
}

}  // namespace vantrel::host
