// The routing and search services end to end: the real server program on
// 127.0.0.1 and a real gRPC client. Graphs and manifests loaded at run time,
// routes and EV routes with stops on a partitioned region, nearest nodes,
// stations, overlays, search, and every status of these methods; route costs
// against a plain Dijkstra; many clients at once against the answers alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/demo_region.hpp"
#include "fixtures/reference_dijkstra.hpp"
#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing.grpc.pb.h"
#include "server_process.hpp"
#include "unary_call.hpp"
#include "vantrel/common/env.hpp"
#include "velmora_routing/ev_config.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using velmora_routing::MappedGraph;
using velmora_routing::RoutingProfile;

// Both texts are compared word for word. This one reaches the client bare from the nearest-node
// method, with FAILED_PRECONDITION, but behind "Failed to calculate route: " and with INTERNAL
// from the route method.
constexpr const char* kNoGraph = "No binary graph loaded. Call LoadGraphFile first.";
// Shared by the route and EV route tests for the names car-fast and car-short. An EV request with
// an unknown name gets a different, longer text and another status.
constexpr const char* kCarRefused = "Car profiles are disabled. Use ev-default or ev-efficient.";

// The server program with a client channel to it; started in `dir`.
class Server {
public:
  // Returns only once the channel is connected, so a test can send calls at once. Either failed
  // wait throws with the process's error text, and gtest reports the exception as a failure of the
  // running test.
  Server(const fs::path& dir, std::vector<std::string> args, const Env& env = {}) : port_(test::free_port()) {
    // The bind address goes in front of the caller's arguments. The vector is taken by value, so
    // the insertion changes only this copy.
    args.insert(args.begin(), {"--bind-address", fmt::format("127.0.0.1:{}", port_)});
    process_ = std::make_unique<test::ServerProcess>(dir, args, env);
    if (!process_->wait_for_stdout("Listening on ")) throw std::runtime_error("server did not start: " + process_->err());
    channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
    // The banner comes just before the bind.
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    routing_ = ::routing::RoutingService::NewStub(channel_);
    search_ = ::routing::SearchService::NewStub(channel_);
  }

  // Request and Response are deduced from the pointer to the generated stub method, so a wrapper
  // has to name nothing but the method. A status other than OK does not throw; it comes back as
  // code and message in the Answer for the test to compare.
  template <class Request, class Response, class Stub>
  test::Answer<Response> call(Stub& stub,
                              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                              const Request& request) {
    return test::call_unary(stub, method, request, std::chrono::seconds(120));
  }

  using R = ::routing::RoutingService::Stub;
  auto route(const ::routing::CalculateRouteByCoordinatesRequest& r) { return call(*routing_, &R::CalculateRouteByCoordinates, r); }
  auto ev_route(const ::routing::CalculateEvRouteRequest& r) { return call(*routing_, &R::CalculateEvRoute, r); }
  auto nearest(const ::routing::FindNodesByCoordinatesRequest& r) { return call(*routing_, &R::FindNodesByCoordinates, r); }
  auto stations(const ::routing::GetChargingStationsInBoxRequest& r) { return call(*routing_, &R::GetChargingStationsInBox, r); }
  auto overlays() {
    return call(*routing_, &R::GetRoutingFinePartitionOverlays, ::routing::GetRoutingFinePartitionOverlaysRequest());
  }
  // The path travels as a std::string with its length, so a NUL byte inside it reaches the server
  // instead of cutting the path short. A relative path is resolved by the server process, which
  // runs in the test's directory.
  auto load(const std::string& path) {
    ::routing::LoadGraphFileRequest request;
    request.set_graph_file_path(path);
    return call(*routing_, &R::LoadGraphFile, request);
  }
  auto search(const ::routing::SearchLocationsRequest& r) {
    return call(*search_, &::routing::SearchService::Stub::SearchLocations, r);
  }
  // For the methods that have no wrapper above, such as the retired ones; pass it to call()
  // together with the method pointer.
  R& routing() { return *routing_; }
  std::string out() const { return process_->out(); }

private:
  std::uint16_t port_;
  // Members are destroyed in reverse order of declaration, so the stubs and the channel are
  // released before the process object. Keep the process declared ahead of them.
  std::unique_ptr<test::ServerProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::routing::RoutingService::Stub> routing_;
  std::unique_ptr<::routing::SearchService::Stub> search_;
};

::routing::CalculateRouteByCoordinatesRequest route_request(std::vector<std::pair<double, double>> points,
                                                            std::string profile = "ev-default",
                                                            std::int32_t max_steps = 0) {
  ::routing::CalculateRouteByCoordinatesRequest request;
  // Points are given as latitude, longitude, while the geometry in a route answer has longitude
  // first.
  for (const auto& [lat, lon] : points) {
    auto* p = request.add_waypoints();
    p->set_latitude(lat);
    p->set_longitude(lon);
  }
  request.set_profile(std::move(profile));
  request.set_max_steps(max_steps);
  return request;
}

::routing::CalculateEvRouteRequest ev_request(std::vector<std::pair<double, double>> points,
                                              std::string profile = "ev-default") {
  ::routing::CalculateEvRouteRequest request;
  // The battery parameters are left unset here, so the server starts from the vehicle
  // configuration it holds. Tests that need a low battery set them through mutable_ev_params
  // afterwards.
  for (const auto& [lat, lon] : points) {
    auto* p = request.add_waypoints();
    p->set_latitude(lat);
    p->set_longitude(lon);
  }
  request.set_profile(std::move(profile));
  return request;
}

::routing::FindNodesByCoordinatesRequest nearest_request(double lat, double lon, double max_distance_m = 0) {
  ::routing::FindNodesByCoordinatesRequest request;
  request.set_latitude(lat);
  request.set_longitude(lon);
  // Zero stands for the service's default radius of 100 m, not for an exact match.
  request.set_max_distance_m(max_distance_m);
  return request;
}

::routing::GetChargingStationsInBoxRequest box_request(double min_lon, double min_lat, double max_lon, double max_lat,
                                                       std::int32_t max_results = 0) {
  ::routing::GetChargingStationsInBoxRequest request;
  // The box takes longitude before latitude, the reverse of the point lists above. A max_results
  // of 0 sets no limit that the three stations of the demo overlay would reach.
  request.set_min_longitude(min_lon);
  request.set_min_latitude(min_lat);
  request.set_max_longitude(max_lon);
  request.set_max_latitude(max_lat);
  request.set_max_results(max_results);
  return request;
}

// Across the demo region, from near its south-west corner to its north-east.
const std::vector<std::pair<double, double>> kAcross = {{47.01, 10.02}, {47.11, 10.17}};

// The demo region, with a charger overlay of three stations: one with an
// operator, one with only a network, one with neither.
class RoutingEndToEndTest : public ::testing::Test {
protected:
  // gtest builds a new fixture object for each test, so the region is written afresh each time.
  // That is why a test may delete partition or search files without harming the others.
  void SetUp() override {
    demo_ = fixtures::write_demo_region(dir());
    // Station 11 lies some 235 m from the first point of kAcross, which makes it the stop the EV
    // test expects. Station 13 has no power value, which the service reports as 0.
    const struct {
      std::int64_t id;
      const char* source;
      double lat, lon;
      std::optional<float> power_kw;
    } places[] = {{11, "demo", 47.012, 10.021, 150.0f}, {12, "demo", 47.065, 10.04, 50.0f},
                  {13, "osm", 47.104, 10.165, std::nullopt}};
    std::vector<fixtures::ChargerEntry> chargers;
    for (const auto& place : places) {
      // This reference is valid only until the next emplace_back, which may move the elements, so
      // it must not be kept beyond one turn of the loop.
      fixtures::ChargerEntry& entry = chargers.emplace_back();
      entry.id = place.id;
      entry.source = place.source;
      entry.lat = place.lat;
      entry.lon = place.lon;
      entry.power_kw = place.power_kw;
    }
    // Only the operator turns into a station's shown name. Station 12, with just a network, is
    // listed by source and id as "demo · 12", in the same way as station 13, which has neither.
    chargers[0].operator_name = "Lumivolt";
    chargers[1].network = "Net";
    fixtures::write_charger_overlay(dir() / "chargers" / "overlay.json", chargers);
    // Five nodes in a row with both directions between neighbours: 4 gaps times 2 gives the 8
    // edges that the load test expects.
    auto line = routing::test::line_graph(47.0, 8.0, 5, 1000);
    routing::test::save(dir() / "line.bin", line);
    // The same nodes in a grid reaching 90 km north, so that far radii can find them.
    line.grid_rows = 90;
    routing::test::save(dir() / "line-wide-grid.bin", line);
    // Both copies hold a valid manifest, so when loading them fails, the cause is how the server
    // reads the file name and not the content.
    fs::copy_file(demo_.region.manifest, dir() / "m.JSON");
    fs::copy_file(demo_.region.manifest, dir() / ".json");
  }

  const fs::path& dir() const { return scratch_.path(); }

  // Chargers and search are always configured, the routing manifest only on request. With false
  // the server therefore starts without a graph but can still search, and it has stations to show
  // once a graph is loaded.
  Env env(bool with_manifest) const {
    Env e{{"CHARGER_OVERLAY_MANIFEST", (dir() / "chargers" / "overlay.json").string()},
          {"CORE_SEARCH_MANIFEST", demo_.search.manifest.string()}};
    if (with_manifest) e["ROUTING_MANIFEST"] = demo_.region.manifest.string();
    return e;
  }

  // Declared before demo_, whose paths point into it. The servers are local to the test bodies, so
  // they are destroyed before this directory object is.
  fixtures::ScratchDir scratch_;
  fixtures::DemoRegion demo_;
};

// The methods differ in what they do without a graph: nearest-node lookup fails with
// FAILED_PRECONDITION, both route methods wrap the problem in INTERNAL, and overlays and stations
// answer with empty lists.
TEST_F(RoutingEndToEndTest, BeforeAnyGraphAndTheRetiredMethods) {
  Server server(dir(), {}, {});
  const auto nearest = server.nearest(nearest_request(47, 8));
  EXPECT_EQ(nearest.code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(nearest.message, kNoGraph);
  const auto route = server.route(route_request(kAcross));
  EXPECT_EQ(route.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(route.message, std::string("Failed to calculate route: ") + kNoGraph);
  const auto ev = server.ev_route(ev_request(kAcross));
  EXPECT_EQ(ev.code, grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(ev.message.starts_with("Failed to calculate EV route: ")) << ev.message;
  EXPECT_EQ(server.overlays().response.overlays_size(), 0);
  const auto stations = server.stations(box_request(-180, -90, 180, 90));
  ASSERT_TRUE(stations.ok());
  EXPECT_EQ(stations.response.stations_size(), 0);

  // Started without search artifacts.
  ::routing::SearchLocationsRequest search;
  search.set_query("Rathaus");
  const auto searched = server.search(search);
  EXPECT_EQ(searched.code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(searched.message, "Core search artifacts are not loaded");

  using R = Server::R;
  struct Retired {
    grpc::StatusCode code;
    std::string message;
  };
  // Each retired method has its own response type. Keeping just code and message gives them one
  // common type, so they fit in a single array and a single loop.
  const auto retired = [](auto answer) { return Retired{answer.code, answer.message}; };
  const Retired answers[] = {
      retired(server.call(server.routing(), &R::CalculateRoute, ::routing::CalculateRouteRequest())),
      retired(server.call(server.routing(), &R::FindNodesByNode, ::routing::FindNodesByNodeRequest())),
      retired(server.call(server.routing(), &R::EnsureNodesLoaded, ::routing::EnsureNodesLoadedRequest())),
      retired(server.call(server.routing(), &R::FindNodesByAddress, ::routing::FindNodesByAddressRequest())),
      retired(server.call(server.routing(), &R::LoadArea, ::routing::LoadAreaRequest())),
  };
  // Matched to answers by index, so a method added or moved in one array must be added or moved in
  // the other at the same place.
  const char* texts[] = {
      "CalculateRoute (node-id / PostgreSQL graph) is not available; use CalculateRouteByCoordinates or "
      "CalculateRouteV2",
      "FindNodesByNode is not available without a DB-loaded routable graph; use coordinate-based routing on the "
      "binary graph",
      "EnsureNodesLoaded is not available without PostgreSQL; routing uses the loaded binary graph only",
      "FindNodesByAddress is not available without OSM/PostGIS; use SearchLocations or another geocoding source",
      "LoadArea (PostgreSQL graph) is not available on this vantrel; load a binary graph via LoadGraphFile, "
      "ROUTING_MANIFEST, or --graph-file",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(answers[i].code, grpc::StatusCode::FAILED_PRECONDITION) << texts[i];
    EXPECT_EQ(answers[i].message, texts[i]);
  }
}

TEST_F(RoutingEndToEndTest, LoadingGraphsAndManifestsAtRunTime) {
  Server server(dir(), {}, env(false));
  struct Case {
    std::string path;
    grpc::StatusCode code;
    std::string message;
  } failures[] = {
      {"/nope.bin", grpc::StatusCode::INTERNAL, "Failed to load graph file: Failed to open graph file: /nope.bin"},
      {"nope.json", grpc::StatusCode::INTERNAL, "Failed to load graph file: Failed to load routing manifest: nope.json"},
      // Only a lower-case "json" after a dot that does not start the name marks a manifest.
      {"m.JSON", grpc::StatusCode::INTERNAL, "Failed to load graph file: Failed to open graph file: m.JSON"},
      {".json", grpc::StatusCode::INTERNAL, "Failed to load graph file: Failed to open graph file: .json"},
      {std::string("line.bin\0.json", 14), grpc::StatusCode::INVALID_ARGUMENT,
       "graph_file_path must not contain a NUL byte"},
  };
  // The NUL path is built with an explicit length of 14: 8 for "line.bin", 1 for the NUL and 5 for
  // ".json". Without the length the literal would end at the NUL and name line.bin, which loads.
  for (const auto& c : failures) {
    const auto answer = server.load(c.path);
    EXPECT_EQ(answer.code, c.code) << c.path;
    EXPECT_EQ(answer.message, c.message) << c.path;
  }
  // The failed loads must leave the server as it was, still without a graph. This check has to
  // come before the first load that succeeds.
  EXPECT_EQ(server.nearest(nearest_request(47, 8)).code, grpc::StatusCode::FAILED_PRECONDITION);

  const auto line = server.load("line.bin");
  ASSERT_TRUE(line.ok()) << line.message;
  EXPECT_TRUE(line.response.success());
  EXPECT_EQ(line.response.message(), "Graph loaded: 5 nodes, 8 edges");
  EXPECT_EQ(line.response.node_count(), 5u);
  EXPECT_EQ(line.response.edge_count(), 8u);
  EXPECT_EQ(server.overlays().response.overlays_size(), 0);  // no manifest
  EXPECT_EQ(server.stations(box_request(-180, -90, 180, 90)).response.stations_size(), 3);  // reloaded with the graph

  // A second load replaces the line graph while the server runs. For a manifest, the counts in the
  // answer are those of its coarse graph, not a sum over the partitions, so the coarse file is
  // opened here to get the expected numbers.
  const auto manifest = server.load(demo_.region.manifest.string());
  ASSERT_TRUE(manifest.ok()) << manifest.message;
  const auto coarse = MappedGraph::open(demo_.region.coarse).value();
  EXPECT_EQ(manifest.response.node_count(), coarse.node_count());
  EXPECT_EQ(manifest.response.edge_count(), coarse.edge_count());
  EXPECT_EQ(server.overlays().response.overlays_size(), 4);
}

TEST_F(RoutingEndToEndTest, NearestNodeRadius) {
  // Nodes 0.001° of longitude apart (about 76 m) at latitude 47; OSM ids 1000.. eastwards.
  Server server(dir(), {"--graph-file", "line-wide-grid.bin"}, {});
  // Node positions are stored as float. The expected longitude takes the same way through float
  // and back to double, because a plain 8.002 would differ in the last digits and fail the exact
  // comparison below.
  const double node_lon = static_cast<float>(8.0 + 0.002);
  struct Case {
    double lat_offset;  // north of node 2, degrees
    double max_distance_m;
    // Empty means an OK answer with no nodes; finding nothing within the radius is not an error
    // status.
    std::optional<std::int64_t> found;
  } cases[] = {
      {0.0, 0, 1002},
      {0.00117, 0, std::nullopt},  // 130 m away, the default radius is 100 m
      {0.00117, 200, 1002},
      {0.0, -5, 1002},
      {0.0000045, 0.2, 1002},    // 0.5 m away: 0.2 m becomes 1 m
      {0.000018, 0.2, std::nullopt},  // 2 m
      {0.36, 1'000'000, 1002},   // 40 km: within the 50 km cap
      {0.54, 1'000'000, std::nullopt},  // 60 km
      {0.00117, std::numeric_limits<double>::quiet_NaN(), std::nullopt},  // NaN searches 100 m
  };
  for (const auto& c : cases) {
    // The point moves only north from node 2, so that node stays the nearest and the distance
    // depends on latitude alone, at about 111,195 m per degree. An offset of 0.00117 gives 130 m.
    const auto answer = server.nearest(nearest_request(47.0 + c.lat_offset, node_lon, c.max_distance_m));
    ASSERT_TRUE(answer.ok()) << answer.message;
    if (!c.found) {
      EXPECT_EQ(answer.response.nodes_size(), 0) << c.lat_offset << " " << c.max_distance_m;
      continue;
    }
    ASSERT_EQ(answer.response.nodes_size(), 1) << c.lat_offset << " " << c.max_distance_m;
    const auto& node = answer.response.nodes(0);
    EXPECT_EQ(node.node_id(), *c.found);
    EXPECT_EQ(node.latitude(), static_cast<double>(47.0f));
    EXPECT_EQ(node.longitude(), node_lon);
    // The tolerance grows with the offset: about 0.13 m at 130 m, and 36 m at 40 km. The fixed
    // 0.01 m covers the cases where the offset is zero or tiny.
    EXPECT_NEAR(node.distance_m(), c.lat_offset * 111'195.0, 0.01 + c.lat_offset * 100);
  }
}

TEST_F(RoutingEndToEndTest, RoutesOnAPartitionedRegion) {
  Server server(dir(), {}, env(true));
  struct Case {
    std::string profile;
    std::string reported;  // empty: refused
  } cases[] = {
      {"ev-default", "ev-default"},
      {"", "ev-default"},
      {"  ev-efficient  ", "ev-efficient"},
      {"Car-fast", "Car-fast"},  // unknown here; routed as car-fast by the profile lookup
      {"car-fast", ""},
      {" car-short", ""},
  };
  // Keyed by the reported name, so the empty profile and "ev-default" share one entry. The
  // comparisons after the loop use operator[], which would insert 0 for a missing name; the
  // assertion on each answer ends the test before that can happen.
  std::map<std::string, double> costs;
  for (const auto& c : cases) {
    const auto answer = server.route(route_request(kAcross, c.profile));
    // Names are trimmed before the refusal but compared with their case: " car-short" is refused,
    // while "Car-fast" passes and is reported back unchanged.
    if (c.reported.empty()) {
      EXPECT_EQ(answer.code, grpc::StatusCode::INVALID_ARGUMENT) << c.profile;
      EXPECT_EQ(answer.message, kCarRefused) << c.profile;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.profile << ": " << answer.message;
    const auto& r = answer.response;
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.profile(), c.reported);
    // The text is rebuilt from the numbers in the same answer, so it is checked against the route
    // returned and not against fixed figures that would change with the region.
    EXPECT_EQ(r.message(), fmt::format("Route: {:.1f} km, {} nodes, {} explored", r.distance_m() / 1000.0,
                                       r.osm_node_ids_size(), r.explored()));
    // The two points are about 15.9 km apart in a straight line (11.1 km north, 11.4 km east), so
    // a route between them cannot be much shorter. The lower limit leaves room for the ends being
    // moved to nearby nodes.
    EXPECT_GT(r.distance_m(), 15'000.0);
    EXPECT_GT(r.cost(), 0.0);
    EXPECT_GT(r.explored(), 0);
    // The geometry is a flat list with two numbers per node, so the last point has its longitude
    // at size - 2 and its latitude at size - 1.
    ASSERT_EQ(r.geometry_size(), 2 * r.osm_node_ids_size());
    // Longitude first, near the requested ends.
    EXPECT_NEAR(r.geometry(0), 10.02, 0.01);
    EXPECT_NEAR(r.geometry(1), 47.01, 0.01);
    EXPECT_NEAR(r.geometry(r.geometry_size() - 2), 10.17, 0.01);
    EXPECT_NEAR(r.geometry(r.geometry_size() - 1), 47.11, 0.01);
    costs[r.profile()] = r.cost();
  }
  // Energy first is cheaper in energy; the car profile counts seconds.
  EXPECT_LE(costs["ev-efficient"], costs["ev-default"]);
  EXPECT_LT(costs["Car-fast"], costs["ev-default"] / 2);

  // A request wrong in itself gets INVALID_ARGUMENT and a bare text; a failure found while routing
  // gets INTERNAL and a prefix. A single waypoint with "car-fast" is told about the waypoints,
  // which shows that the count is checked before the profile.
  struct Refusal {
    ::routing::CalculateRouteByCoordinatesRequest request;
    grpc::StatusCode code;
    std::string message;
  } refusals[] = {
      {route_request({{47.01, 10.02}}), grpc::StatusCode::INVALID_ARGUMENT, "At least 2 waypoints required"},
      {route_request({{47.01, 10.02}}, "car-fast"), grpc::StatusCode::INVALID_ARGUMENT, "At least 2 waypoints required"},
      {route_request({}), grpc::StatusCode::INVALID_ARGUMENT, "At least 2 waypoints required"},
      {route_request(std::vector<std::pair<double, double>>(10'001, {47.01, 10.02})), grpc::StatusCode::INVALID_ARGUMENT,
       "Too many points: 10001 (at most 10000)"},
      {route_request({{10, 10}, {11, 11}}), grpc::StatusCode::INTERNAL,
       "Failed to calculate route: No routable node found within 5km of waypoint 0 (10, 10)"},
      {route_request(kAcross, "ev-default", 1), grpc::StatusCode::INTERNAL,
       "Failed to calculate route: Between waypoints 0 and 1: Route search hit the step budget (1). The trip may be "
       "too long for this limit\u2014try increasing MaxSteps or splitting into shorter legs."},
  };
  for (const auto& c : refusals) {
    const auto answer = server.route(c.request);
    EXPECT_EQ(answer.code, c.code) << c.message;
    EXPECT_EQ(answer.message, c.message);
  }
  // A budget of 0 or below is the default one.
  const auto negative = server.route(route_request(kAcross, "ev-default", -5));
  ASSERT_TRUE(negative.ok()) << negative.message;
  // Compared exactly, since the same trip under the same budget has to repeat the same search and
  // add up the same costs.
  EXPECT_EQ(negative.response.cost(), costs["ev-default"]);
}

TEST_F(RoutingEndToEndTest, EvRoutesWithStops) {
  Server server(dir(), {}, env(true));
  // Full battery: one leg, no stop.
  const auto full = server.ev_route(ev_request(kAcross));
  ASSERT_TRUE(full.ok()) << full.message;
  EXPECT_EQ(full.response.charge_stop_count(), 0);
  EXPECT_EQ(full.response.start_battery_kwh(), 75.0);
  ASSERT_EQ(full.response.legs_size(), 1);
  EXPECT_GT(full.response.legs(0).osm_node_ids_size(), 10);
  EXPECT_EQ(full.response.legs(0).geometry_size(), 2 * full.response.legs(0).osm_node_ids_size());

  // Nearly empty: the trip needs a stop, at the station by the start.
  auto low = ev_request(kAcross);
  // With 1.5 kWh at the start and a minimum of 0.5, only about 1 kWh can be spent before charging.
  // That is too little for a trip of more than 15 km, so a stop becomes necessary.
  low.mutable_ev_params()->set_initial_charge_kwh(1.5);
  low.mutable_ev_params()->set_min_charge_kwh(0.5);
  const auto stops = server.ev_route(low);
  ASSERT_TRUE(stops.ok()) << stops.message;
  const auto& r = stops.response;
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.profile(), "ev-default");
  EXPECT_EQ(r.start_battery_kwh(), 1.5);
  ASSERT_GE(r.charge_stop_count(), 1);
  EXPECT_EQ(r.message(), fmt::format("EV route: {:.1f} km, {} legs, {} charge stops", r.total_distance_m() / 1000.0,
                                     r.legs_size(), r.charge_stop_count()));
  // Each stop splits the trip once, so there is one leg more than there are stops. With a single
  // stop, leg 0 carries the stop and leg 1 ends at the destination without one.
  ASSERT_EQ(r.legs_size(), r.charge_stop_count() + 1);
  double distance = 0.0;
  for (int i = 0; i < r.legs_size(); ++i) {
    const auto& leg = r.legs(i);
    EXPECT_EQ(leg.leg_index(), i);
    EXPECT_GT(leg.osm_node_ids_size(), 1) << i;
    EXPECT_EQ(leg.geometry_size(), 2 * leg.osm_node_ids_size()) << i;
    EXPECT_EQ(leg.has_charge_stop(), i + 1 < r.legs_size()) << i;
    distance += leg.distance_m();
  }
  // Relative tolerance, because adding the legs here may round differently from the server's own
  // total.
  EXPECT_NEAR(distance, r.total_distance_m(), 1e-6 * distance);
  const auto& first_stop = r.legs(0).charge_stop();
  EXPECT_EQ(first_stop.station_id(), 11);
  EXPECT_EQ(first_stop.name(), "Lumivolt");
  // Station coordinates come back as the exact doubles written to the overlay, unlike graph nodes,
  // which pass through float.
  EXPECT_EQ(first_stop.latitude(), 47.012);
  EXPECT_EQ(first_stop.longitude(), 10.021);
  EXPECT_EQ(first_stop.charge_power_kw(), 150.0);
  // The level after charging minus the energy added has to be the level on arrival, which ties the
  // stop to the end of the leg before it.
  EXPECT_NEAR(first_stop.charge_to_kwh() - first_stop.charged_kwh(), r.legs(0).battery_end_kwh(), 1e-9);
  EXPECT_EQ(first_stop.departure_soc_percent(), 100.0);  // above R = 1.5

  // The points between the first and the last are ignored.
  auto via = low;
  auto* middle = via.mutable_waypoints()->Add();
  middle->set_latitude(47.2);
  middle->set_longitude(9.0);
  // Add() put the new point last, at index 2. Swapping it with index 1 gives start, middle, end;
  // without the swap the far point would become the destination.
  via.mutable_waypoints()->SwapElements(1, 2);
  const auto ignored = server.ev_route(via);
  ASSERT_TRUE(ignored.ok()) << ignored.message;
  // Comparing the serialized bytes covers every field of the answer at once, so a middle point
  // that had any effect on a leg, a level or a total would show.
  EXPECT_EQ(ignored.response.SerializeAsString(), r.SerializeAsString());

  struct Refusal {
    ::routing::CalculateEvRouteRequest request;
    grpc::StatusCode code;
    std::string message;
  } refusals[] = {
      {ev_request({{47.01, 10.02}}), grpc::StatusCode::INVALID_ARGUMENT, "At least 2 waypoints required (start and end)"},
      {ev_request(kAcross, "car-short"), grpc::StatusCode::INVALID_ARGUMENT, kCarRefused},
      {ev_request(std::vector<std::pair<double, double>>(10'001, {47.01, 10.02})), grpc::StatusCode::INVALID_ARGUMENT,
       "Too many points: 10001 (at most 10000)"},
      {ev_request(kAcross, "mystery"), grpc::StatusCode::INTERNAL,
       "Failed to calculate EV route: Car profiles are disabled for EV routing. Use ev-default or ev-efficient."},
  };
  // "car-short" is refused up front with INVALID_ARGUMENT. "mystery" passes that check and is
  // turned down only by the EV routing itself, hence INTERNAL with the prefix, although the text
  // speaks of car profiles too.
  for (const auto& c : refusals) {
    const auto answer = server.ev_route(c.request);
    EXPECT_EQ(answer.code, c.code) << c.message;
    EXPECT_EQ(answer.message, c.message);
  }
}

TEST_F(RoutingEndToEndTest, EvRouteRestoresTheActiveLabel) {
  Server server(dir(), {}, env(true));
  // Collects all active ids and not just the first, so the comparisons below also fail if no
  // overlay is active or if two are.
  const auto active = [&server] {
    std::vector<std::string> ids;
    const auto answer = server.overlays();
    for (const auto& o : answer.response.overlays()) {
      if (o.active()) ids.push_back(o.id());
    }
    return ids;
  };
  // A nearest-node lookup switches to the partition holding its point.
  ASSERT_EQ(server.nearest(nearest_request(47.11, 10.17)).response.nodes_size(), 1);
  EXPECT_EQ(active(), std::vector<std::string>{"p1-1"});
  // A cross-region route ends on another graph; the EV route switches back.
  ASSERT_TRUE(server.ev_route(ev_request(kAcross)).ok());
  EXPECT_EQ(active(), std::vector<std::string>{"p1-1"});
  ASSERT_EQ(server.nearest(nearest_request(47.01, 10.02)).response.nodes_size(), 1);
  EXPECT_EQ(active(), std::vector<std::string>{"p0-0"});

  const auto overlays = server.overlays().response;
  ASSERT_EQ(overlays.overlays_size(), 4);
  // Overlays are listed in the order of the region's partitions, so index 0 here can be compared
  // with partitions[0].
  const auto& first = overlays.overlays(0);
  EXPECT_EQ(first.id(), "p0-0");
  EXPECT_EQ(first.min_longitude(), demo_.region.partitions[0].min_lon);
  EXPECT_EQ(first.min_latitude(), demo_.region.partitions[0].min_lat);
  EXPECT_EQ(first.max_longitude(), demo_.region.partitions[0].max_lon);
  EXPECT_EQ(first.max_latitude(), demo_.region.partitions[0].max_lat);
  // The cross-region route merged the partitions around it through the cache.
  for (const auto& o : overlays.overlays()) EXPECT_TRUE(o.cached()) << o.id();
}

TEST_F(RoutingEndToEndTest, APartitionThatCannotBeOpenedFailsTheLookup) {
  Server server(dir(), {}, env(true));
  const fs::path partition = demo_.region.manifest.parent_path() / "p1-1.vlmr";
  // The file goes while the server is running but before the first lookup. Partitions are opened
  // on demand, so startup succeeds and it is this lookup that has to open the file and fails.
  fs::remove(partition);
  const auto answer = server.nearest(nearest_request(47.11, 10.17));
  EXPECT_EQ(answer.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.message, "Failed to open graph file: " + partition.string());  // no prefix of its own
}

TEST_F(RoutingEndToEndTest, AVehicleConfigurationStaysForLaterRoutes) {
  // The server runs in this directory, so the relative "cfg" in the request finds these files. The
  // vehicle named in navigation.yaml selects vehicles/small.yaml, whose 40 kWh differ from the
  // default 75 and so reveal which configuration is in use.
  scratch_.write("cfg/database.yaml", "{}");
  scratch_.write("cfg/navigation.yaml",
                 "vehicle: small\nroute:\n  start: {latitude: 47.0, longitude: 10.0}\n  end: {latitude: 47.1, longitude: 10.1}\n");
  scratch_.write("cfg/vehicles/small.yaml", "battery_capacity_kwh: 40\n");
  Server server(dir(), {}, env(true));
  // Without an initial charge the trip starts with a full battery, so the reported start level
  // shows the capacity of the vehicle configuration held by the server. The lambda returns a value
  // and so has to use EXPECT; the ASSERT macros need a void function.
  const auto start_level = [&server](const std::string& config_dir) {
    auto request = ev_request(kAcross);
    request.set_config_dir(config_dir);
    const auto answer = server.ev_route(request);
    EXPECT_TRUE(answer.ok()) << answer.message;
    return answer.response.start_battery_kwh();
  };
  // The order of these calls matters, because the configuration is state of the server: the same
  // empty config_dir gives 75 before "cfg" has been loaded and 40 after it.
  EXPECT_EQ(start_level(""), 75.0);
  EXPECT_EQ(start_level("missing-dir"), 75.0);  // a warning, and the held configuration stays
  EXPECT_EQ(start_level("cfg"), 40.0);
  EXPECT_EQ(start_level(""), 40.0);  // kept for later routes

  auto nul = ev_request(kAcross);
  // The explicit length of 5 keeps the NUL and the "x". As a plain literal it would end at the NUL
  // and name the valid directory "cfg".
  nul.set_config_dir(std::string("cfg\0x", 5));
  const auto refused = server.ev_route(nul);
  EXPECT_EQ(refused.code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.message, "config_dir must not contain a NUL byte");
}

TEST_F(RoutingEndToEndTest, StationsInABox) {
  Server server(dir(), {}, env(true));
  // Writes each station as id and name in the order received, so the comparisons check selection,
  // naming, order and limit together.
  const auto names = [&server](const ::routing::GetChargingStationsInBoxRequest& request) {
    const auto answer = server.stations(request);
    EXPECT_TRUE(answer.ok()) << answer.message;
    std::vector<std::string> out;
    for (const auto& s : answer.response.stations()) out.push_back(fmt::format("{}:{}", s.id(), s.name()));
    return out;
  };
  EXPECT_EQ(names(box_request(10.0, 47.0, 10.2, 47.2)),
            (std::vector<std::string>{"11:Lumivolt", "12:demo \u00b7 12", "13:osm \u00b7 13"}));
  EXPECT_EQ(names(box_request(10.0, 47.0, 10.2, 47.2, 2)),
            (std::vector<std::string>{"11:Lumivolt", "12:demo \u00b7 12"}));
  // The corners of this box are exactly the positions of stations 11 and 12, and both are
  // returned: the edges belong to the box.
  EXPECT_EQ(names(box_request(10.021, 47.012, 10.04, 47.065)),
            (std::vector<std::string>{"11:Lumivolt", "12:demo \u00b7 12"}));
  EXPECT_EQ(names(box_request(10.2, 47.2, 10.0, 47.0)), std::vector<std::string>{});  // reversed: nothing

  const auto answer = server.stations(box_request(10.0, 47.0, 10.03, 47.02));
  ASSERT_EQ(answer.response.stations_size(), 1);
  const auto& s = answer.response.stations(0);
  EXPECT_EQ(s.latitude(), 47.012);
  EXPECT_EQ(s.longitude(), 10.021);
  EXPECT_EQ(s.power_kw(), 150.0);
  // Station 13 was written without a power value; the answer has 0 in its place.
  EXPECT_EQ(server.stations(box_request(10.1, 47.1, 10.2, 47.2)).response.stations(0).power_kw(), 0.0);
}

TEST_F(RoutingEndToEndTest, SearchThroughTheServer) {
  // Started without a graph, since search depends only on its own manifest.
  Server server(dir(), {}, env(false));
  ::routing::SearchLocationsRequest request;
  request.set_query("Rathaus");
  const auto found = server.search(request);
  ASSERT_TRUE(found.ok()) << found.message;
  ASSERT_EQ(found.response.hits_size(), 1);
  EXPECT_EQ(found.response.hits(0).id(), 3u);
  EXPECT_EQ(found.response.hits(0).text(), "Rathaus");
  EXPECT_EQ(found.response.hits(0).kind_code(), 2);
  EXPECT_EQ(found.response.hits(0).extra_code(), -1);
  // Latitudes in the search artifacts are floats too, so the expected value is widened from 47.06f
  // for an exact comparison.
  EXPECT_EQ(found.response.hits(0).latitude(), static_cast<double>(47.06f));

  // Three characters as sent but only one after trimming, so the minimum length applies to the
  // trimmed query.
  request.set_query(" a ");
  const auto refused = server.search(request);
  EXPECT_EQ(refused.code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.message, "query must be at least 2 chars");

  // The files are removed while the server is running and before this word is first searched. The
  // bucket is therefore opened at query time, and a missing one fails that query with INTERNAL and
  // the path of the bucket file.
  fs::remove(demo_.search.bucket_file("zollhaus"));
  fs::remove(demo_.search.index_file("zollhaus"));
  request.set_query("Zollhaus");
  const auto broken = server.search(request);
  EXPECT_EQ(broken.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(broken.message, "Search failed: Failed to open lexical bucket " + demo_.search.bucket_file("zollhaus").string());
}

// Many clients at once: each answer is the answer to the same request made alone.
TEST_F(RoutingEndToEndTest, ConcurrentClientsGetTheAnswersTheyGetAlone) {
  Server server(dir(), {}, env(true));
  // The mix holds the long trip in both directions as well as short ones, so that requests running
  // side by side need different partitions.
  const std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> trips = {
      {{47.01, 10.02}, {47.11, 10.17}}, {{47.02, 10.03}, {47.05, 10.06}}, {{47.11, 10.17}, {47.01, 10.02}},
      {{47.09, 10.12}, {47.1, 10.16}},  {{47.03, 10.15}, {47.1, 10.03}},
  };
  // Each call turns its answer into one string, the serialized response or the error text, so
  // three kinds of request can be compared in the same way and a failure must repeat as well. The
  // points are captured by value because a and b end with each turn of the loop.
  std::vector<std::function<std::string()>> calls;
  for (const auto& [a, b] : trips) {
    calls.push_back([&server, a, b] {
      const auto r = server.route(route_request({a, b}));
      return r.ok() ? r.response.SerializeAsString() : r.message;
    });
    calls.push_back([&server, a, b] {
      auto request = ev_request({a, b});
      // The low battery makes the EV requests plan charging, not just a single leg, while the
      // other calls are running.
      request.mutable_ev_params()->set_initial_charge_kwh(1.5);
      request.mutable_ev_params()->set_min_charge_kwh(0.5);
      const auto r = server.ev_route(request);
      return r.ok() ? r.response.SerializeAsString() : r.message;
    });
    calls.push_back([&server, b] {
      const auto r = server.nearest(nearest_request(b.first, b.second));
      return r.ok() ? r.response.SerializeAsString() : r.message;
    });
  }
  // These reference answers are taken one after another, before any parallel call starts.
  std::vector<std::string> alone;
  for (const auto& call : calls) alone.push_back(call());

  constexpr int kRounds = 3;
  std::vector<std::future<std::string>> running;
  for (int round = 0; round < kRounds; ++round) {
    // With 5 trips and 3 calls each, three rounds start 45 tasks. The async policy forces a thread
    // for each; a deferred task would run only inside get(), one at a time. The futures are
    // destroyed before the server, and their destructors wait for tasks still running.
    for (const auto& call : calls) running.push_back(std::async(std::launch::async, call));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    // The rounds repeat the list in order, so the index modulo 15 finds the reference: task 31 is
    // compared with answer 1.
    EXPECT_EQ(running[i].get(), alone[i % calls.size()]) << "call " << i % calls.size();
  }
}

// ---- costs against a plain Dijkstra ----

// Routes between random routable nodes, asked for at their exact positions.
// With `exact` the answered cost equals the plain optimum, else it is never below it.
void expect_costs_against_dijkstra(const fs::path& graph_file, int pairs, bool exact, std::uint64_t seed) {
  SCOPED_TRACE(graph_file.filename().string());
  // The test maps the same file as the server, so that the reference search runs on identical
  // nodes and edges.
  const MappedGraph graph = MappedGraph::open(graph_file).value();
  fixtures::ScratchDir work;
  Server server(work.path(), {"--graph-file", graph_file.string()});
  std::vector<std::uint32_t> routable;
  std::map<std::int64_t, std::uint32_t> by_osm;
  for (std::uint32_t v = 0; v < graph.node_count(); ++v) {
    if (graph.is_routable_any_direction(v)) routable.push_back(v);
    // Routes are answered in OSM ids, while the reference search needs node indices. If an id
    // occurs twice, emplace keeps the first index.
    by_osm.emplace(graph.node_osm_id(v), v);
  }
  // Also protects the distribution below, whose upper bound size() - 1 would wrap around for an
  // empty list. A failed ASSERT leaves only this function, not the test that called it.
  ASSERT_GT(routable.size(), 1u);
  // The reference search weighs edges with profiles built from this default configuration, so the
  // comparison holds only while the server uses the same values for these names.
  const velmora_routing::EvConfig config;
  // "Car-fast" is not refused by the service and falls back to car-fast.
  const std::pair<std::string, RoutingProfile> profiles[] = {
      {"Car-fast", RoutingProfile::by_name_with_config("car-fast", config)},
      {"ev-default", RoutingProfile::by_name_with_config("ev-default", config)},
  };
  // A fixed seed makes a failing pair come up again on the next run with the same standard
  // library.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, routable.size() - 1);
  int compared = 0;
  for (int i = 0; i < pairs; ++i) {
    const std::uint32_t s = routable[pick(rng)];
    const std::uint32_t t = routable[pick(rng)];
    for (const auto& [name, profile] : profiles) {
      const auto answer = server.route(route_request(
          {{graph.node_lat(s), graph.node_lon(s)}, {graph.node_lat(t), graph.node_lon(t)}}, name));
      if (!answer.ok()) continue;  // unreachable between these two
      const auto& ids = answer.response.osm_node_ids();
      // Guards the access to the first and last id below. One id is enough, since both draws may
      // pick the same node.
      ASSERT_GE(ids.size(), 1);
      // Compared between the nodes the route actually starts and ends at.
      const auto reference =
          fixtures::reference_dijkstra(graph, profile, by_osm.at(ids[0]), by_osm.at(ids[ids.size() - 1]));
      ASSERT_TRUE(reference.has_value()) << name << " " << s << " -> " << t;
      // Equality is asked only of the car profile. ev-default is held to the lower bound even when
      // exact is set. The factor of 1e-9 allows for sums rounded in a different order.
      if (exact && profile.is_car()) {
        EXPECT_NEAR(answer.response.cost(), *reference, 1e-9 * *reference) << name << " " << s << " -> " << t;
      } else {
        EXPECT_GE(answer.response.cost(), *reference * (1 - 1e-9)) << name << " " << s << " -> " << t;
      }
      ++compared;
    }
  }
  // Each pair is tried with two profiles, so 150 pairs give at most 300 comparisons and more than
  // 150 are needed. Without this check the test would pass even if every route had failed and been
  // skipped.
  EXPECT_GT(compared, pairs);  // most pairs are connected
}

TEST(RoutingCostTest, GeneratedGraphMatchesAPlainDijkstra) {
  fixtures::RoadLatticeOptions options;
  options.rows = 30;
  options.cols = 30;
  options.motorway_every = 0;
  fixtures::GraphModel model = fixtures::make_road_lattice(options);
  model.pairs.clear();
  model.triples.clear();  // turn bans would make the plain optimum a bound only
  fixtures::ScratchDir dir;
  const fs::path file = routing::test::save(dir.path() / "lattice.vlmr", model);
  expect_costs_against_dijkstra(file, 150, true, 3);
}

TEST(RoutingCostTest, RealRoadNetworksNeverBeatAPlainDijkstra) {
  // The road networks are optional: without the variable or its "graphs" directory the test is
  // reported as skipped, not as failed.
  const auto root = common::env_string("VANTREL_SHARED_DATA");
  if (!root || !fs::is_directory(fs::path(*root) / "graphs")) GTEST_SKIP() << "no road networks in VANTREL_SHARED_DATA";
  const fs::path graphs = fs::path(*root) / "graphs";
  std::uint64_t seed = 1;
  for (const auto& entry : fs::directory_iterator(graphs)) {
    // Real networks may contain turn bans, which the plain search does not know, so its optimum is
    // only a lower bound and exact is false. Each file gets its own seed, but directory order is
    // unspecified, so a file's seed may differ between machines.
    if (entry.path().extension() == ".vlmr") expect_costs_against_dijkstra(entry.path(), 30, false, seed++);
  }
}

}  // namespace
}  // namespace vantrel
