// The routing-runtime service end to end: the real server program on 127.0.0.1
// and a real gRPC client, on the small partitioned region with a grid of
// charging stations. Route calculations V2 with a full and a low battery, via
// points, a session's stored plan, toll rules and objectives, with every
// highway code checked against the road it names; drive-time estimates; and
// every error text of both methods.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/partitioned_region.hpp"
#include "fixtures/scratch_dir.hpp"
#include "navigation/nav_persistence.hpp"
#include "routing.grpc.pb.h"
#include "server_process.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using velmora_routing::MappedGraph;

// Holds what a call left behind after its context is gone. The default OK is overwritten by call()
// with the status of the RPC, so code and message describe the transport result; a method may
// still report failure inside an OK response.
template <class Response>
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  Response response;

  bool ok() const { return code == grpc::StatusCode::OK; }
};

// A server process with a client joined to it. The constructor returns only once the server is
// listening and the channel is connected, so a test can call at once; otherwise it throws with the
// server's error output.
class Server {
public:
  Server(const fs::path& dir, std::vector<std::string> args, const Env& env) : port_(test::free_port()) {
    // The address goes ahead of the test's own arguments. args is a copy, so the caller's list
    // keeps its contents.
    args.insert(args.begin(), {"--bind-address", fmt::format("127.0.0.1:{}", port_)});
    process_ = std::make_unique<test::ServerProcess>(dir, args, env);
    // Waiting for the line on stdout first separates a server that failed to start from one that
    // started but can't be reached; each has its own message below.
    if (!process_->wait_for_stdout("Listening on ")) throw std::runtime_error("server did not start: " + process_->err());
    channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    stub_ = ::routing::RoutingRuntimeService::NewStub(channel_);
  }

  // Passing the stub method as a member pointer lets call() deduce both message types from it, so
  // each RPC needs one line here.
  Answer<::routing::CalculateRouteV2Response> route(const ::routing::CalculateRouteV2Request& request) {
    return call(&::routing::RoutingRuntimeService::Stub::CalculateRouteV2, request);
  }
  // The ids are sent in order of travel. An empty list is allowed and sends an empty request,
  // which the error cases rely on.
  Answer<::routing::EstimateRouteTimesV2Response> estimate(std::vector<std::int64_t> ids) {
    ::routing::EstimateRouteTimesV2Request request;
    request.mutable_route_node_ids()->Add(ids.begin(), ids.end());
    return call(&::routing::RoutingRuntimeService::Stub::EstimateRouteTimesV2, request);
  }

private:
  template <class Request, class Response>
  Answer<Response> call(grpc::Status (::routing::RoutingRuntimeService::Stub::*method)(grpc::ClientContext*,
                                                                                      const Request&, Response*),
                        const Request& request) {
    // gRPC allows a ClientContext to serve one call only, so each call makes its own.
    grpc::ClientContext context;
    // A server that hangs ends the call with a status after two minutes instead of blocking the
    // whole test run.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    Answer<Response> answer;
    // The parentheses are needed because a call binds tighter than .*; without them the member
    // pointer itself would be called.
    const grpc::Status status = ((*stub_).*method)(&context, request, &answer.response);
    answer.code = status.error_code();
    answer.message = status.error_message();
    return answer;
  }

  std::uint16_t port_;
  // Declared before the channel and the stub, so it is destroyed after them: the client is taken
  // down while the process object still exists.
  std::unique_ptr<test::ServerProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::routing::RoutingRuntimeService::Stub> stub_;
};

// Degrees, latitude first. Braced values such as {10.0, 10.0} fill it by position, so the order of
// the fields matters.
struct Point {
  double lat;
  double lon;
};

::routing::CalculateRouteV2Request v2_request(const std::vector<Point>& points) {
  ::routing::CalculateRouteV2Request request;
  // Waypoints keep the order of the vector, which is the order of travel. An empty vector gives a
  // request with no waypoints, as the session and error cases need.
  for (const Point& p : points) {
    auto* w = request.add_waypoints();
    w->set_latitude(p.lat);
    w->set_longitude(p.lon);
  }
  return request;
}

// Copies a repeated scalar field into a vector, so that it can be indexed with std::size_t and
// used after the response changes.
template <class T>
std::vector<T> list(const google::protobuf::RepeatedField<T>& field) {
  return {field.begin(), field.end()};
}

// The small partitioned region (a 90 × 90 lattice of junctions 400 m apart, a
// motorway across rows 22 and 67, tolled in the eastern half) with a charging
// station at every 16th junction row and column.
class RoutingRuntimeEndToEndTest : public ::testing::Test {
protected:
  // The stride from one row to the next in node indices: row 4, column 6 is node 4 × 90 + 6 = 366.
  // It has to match the number of columns the region is built with, or junction() names other
  // nodes.
  static constexpr std::uint32_t kCols = 90;

  // Builds the region, its open graph and the stations once for the whole suite. The order counts:
  // the graph is opened from the region's file, and junction() reads the open graph to place the
  // stations.
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir();
    fs::create_directories(dir_->path() / "region");
    fs::create_directories(dir_->path() / "chargers");
    region_ = new fixtures::PartitionedRegion(
        fixtures::write_partitioned_region(dir_->path() / "region", fixtures::small_partitioned_region_options()));
    whole_ = new MappedGraph(MappedGraph::open(region_->whole).value());
    stations_ = new std::map<std::int64_t, Point>();
    std::vector<fixtures::ChargerEntry> chargers;
    // Rows and columns 8, 24, 40, 56, 72 and 88 give 6 × 6 = 36 stations.
    for (std::uint32_t r = 8; r < 90; r += 16) {
      for (std::uint32_t c = 8; c < 90; c += 16) {
        fixtures::ChargerEntry& e = chargers.emplace_back();
        // Columns stay below 100, so the ids can't collide: row 24, column 40 gives 9000 + 2400 +
        // 40 = 11440. The tests use the id to find the station again in stations_.
        e.id = 9000 + r * 100 + c;
        e.source = "fixture";
        // The station takes the coordinates of the graph node itself, and the same Point is kept
        // in stations_. That is why the tests can compare a stop's position with exact equality.
        const Point p = junction(r, c);
        e.lat = p.lat;
        e.lon = p.lon;
        e.power_kw = 150.0f;
        e.operator_name = fmt::format("Station r{}c{}", r, c);
        (*stations_)[e.id] = p;
      }
    }
    fixtures::write_charger_overlay(dir_->path() / "chargers" / "overlay.json", chargers);
  }
  // Frees in the reverse order of creation, so the open graph goes before the region and the
  // directory that hold its file.
  static void TearDownTestSuite() {
    delete stations_;
    delete whole_;
    delete region_;
    delete dir_;
  }

  // The junction in row r, column c of the lattice.
  static Point junction(std::uint32_t r, std::uint32_t c) {
    const std::uint32_t v = r * kCols + c;
    return {whole_->node_lat(v), whole_->node_lon(v)};
  }
  // Requests and responses name nodes by OSM id, while the graph's own lookups take the index;
  // this turns a lattice position into the former.
  static std::int64_t junction_id(std::uint32_t r, std::uint32_t c) { return whole_->node_osm_id(r * kCols + c); }

  // Serves the region through its manifest, together with the stations. Tests that need the single
  // whole graph pass --graph-file and an empty environment instead.
  static Env env() {
    return {{"ROUTING_MANIFEST", region_->manifest.string()},
            {"CHARGER_OVERLAY_MANIFEST", (dir_->path() / "chargers" / "overlay.json").string()}};
  }

  // The edge the route takes from OSM node a to b, on the whole lattice.
  static std::optional<velmora_routing::GraphEdge> road(std::int64_t a, std::int64_t b) {
    // Built on the first call and kept for the rest of the process. This holds only as long as
    // whole_ stays the same graph, which it does for the length of the suite.
    static const std::unordered_map<std::int64_t, std::uint32_t> index = [] {
      std::unordered_map<std::int64_t, std::uint32_t> m;
      for (std::uint32_t v = 0; v < whole_->node_count(); ++v) m.emplace(whole_->node_osm_id(v), v);
      return m;
    }();
    const auto from = index.find(a);
    const auto to = index.find(b);
    // An id that isn't in the lattice gives the same answer as two nodes with no road between
    // them.
    if (from == index.end() || to == index.end()) return std::nullopt;
    const auto range = whole_->out_edge_range(from->second);
    // The range is half open, and it covers only edges leaving a. A one-way road from b to a is
    // therefore not found, and of several parallel edges the first is returned.
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      if (whole_->edge(e).target == to->second) return whole_->edge(e);
    }
    return std::nullopt;
  }

  // One code per geometry segment: 255 where a point repeats, else the class of
  // the road from point k to point k + 1 when the code names one. Returns the
  // number of segments with a known class.
  static std::size_t expect_codes_follow_the_geometry(const ::routing::CalculateRouteV2Response& r) {
    const auto ids = list(r.osm_node_ids());
    const auto codes = list(r.highway_codes());
    // Two coordinates for each point, so the geometry is twice as long as the list of ids.
    EXPECT_EQ(r.geometry_size(), 2 * r.osm_node_ids_size());
    // n points have n − 1 segments between them. The empty case is split off because size() − 1
    // would wrap round to a huge unsigned number.
    EXPECT_EQ(codes.size(), ids.empty() ? 0 : ids.size() - 1);
    std::size_t known = 0;
    // The expectations above don't end the function, so both lengths are checked here to keep a
    // wrong answer from being read past its end.
    for (std::size_t k = 0; k + 1 < ids.size() && k < codes.size(); ++k) {
      // Two equal ids in a row are a segment without a road, as where two legs are joined at a
      // station, so no class can belong to it.
      if (ids[k] == ids[k + 1]) {
        EXPECT_EQ(codes[k], 255u) << "repeated point at " << k;
        continue;
      }
      // 255 is also accepted between two different points: the class is simply not given there.
      // Such segments aren't counted, so a caller that wants real coverage has to check the
      // returned number.
      if (codes[k] == 255) continue;
      const auto edge = road(ids[k], ids[k + 1]);
      if (!edge) {
        ADD_FAILURE() << "code " << codes[k] << " at " << k << " where no road joins " << ids[k] << " and " << ids[k + 1];
        continue;
      }
      EXPECT_EQ(codes[k], edge->highway_code) << "segment " << k;
      ++known;
    }
    return known;
  }

  // Covers the message up to the energy figure, which the tests don't work out. A route of 41234 m
  // with 2 stops gives "EV route ready: 41.2km, stops=2, energy=".
  static std::string expected_message_start(const ::routing::CalculateRouteV2Response& r) {
    return fmt::format("EV route ready: {:.1f}km, stops={}, energy=", r.summary().distance_m() / 1000.0,
                       r.charge_stops_size());
  }

  // New for each test, because gtest builds a fresh fixture object each time. State, configuration
  // and graph copies written here can't reach another test, unlike files in the shared dir_.
  fixtures::ScratchDir scratch_;

  // Null until SetUpTestSuite has run. All tests share these objects, so a test that damages a
  // graph file works on its own copy.
  static inline fixtures::ScratchDir* dir_ = nullptr;
  static inline fixtures::PartitionedRegion* region_ = nullptr;
  static inline MappedGraph* whole_ = nullptr;
  static inline std::map<std::int64_t, Point>* stations_ = nullptr;
};

TEST_F(RoutingRuntimeEndToEndTest, RoutesWithAFullAndALowBattery) {
  Server server(scratch_.path(), {}, env());
  const std::vector<Point> across = {junction(4, 6), junction(60, 80)};

  // Full battery: one leg, no stop. The request's EV flag is not read.
  auto full = v2_request(across);
  full.set_ev_mode(false);
  const auto plain = server.route(full);
  ASSERT_TRUE(plain.ok()) << plain.message;
  full.set_ev_mode(true);
  const auto flagged = server.route(full);
  ASSERT_TRUE(flagged.ok()) << flagged.message;
  // Comparing the serialized messages covers every field at once, so a difference anywhere in the
  // route would show.
  EXPECT_EQ(flagged.response.SerializeAsString(), plain.response.SerializeAsString());
  const auto& r = plain.response;
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.profile(), "ev-default");
  EXPECT_TRUE(r.message().starts_with(expected_message_start(r))) << r.message();
  EXPECT_TRUE(r.message().ends_with(fmt::format("drive={:.0f}min, charge=0min", r.summary().duration_s() / 60)))
      << r.message();
  EXPECT_EQ(r.charge_stops_size(), 0);
  ASSERT_EQ(r.legs_size(), 1);
  EXPECT_EQ(r.legs(0).leg_index(), 0);
  EXPECT_EQ(r.legs(0).start_soc_percent(), 100.0);
  EXPECT_LT(r.legs(0).end_soc_percent(), 100.0);
  // With a single leg the two distances are the same figure, so no tolerance is needed.
  EXPECT_EQ(r.legs(0).distance_m(), r.summary().distance_m());
  // A loose lower bound: the ends are 56 rows and 74 columns apart, about 37 km in a straight line
  // at 400 m a junction.
  EXPECT_GT(r.summary().distance_m(), 20'000.0);
  EXPECT_GT(r.osm_node_ids_size(), 50);
  EXPECT_EQ(r.osm_node_ids(0), junction_id(4, 6));
  // The count is left unused here: any code that is given must be right, but no number of them is
  // demanded.
  expect_codes_follow_the_geometry(r);

  // Low battery: a stop at a loaded station.
  auto low = v2_request(across);
  // 20 kWh is well under the full 75 kWh, about 26.7 %, which is what makes the trip need a stop.
  low.set_initial_charge_kwh(20.0);
  const auto stopping = server.route(low);
  ASSERT_TRUE(stopping.ok()) << stopping.message;
  const auto& s = stopping.response;
  // This has to end the test on failure, since the checks below would otherwise loop over no stops
  // and pass.
  ASSERT_GE(s.charge_stops_size(), 1);
  EXPECT_TRUE(s.message().starts_with(expected_message_start(s))) << s.message();
  for (const auto& stop : s.charge_stops()) {
    ASSERT_TRUE(stations_->contains(stop.station_id())) << stop.station_id();
    const Point& at = stations_->at(stop.station_id());
    EXPECT_EQ(stop.latitude(), at.lat);
    EXPECT_EQ(stop.longitude(), at.lon);
    EXPECT_FALSE(stop.name().empty());
    EXPECT_EQ(stop.charge_power_kw(), 150.0);
    EXPECT_GT(stop.charged_kwh(), 0.0);
    EXPECT_LE(stop.arrival_soc_percent(), stop.departure_soc_percent());
  }
  EXPECT_EQ(s.legs(0).start_soc_percent(), 20.0 / 75.0 * 100.0);
  double distance = 0;
  int with_stop = 0;
  for (int k = 0; k < s.legs_size(); ++k) {
    const auto& leg = s.legs(k);
    EXPECT_EQ(leg.leg_index(), k);
    distance += leg.distance_m();
    if (leg.has_charge_stop()) {
      // Guards the index in the next line, which moves on by one with every leg that has a stop.
      ASSERT_LT(with_stop, s.charge_stops_size());
      EXPECT_EQ(leg.charge_stop().SerializeAsString(), s.charge_stops(with_stop++).SerializeAsString());
    }
  }
  // With the comparison in the loop this shows that the stops in the legs and the stops of the
  // route are the same list in the same order, none left out.
  EXPECT_EQ(with_stop, s.charge_stops_size());
  // The tolerance is relative, about 4 cm on 37 km, to leave room for rounding in the sum of the
  // legs.
  EXPECT_NEAR(distance, s.summary().distance_m(), 1e-6 * distance);
  // The detour to the station is read on the roads it takes; the rest follows the reference route.
  EXPECT_GT(expect_codes_follow_the_geometry(s), 10u);

  // Via a point: one request leg more, leg summaries counted on, the joining point kept once.
  auto via = v2_request({junction(4, 6), junction(40, 30), junction(60, 80)});
  // The starting charge given as a share this time, not in kWh as above; the first leg has to
  // report the same 50 %.
  via.set_initial_soc_percent(50);
  const auto routed = server.route(via);
  ASSERT_TRUE(routed.ok()) << routed.message;
  const auto& v = routed.response;
  EXPECT_EQ(v.legs(0).start_soc_percent(), 50.0);
  // The planner may split a request leg, so the index has to run on across the via point and not
  // start again at 0.
  for (int k = 0; k < v.legs_size(); ++k) EXPECT_EQ(v.legs(k).leg_index(), k);
  const auto via_ids = list(v.osm_node_ids());
  // The via point ends one request leg and starts the next; joining them without dropping one copy
  // would give 2.
  EXPECT_EQ(std::count(via_ids.begin(), via_ids.end(), junction_id(40, 30)), 1);
  expect_codes_follow_the_geometry(v);
}

TEST_F(RoutingRuntimeEndToEndTest, CodesStayInStepWhereThePlanChargesTwice) {
  // A 13 kWh vehicle starting at 80 %: two stops across the region (every leg above
  // the reserve), the planner's legs joined at a station, whose point then comes twice.
  scratch_.write("cfg/database.yaml", "{}");
  // "vehicle: small" selects vehicles/small.yaml, written below, whose capacity replaces the 75
  // kWh that the other tests start from. At 80 % the car sets out with 0.8 × 13 = 10.4 kWh.
  scratch_.write("cfg/navigation.yaml",
                 "vehicle: small\nroute:\n  start: {latitude: 47.0, longitude: 10.0}\n  end: {latitude: 47.1, "
                 "longitude: 10.1}\n");
  scratch_.write("cfg/vehicles/small.yaml", "battery_capacity_kwh: 13\n");
  Server server(scratch_.path(), {"--config-dir", "cfg"}, env());
  auto request = v2_request({junction(4, 6), junction(85, 85)});
  request.set_initial_soc_percent(80);
  const auto answer = server.route(request);
  ASSERT_TRUE(answer.ok()) << answer.message;
  const auto& r = answer.response;
  ASSERT_GE(r.charge_stops_size(), 2);
  EXPECT_NEAR(r.legs(0).start_soc_percent(), 80.0, 1e-9);  // of the configured 13 kWh
  const auto ids = list(r.osm_node_ids());
  std::size_t repeats = 0;
  // Counts neighbouring equal ids only; a route that passes the same junction again later isn't a
  // repeat.
  for (std::size_t k = 0; k + 1 < ids.size(); ++k) repeats += ids[k] == ids[k + 1] ? 1 : 0;
  // Makes sure that the route really has a doubled point. Without one, the check of the codes
  // would pass without touching the case this test is for.
  EXPECT_GE(repeats, 1u);
  // Codes after a repeated point still name the road from their point to the next.
  EXPECT_GT(expect_codes_follow_the_geometry(r), 50u);
}

TEST_F(RoutingRuntimeEndToEndTest, TollRulesAndObjectives) {
  Server server(scratch_.path(), {}, env());
  // From the west to the east end of the region: time first takes the motorway,
  // tolled in the east.
  const std::vector<Point> east = {junction(20, 5), junction(24, 85)};
  // Adds up the tolled roads between neighbouring points. Pairs that road() can't join, such as a
  // repeated point, add nothing.
  const auto tolled_metres = [](const ::routing::CalculateRouteV2Response& r) {
    double metres = 0;
    for (int k = 0; k + 1 < r.osm_node_ids_size(); ++k) {
      if (const auto e = road(r.osm_node_ids(k), r.osm_node_ids(k + 1)); e && e->toll) metres += e->length_m;
    }
    return metres;
  };
  auto fast = v2_request(east);
  // Objective 2 puts time first; the last part of this test switches to 1, energy first.
  fast.set_ev_route_objective(2);
  const auto tolled = server.route(fast);
  ASSERT_TRUE(tolled.ok()) << tolled.message;
  // Shows that the route uses tolled road when nothing forbids it; otherwise the check for 0 m
  // further down would prove nothing.
  EXPECT_GT(tolled_metres(tolled.response), 5'000.0);
  expect_codes_follow_the_geometry(tolled.response);

  auto avoiding = fast;
  // The second code is written in lower case with spaces round it, so that the rule has to work
  // for a country code that isn't in plain form.
  for (const auto& [code, avoid] : std::vector<std::pair<std::string, bool>>{{"DE", true}, {" at ", true}}) {
    auto* o = avoiding.add_toll_overrides();
    o->set_country_code(code);
    o->set_avoid_tolls(avoid);
  }
  const auto avoided = server.route(avoiding);
  ASSERT_TRUE(avoided.ok()) << avoided.message;
  EXPECT_EQ(tolled_metres(avoided.response), 0.0);
  // A later rule for the same country replaces the earlier one.
  auto allowed_again = avoiding;
  auto* o = allowed_again.add_toll_overrides();
  o->set_country_code("AT");
  o->set_avoid_tolls(false);
  const auto again = server.route(allowed_again);
  ASSERT_TRUE(again.ok()) << again.message;
  // DE is still avoided here, yet the answer is the tolled route again, so the tolls on this trip
  // depend on the AT rule alone. It also shows that "AT" and " at " count as the same country.
  EXPECT_EQ(again.response.SerializeAsString(), tolled.response.SerializeAsString());

  // Energy first leaves the fast motorway: less energy for a little more time on the roads taken.
  auto energy_first = fast;
  energy_first.set_ev_route_objective(1);
  const auto saving = server.route(energy_first);
  ASSERT_TRUE(saving.ok()) << saving.message;
  const auto energy_kwh = [](const std::string& message) {
    const auto at = message.find("energy=");
    // Skips the 7 characters of "energy="; std::stod then stops by itself at the first character
    // after the number.
    return std::stod(message.substr(at + 7));
  };
  EXPECT_LT(energy_kwh(saving.response.message()), energy_kwh(tolled.response.message()));
  EXPECT_EQ(tolled_metres(saving.response), 0.0);
  expect_codes_follow_the_geometry(saving.response);
}

TEST_F(RoutingRuntimeEndToEndTest, ThePlanStoredForASession) {
  // The plan as an earlier run of the service stored it.
  SessionRoutePlan plan;
  ::routing::RouteWaypoint start, end;
  start.set_latitude(junction(4, 6).lat);
  start.set_longitude(junction(4, 6).lon);
  end.set_latitude(junction(30, 40).lat);
  end.set_longitude(junction(30, 40).lon);
  plan.start = start;
  plan.end = end;
  plan.profile = "ev-default";
  plan.ev_mode = true;
  const SessionRoutePlans plans = {{"car-1", plan}};
  // Written before the server below is started, and no call has set a plan, so whatever the
  // session's route uses comes from this file.
  scratch_.write(fs::path("state") / kNavigationStateFile, navigation_state_json(plans, DestinationState{}));
  Server server(scratch_.path(), {}, env());

  ::routing::CalculateRouteV2Request by_session;
  // The request has a session but no waypoints, so start and end can only come from the stored
  // plan. The direct request afterwards gives the same two points itself and must get the
  // identical answer.
  by_session.set_session_id("car-1");
  const auto stored = server.route(by_session);
  ASSERT_TRUE(stored.ok()) << stored.message;
  const auto direct = server.route(v2_request({junction(4, 6), junction(30, 40)}));
  ASSERT_TRUE(direct.ok()) << direct.message;
  EXPECT_EQ(stored.response.SerializeAsString(), direct.response.SerializeAsString());

  by_session.set_session_id(" car-1");  // looked up exactly as sent
  const auto unknown = server.route(by_session);
  EXPECT_EQ(unknown.code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(unknown.message, "At least 2 waypoints are required (request or session plan)");
}

TEST_F(RoutingRuntimeEndToEndTest, EveryErrorText) {
  const std::string too_few = "At least 2 waypoints are required (request or session plan)";
  {
    // Lives in its own block, so this server is gone before the next one starts in the same
    // directory.
    Server server(scratch_.path(), {}, {});  // no graph at all
    const auto route = server.route(v2_request({junction(4, 6), junction(60, 80)}));
    EXPECT_EQ(route.code, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(route.message, "EV routing failed on leg 1: No binary graph loaded. Call LoadGraphFile first.");
    const auto estimate = server.estimate({1, 2});
    // The two methods report failure differently: the route call through its gRPC status, the
    // estimate through success and message in an OK response.
    ASSERT_TRUE(estimate.ok()) << estimate.message;
    EXPECT_FALSE(estimate.response.success());
    EXPECT_EQ(estimate.response.message(), "No binary graph loaded. Call LoadGraphFile first.");
  }

  Server server(scratch_.path(), {}, env());
  const Point a = junction(4, 6);
  const Point b = junction(60, 80);
  const Point nowhere{10.0, 10.0};
  auto blank_session = v2_request({});
  // A space and a no-break space: an id with nothing visible in it must end in the same text as no
  // id at all.
  blank_session.set_session_id(" \u00a0");
  auto one_point = v2_request({a});
  // A single point with a session for which this directory holds no plan, so nothing can supply
  // the second point.
  one_point.set_session_id("car-1");
  auto car = v2_request({a, b});
  car.set_profile("car-fast");
  auto preview = v2_request({a, b});
  // Unlike car-fast, this profile passes the check of the request and is refused only once the
  // first leg is planned. Hence INTERNAL and the leg prefix, instead of INVALID_ARGUMENT.
  preview.set_profile("coarse-preview");
  auto budget = v2_request({a, b});
  budget.set_max_steps(1);
  // Waypoint numbers in these texts count within a leg, not within the request: the third point of
  // {a, b, nowhere} is waypoint 1 of leg 2.
  struct Case {
    ::routing::CalculateRouteV2Request request;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {v2_request({}), grpc::StatusCode::INVALID_ARGUMENT, too_few},
      {blank_session, grpc::StatusCode::INVALID_ARGUMENT, too_few},
      {one_point, grpc::StatusCode::INVALID_ARGUMENT, too_few},
      {v2_request(std::vector<Point>(10'001, a)), grpc::StatusCode::INVALID_ARGUMENT,
       "Too many points: 10001 (at most 10000)"},
      {car, grpc::StatusCode::INVALID_ARGUMENT, "Car profiles are disabled. Use ev-default or ev-efficient."},
      {preview, grpc::StatusCode::INTERNAL,
       "EV routing failed on leg 1: Car profiles are disabled for EV routing. Use ev-default or ev-efficient."},
      {v2_request({nowhere, b}), grpc::StatusCode::INTERNAL,
       "EV routing failed on leg 1: No routable node found within 5km of waypoint 0 (10, 10)"},
      {v2_request({a, b, nowhere}), grpc::StatusCode::INTERNAL,
       "EV routing failed on leg 2: No routable node found within 5km of waypoint 1 (10, 10)"},
      {budget, grpc::StatusCode::INTERNAL,
       "EV routing failed on leg 1: Between waypoints 0 and 1: Route search hit the step budget (1). The trip may be "
       "too long for this limit\u2014try increasing MaxSteps or splitting into shorter legs."},
  };
  for (const auto& c : cases) {
    const auto answer = server.route(c.request);
    EXPECT_EQ(answer.code, c.code) << c.message;
    EXPECT_EQ(answer.message, c.message);
  }
}

TEST_F(RoutingRuntimeEndToEndTest, EstimatesAlongARoute) {
  Server server(scratch_.path(), {"--graph-file", region_->whole.string()}, {});
  const auto route = server.route(v2_request({junction(4, 6), junction(60, 80)}));
  ASSERT_TRUE(route.ok()) << route.message;
  const auto ids = list(route.response.osm_node_ids());
  const auto along = server.estimate(ids);
  ASSERT_TRUE(along.ok()) << along.message;
  const auto& e = along.response;
  EXPECT_TRUE(e.success()) << e.message();
  // The estimate adds up the route's own nodes again on the same graph, so it may differ from the
  // planned distance by rounding only.
  EXPECT_NEAR(e.distance_m(), route.response.summary().distance_m(), 1.0);
  EXPECT_GT(e.duration_s(), 0.0);
  EXPECT_EQ(e.message(), fmt::format("Drive stats along {} nodes: {:.1f} km, {:.0f} min", ids.size(),
                                     e.distance_m() / 1000.0, e.duration_s() / 60.0));

  // One junction eastwards on a secondary road (70 km/h), and its time by hand:
  // speed factor 0.70, 5 s penalty, the length factor of its length.
  const auto one = road(junction_id(6, 10), junction_id(6, 11)).value();
  // The calculation below is fixed to 70 km/h. Should the lattice give this road another limit,
  // the test stops here instead of reporting a puzzling duration.
  ASSERT_EQ(one.maxspeed_kmh, 70);
  const float l = one.length_m;
  const double length_factor = l >= 200 ? 1.0 : l >= 100 ? 0.9 : l >= 50 ? 0.8 : l >= 25 ? 0.7 : 0.6;
  // The division by 3.6 turns km/h into m/s. For 400 m the length factor is 1, so 400 / (49 / 3.6)
  // + 5 is about 34.4 s.
  const double seconds = static_cast<double>(l) / (70 * 0.70 * length_factor / 3.6) + 5;
  // The last id comes twice on purpose: the step from a node to itself adds neither distance nor
  // time nor a second penalty, but the message still counts 3 nodes.
  const auto step = server.estimate({junction_id(6, 10), junction_id(6, 11), junction_id(6, 11)});
  EXPECT_TRUE(step.response.success()) << step.response.message();
  EXPECT_NEAR(step.response.distance_m(), l, 1e-3);
  EXPECT_NEAR(step.response.duration_s(), seconds, 1e-9);
  EXPECT_EQ(step.response.message(),
            fmt::format("Drive stats along 3 nodes: {:.1f} km, {:.0f} min", l / 1000.0, seconds / 60.0));

  // Lists too short, an id the graph doesn't have, two junctions that aren't neighbours, and a
  // road taken against its direction.
  struct Case {
    std::vector<std::int64_t> ids;
    std::string message;
  } failures[] = {
      {{}, "At least 2 route_node_ids required"},
      {{junction_id(6, 10)}, "At least 2 route_node_ids required"},
      {{junction_id(6, 10), 999}, "OSM node 999 not found on active routable graph"},
      {{junction_id(6, 10), junction_id(6, 12)},
       fmt::format("No directed edge from OSM {} to {} on active graph", junction_id(6, 10), junction_id(6, 12))},
      // Row 1 is one-way eastwards.
      {{junction_id(1, 10), junction_id(1, 9)},
       fmt::format("No directed edge from OSM {} to {} on active graph", junction_id(1, 10), junction_id(1, 9))},
  };
  for (const auto& c : failures) {
    const auto answer = server.estimate(c.ids);
    // Each of these is an answer and not a failed call, so the status must be OK while success is
    // false and both figures stay at 0.
    ASSERT_TRUE(answer.ok()) << answer.message;
    EXPECT_FALSE(answer.response.success()) << c.message;
    EXPECT_EQ(answer.response.message(), c.message);
    EXPECT_EQ(answer.response.distance_m(), 0.0);
    EXPECT_EQ(answer.response.duration_s(), 0.0);
  }
}

TEST_F(RoutingRuntimeEndToEndTest, AGraphFileTruncatedUnderTheServiceEndsOneCallOnly) {
  const fs::path graph = scratch_.path() / "whole.vlmr";
  // A copy, because the region's own file is open in this process through whole_ and is shared by
  // the other tests.
  fs::copy_file(region_->whole, graph);
  Server server(scratch_.path(), {"--graph-file", graph.string()}, {});
  const std::vector<std::int64_t> ids = {junction_id(6, 10), junction_id(6, 11)};
  // A successful call first shows that the graph was loaded and readable, so the failure after the
  // cut comes from the cut.
  ASSERT_TRUE(server.estimate(ids).response.success());
  // Cut short in place, as a copy written over it would: the mapping outlives its data.
  fs::resize_file(graph, 0);
  const auto cut = server.estimate(ids);
  ASSERT_TRUE(cut.ok()) << cut.message;
  EXPECT_FALSE(cut.response.success());
  EXPECT_EQ(cut.response.message(),
            "Graph file changed while in use: it was truncated or rewritten during the search; replace graph files by "
            "renaming a new file over the old one");
  // The service goes on.
  EXPECT_EQ(server.estimate({ids[0]}).response.message(), "At least 2 route_node_ids required");
}

}  // namespace
}  // namespace vantrel
