// RoutingService: nearest node, stations in a box, partition overlays, road
// segments, graph loading, and the retired methods of the database-backed graph.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "routing/map_data.hpp"
#include "routing/nearest_node.hpp"
#include "routing/station_queries.hpp"
#include "runtime/run_blocking.hpp"
#include "services/routing_service_impl.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::services {
namespace {

constexpr common::log::Logger log("vantrel");

using common::log::plain;

// Used when the request's distance is 0, negative or NaN; a positive one is only clamped to the
// two bounds below.
constexpr double kDefaultNodeRadiusM = 100.0;
constexpr double kMinNodeRadiusM = 1.0;
constexpr double kMaxNodeRadiusM = 50'000.0;
// Stations returned when the request names no positive maximum; a larger wish is honoured up to
// the constant below.
constexpr std::size_t kDefaultStationLimit = 800;
constexpr std::size_t kMaxStationLimit = 5'000;

// Runs as a coroutine of its own, so the pointer must still be valid when the body runs, possibly
// after the calling method has returned. The callers pass string literals, which live as long as
// the program; text built in a local string would need to be taken by value instead.
template <class Response>
rpc::Unary<Response> retired(const char* message) {
  co_return rpc::fail(rpc::Status::failed_precondition(message));
}

}  // namespace

// Prefers the name that station_service_name finds. Without one it joins source and id with a
// middle dot, so source "abc" and id 7 give "abc · 7" and a map marker still has a text.
std::string map_station_name(const velmora_routing::ChargingStation& station) {
  if (const auto name = station_service_name(station)) return std::string(*name);
  return fmt::format("{} \u00b7 {}", station.source, station.id);
}

rpc::Unary<::routing::FindNodesResponse> RoutingServiceImpl::find_nodes_by_coordinates(
    ::routing::FindNodesByCoordinatesRequest request, rpc::Metadata) {
  // NaN is not above 0, so it searches the default radius too.
  const double wanted = request.max_distance_m() > 0 ? request.max_distance_m() : kDefaultNodeRadiusM;
  // A distance of 0 becomes 100 m, 0.2 becomes 1 m and 80000 becomes 50000 m. NaN has to be
  // replaced before this line, because std::clamp would hand it back unchanged.
  const double radius = std::clamp(wanted, kMinNodeRadiusM, kMaxNodeRadiusM);
  const double lat = request.latitude();
  const double lon = request.longitude();
  // May open a partition graph.
  auto found = co_await runtime::run_blocking(blocking_pool_, [&] {
    // The captured references point into this coroutine's frame, which stays suspended until the
    // search is done.
    return routing::find_nearest_routable_by_coordinates(*graph_manager_, lat, lon, radius);
  });
  // The result has two layers: the outer one tells whether the search could run, the inner one
  // whether it found a node.
  if (!found) {
    const std::string& message = found.error().message();
    // The kind of failure is recognised by its text alone. If the wording of that error changes, a
    // graph that is not loaded is reported as an internal error instead of a failed precondition.
    if (message.find("No binary graph loaded") != std::string::npos) {
      co_return rpc::fail(rpc::Status::failed_precondition(message));
    }
    co_return rpc::fail(rpc::Status::internal(message));
  }
  ::routing::FindNodesResponse response;
  // A search that finds no node is still a success: the client gets a response with an empty node
  // list.
  if (*found) {
    ::routing::RoutableNode& node = *response.add_nodes();
    node.set_node_id((*found)->osm_id);
    node.set_latitude((*found)->lat);
    node.set_longitude((*found)->lon);
    node.set_distance_m((*found)->distance_m);
  }
  co_return response;
}

rpc::Unary<::routing::GetChargingStationsInBoxResponse> RoutingServiceImpl::get_charging_stations_in_box(
    ::routing::GetChargingStationsInBoxRequest request, rpc::Metadata) {
  // The sign is tested before the cast, since a negative number turned into std::size_t would
  // become huge and end up at the maximum. So 0 gives 800, 200 stays 200 and 12000 gives 5000.
  const std::size_t limit = std::min(
      request.max_results() > 0 ? static_cast<std::size_t>(request.max_results()) : kDefaultStationLimit,
      kMaxStationLimit);
  const routing::BBox box{.min_lat = request.min_latitude(),
                          .min_lon = request.min_longitude(),
                          .max_lat = request.max_latitude(),
                          .max_lon = request.max_longitude()};
  const auto stations = routing::charging_stations_in_bbox(*graph_manager_, box, limit);
  ::routing::GetChargingStationsInBoxResponse response;
  // Reserve takes an int; the limit of at most 5000 keeps a result that obeys it far inside that
  // range.
  response.mutable_stations()->Reserve(static_cast<int>(stations.size()));
  for (const velmora_routing::ChargingStation& station : stations) {
    ::routing::MapChargingStation& message = *response.add_stations();
    message.set_id(station.id);
    message.set_latitude(station.lat);
    message.set_longitude(station.lon);
    message.set_name(map_station_name(station));
    // A station of unknown power is sent as 0.0, so the client cannot tell it from a station that
    // states 0.
    message.set_power_kw(station.power_kw ? static_cast<double>(*station.power_kw) : 0.0);
  }
  log.debug("GetChargingStationsInBox: bbox ({}, {})-({}, {}), {} stations", plain(request.min_longitude()),
            plain(request.min_latitude()), plain(request.max_longitude()), plain(request.max_latitude()),
            stations.size());
  co_return response;
}

rpc::Unary<::routing::GetRoutingFinePartitionOverlaysResponse> RoutingServiceImpl::get_routing_fine_partition_overlays(
    ::routing::GetRoutingFinePartitionOverlaysRequest, rpc::Metadata) {
  ::routing::GetRoutingFinePartitionOverlaysResponse response;
  // Called directly in the coroutine, with no hand-over to the blocking or compute pool, so
  // whatever fine_partition_overlays costs is paid by the thread that serves the call.
  for (const routing::FinePartitionOverlay& overlay : graph_manager_->fine_partition_overlays()) {
    ::routing::RoutingFinePartitionOverlay& message = *response.add_overlays();
    message.set_id(overlay.id);
    message.set_min_longitude(overlay.min_lon);
    message.set_min_latitude(overlay.min_lat);
    message.set_max_longitude(overlay.max_lon);
    message.set_max_latitude(overlay.max_lat);
    message.set_cached(overlay.cached);
    message.set_active(overlay.active);
  }
  co_return response;
}

// Caps the segments of one answer, with more allowed the closer the map is zoomed in. Each bound
// belongs to the next step: zoom 9 gives 5000, 10 and 11 give 10000, 12 to 14 give 18000, and 15
// or more gives 30000.
std::size_t road_segment_limit(std::int32_t zoom_level) {
  if (zoom_level < 10) return 5'000;
  if (zoom_level < 12) return 10'000;
  if (zoom_level < 15) return 18'000;
  return 30'000;
}

rpc::Unary<::routing::GetRoadSegmentsResponse> RoutingServiceImpl::get_road_segments(
    ::routing::GetRoadSegmentsRequest request, rpc::Metadata) {
  log.info("GetRoadSegments request: ({}, {}) to ({}, {}), zoom={}", plain(request.min_longitude()),
           plain(request.min_latitude()), plain(request.max_longitude()), plain(request.max_latitude()),
           request.zoom_level());
  const routing::BBox box{.min_lat = request.min_latitude(),
                          .min_lon = request.min_longitude(),
                          .max_lat = request.max_latitude(),
                          .max_lon = request.max_longitude()};
  const std::size_t limit = road_segment_limit(request.zoom_level());
  // The scan of the box is long CPU work (and may open a partition graph): it runs
  // on the compute pool like route searches, and so does the answer it fills.
  co_return co_await compute_.run([&] {
    // Battery capacity and reference charge are handed on as the client sent them; no default or
    // range is applied here.
    auto segments = routing::get_artifact_road_segments(*graph_manager_, box, limit, request.battery_capacity_kwh(),
                                                        request.reference_soc_percent());
    ::routing::GetRoadSegmentsResponse response;
    // A failure is answered with an empty segment list and an OK status, unlike
    // find_nodes_by_coordinates, so only the log tells it apart from a box without roads.
    if (!segments) {
      log.warn("GetRoadSegments failed: {}", segments.error().message());
      return response;
    }
    log.info("GetRoadSegments: {} segments from artifact graph", segments->size());
    response.mutable_segments()->Reserve(static_cast<int>(segments->size()));
    // Iterates by non-const reference so that the highway text can be moved out; the segments are
    // not used again afterwards.
    for (routing::ArtifactRoadSegment& segment : *segments) {
      ::routing::RoadSegment& message = *response.add_segments();
      message.set_id(segment.id);
      message.set_highway(std::move(segment.highway));
      message.set_from_artifact(segment.from_artifact);
      // Points are flattened into one list, longitude first: two points become lon1, lat1, lon2,
      // lat2. A reader must step by two, and swapping the two calls would mirror the map.
      for (const auto& [lon, lat] : segment.geometry) {
        message.add_geometry(lon);
        message.add_geometry(lat);
      }
      message.set_length_m(segment.length_m);
      message.set_energy_wh(segment.energy_wh);
      message.set_wh_per_km(segment.wh_per_km);
      message.set_elev_from_m(segment.elev_from_m);
      message.set_elev_to_m(segment.elev_to_m);
      message.set_grade_percent(segment.grade_percent);
      message.set_soc_delta_percent(segment.soc_delta_percent);
      message.set_soc_after_percent(segment.soc_after_percent);
    }
    return response;
  });
}

rpc::Unary<::routing::LoadGraphFileResponse> RoutingServiceImpl::load_graph_file(::routing::LoadGraphFileRequest request,
                                                                                 rpc::Metadata) {
  const std::string& path_text = request.graph_file_path();
  // A path is never cut short at a NUL byte: it would open another file than the one named.
  if (path_text.find('\0') != std::string::npos) {
    co_return rpc::fail(rpc::Status::invalid_argument("graph_file_path must not contain a NUL byte"));
  }
  log.info("LoadGraphFile request: {}", path_text);
  // Opening is file work: a slow or odd file never holds a worker thread.
  const std::filesystem::path path(path_text);
  auto loaded = co_await runtime::run_blocking(blocking_pool_, [this, &path] { return graph_manager_->load_graph_input(path); });
  // Only a failed graph load ends the call with an error; the stations are judged separately
  // below.
  if (!loaded) {
    log.error("LoadGraphFile failed: {}", loaded.error().message());
    co_return rpc::fail(rpc::Status::internal(fmt::format("Failed to load graph file: {}", loaded.error().message())));
  }
  // The stations carry their own result inside a successful load. When they fail, the graph is in
  // place all the same, so the call warns and still reports success.
  if (loaded->stations) {
    log.info("Loaded {} charging stations for EV routing", *loaded->stations);
  } else {
    log.warn("Could not load charging stations: {} (EV routing may be limited)", loaded->stations.error().message());
  }
  const routing::GraphCounts counts = loaded->counts;
  ::routing::LoadGraphFileResponse response;
  response.set_success(true);
  response.set_message(fmt::format("Graph loaded: {} nodes, {} edges", counts.node_count, counts.edge_count));
  response.set_node_count(counts.node_count);
  response.set_edge_count(counts.edge_count);
  co_return response;
}

// Reads nothing from the request and is no coroutine itself: it passes on the one made by retired,
// which fails with a failed-precondition status and names the calls to use instead.
rpc::Unary<::routing::CalculateRouteResponse> RoutingServiceImpl::calculate_route(::routing::CalculateRouteRequest,
                                                                                  rpc::Metadata) {
  return retired<::routing::CalculateRouteResponse>(
      "CalculateRoute (node-id / PostgreSQL graph) is not available; use CalculateRouteByCoordinates or "
      "CalculateRouteV2");
}

// Shares its response type with find_nodes_by_coordinates, but never fills it: the caller gets the
// status alone.
rpc::Unary<::routing::FindNodesResponse> RoutingServiceImpl::find_nodes_by_node(::routing::FindNodesByNodeRequest,
                                                                                rpc::Metadata) {
  return retired<::routing::FindNodesResponse>(
      "FindNodesByNode is not available without a DB-loaded routable graph; use coordinate-based routing on the "
      "binary graph");
}

rpc::Unary<::routing::EnsureNodesLoadedResponse> RoutingServiceImpl::ensure_nodes_loaded(
    ::routing::EnsureNodesLoadedRequest, rpc::Metadata) {
  return retired<::routing::EnsureNodesLoadedResponse>(
      "EnsureNodesLoaded is not available without PostgreSQL; routing uses the loaded binary graph only");
}

rpc::Unary<::routing::FindNodesResponse> RoutingServiceImpl::find_nodes_by_address(::routing::FindNodesByAddressRequest,
                                                                                   rpc::Metadata) {
  return retired<::routing::FindNodesResponse>(
      "FindNodesByAddress is not available without OSM/PostGIS; use SearchLocations or another geocoding source");
}

// Loads nothing and leaves the current graph as it is; the message lists the ways to supply one.
rpc::Unary<::routing::LoadAreaResponse> RoutingServiceImpl::load_area(::routing::LoadAreaRequest, rpc::Metadata) {
  return retired<::routing::LoadAreaResponse>(
      "LoadArea (PostgreSQL graph) is not available on this vantrel; load a binary graph via LoadGraphFile, "
      "ROUTING_MANIFEST, or --graph-file");
}

}  // namespace vantrel::services
