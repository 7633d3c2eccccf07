// Road segments of a map box end to end: the real server program on 127.0.0.1
// and a real gRPC client. The energy, rate, grade and battery figures of a few
// roads worked out by hand from the built-in vehicle, the order by class and
// distance, the graph chosen for a box, the zoom limits on a lattice, and the
// failures that answer an empty list with a warning.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing.grpc.pb.h"
#include "routing/map_data.hpp"
#include "server_process.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using routing::test::EdgeSpec;
using routing::test::NodeSpec;

constexpr std::uint8_t kElevation = fixtures::kFlagElevation;
constexpr std::uint8_t kNoClass = 200;

// The server program with a routing client; the answer may be larger than
// gRPC's default 4 MiB.
class Server {
public:
  Server(const fs::path& dir, const Env& env) {
    const std::string address = fmt::format("127.0.0.1:{}", test::free_port());
    Env all = env;
    all.emplace("VANTREL_LOG", "info");
    all.emplace("NO_COLOR", "1");
    process_ = std::make_unique<test::ServerProcess>(dir, std::vector<std::string>{"--bind-address", address}, all);
    if (!process_->wait_for_stdout("Listening on ")) {
      throw std::runtime_error("server did not start: " + process_->err());
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 << 20);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    stub_ = ::routing::RoutingService::NewStub(channel);
  }

  // Every call must succeed: failures are answered with an empty list.
  std::vector<::routing::RoadSegment> segments(double min_lon, double min_lat, double max_lon, double max_lat,
                                               std::int32_t zoom = 16, double capacity_kwh = 60.0,
                                               double soc_percent = 80.0) {
    ::routing::GetRoadSegmentsRequest request;
    request.set_min_longitude(min_lon);
    request.set_min_latitude(min_lat);
    request.set_max_longitude(max_lon);
    request.set_max_latitude(max_lat);
    request.set_zoom_level(zoom);
    request.set_battery_capacity_kwh(capacity_kwh);
    request.set_reference_soc_percent(soc_percent);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    ::routing::GetRoadSegmentsResponse response;
    const grpc::Status status = stub_->GetRoadSegments(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {response.segments().begin(), response.segments().end()};
  }

  // The status of a nearest-node query.
  grpc::Status nearest(double lat, double lon) {
    ::routing::FindNodesByCoordinatesRequest request;
    request.set_latitude(lat);
    request.set_longitude(lon);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::routing::FindNodesResponse response;
    return stub_->FindNodesByCoordinates(&context, request, &response);
  }

  // Loads a graph input as the routing service's graph-load call does; its message
  // on failure.
  std::string load_graph(const fs::path& input) {
    ::routing::LoadGraphFileRequest request;
    request.set_graph_file_path(input.string());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::routing::LoadGraphFileResponse response;
    const grpc::Status status = stub_->LoadGraphFile(&context, request, &response);
    if (!status.ok()) return status.error_message();
    return response.success() ? "" : response.message();
  }

  std::string out() const { return process_->out(); }

private:
  std::unique_ptr<test::ServerProcess> process_;
  std::unique_ptr<::routing::RoutingService::Stub> stub_;
};

std::int64_t segment_id(std::uint64_t node, std::uint64_t edge) { return static_cast<std::int64_t>(node << 32 | edge); }

// Partition P (47.0–47.5, 8.0–8.5) around the box (8.19, 47.19)–(8.21, 47.21),
// whose centre is node a; partition Q has no file; the coarse graph is a line
// near (46, 7).
class RoadSegmentsE2e : public ::testing::Test {
protected:
  void SetUp() override {
    const std::vector<NodeSpec> nodes = {
        {47.2f, 8.2f, 10},       // 0 a: the centre
        {47.2f, 8.201f, 11},     // 1 b
        {47.209f, 8.209f, 12},   // 2 c: the box's far corner
        {47.2095f, 8.2095f, 13}, // 3 d: outside the box
        {47.2f, 8.1995f, 14},    // 4 e
        {47.2f, 8.199f, 15},     // 5 f
        {47.201f, 8.2f, 16},     // 6 g
        {47.201f, 8.20001f, 17}, // 7 h
        {47.2f, 8.2135f, 18},    // 8 y: near, but outside the box
    };
    const std::vector<EdgeSpec> edges = {
        // a ↔ b: residential, 1000 m, flat: one segment
        {.source = 0, .target = 1, .length_dm = 10000, .highway_code = 11},
        {.source = 1, .target = 0, .length_dm = 10000, .highway_code = 11},
        // c → d: motorway, 500 m at 100 km/h, climbing 100 m → 110 m
        {.source = 2, .target = 3, .length_dm = 5000, .highway_code = 0, .maxspeed_kmh = 100, .flags = kElevation,
         .elev_from_dm = 1000, .elev_to_dm = 1100},
        // e → f: service, 200 m, descending 50 m → 40 m
        {.source = 4, .target = 5, .length_dm = 2000, .highway_code = 12, .flags = kElevation, .elev_from_dm = 500,
         .elev_to_dm = 400},
        // g → h: no class, 0.5 m
        {.source = 6, .target = 7, .length_dm = 5, .highway_code = kNoClass},
        // y → a: starts outside the box
        {.source = 8, .target = 0, .length_dm = 10200, .highway_code = 11},
    };
    auto model = routing::test::model_with_grid(nodes, edges);
    model.main_component = std::vector<bool>(nodes.size(), true);
    routing::test::save(scratch_.path() / "p.bin", model);
    routing::test::save(scratch_.path() / "coarse.bin", routing::test::line_graph(46.0, 7.0, 4, 500));
    const routing_store::PartitionMeta parts[] = {routing::test::partition("P", "p.bin", 47.0, 8.0, 47.5, 8.5),
                                                  routing::test::partition("Q", "q.bin", 48.0, 9.0, 48.5, 9.5)};
    fixtures::write_routing_manifest(scratch_.path() / "m.json", "coarse.bin", parts);
  }

  fixtures::ScratchDir scratch_;
};

// The built-in vehicle: 2000 kg, 180 Wh/km, motor 0.9, regeneration 0.65,
// aero 0.6, 75 kWh; energy = length × 180 Wh/km + climb + length × 0.6 v² / 3600
// with v in m/s at the lower of the class speed and the limit.
constexpr double kResidentialWh = 180.0 + 1000.0 * 0.6 * (30 / 3.6) * (30 / 3.6) / 3600;  // 191.574
constexpr double kMotorwayWh =
    90.0 + 10.0 * 2000 * 9.81 / (0.9 * 3600) + 500.0 * 0.6 * (100 / 3.6) * (100 / 3.6) / 3600;  // 214.856
constexpr double kServiceWh =
    36.0 - 10.0 * 2000 * 9.81 * 0.65 / 3600 + 200.0 * 0.6 * (20 / 3.6) * (20 / 3.6) / 3600;  // 1.604
constexpr double kUnclassedWh = 0.09 + 0.5 * 0.6 * (40 / 3.6) * (40 / 3.6) / 3600;  // 0.1003
constexpr double kTolerance = 1e-3;  // the energy is worked out in 32-bit floats

TEST_F(RoadSegmentsE2e, HandCheckedFiguresInClassAndDistanceOrder) {
  Server server(scratch_.path(), {{"ROUTING_MANIFEST", (scratch_.path() / "m.json").string()}});
  const auto list = server.segments(8.19, 47.19, 8.21, 47.21);
  ASSERT_EQ(list.size(), 4u) << server.out();

  // The motorway at the far corner first, then by distance of the midpoint;
  // of the two directions a ↔ b the one from a, nearest the centre.
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& s : list) order.emplace_back(s.highway(), s.id());
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{{"motorway", segment_id(2, 2)},
                                                                       {"residential", segment_id(0, 0)},
                                                                       {"service", segment_id(4, 3)},
                                                                       {"road", segment_id(6, 4)}}));

  const auto& motorway = list[0];
  EXPECT_EQ(motorway.length_m(), 500.0);
  EXPECT_NEAR(motorway.energy_wh(), kMotorwayWh, kTolerance);
  EXPECT_NEAR(motorway.energy_wh(), 214.856, kTolerance);
  EXPECT_NEAR(motorway.wh_per_km(), kMotorwayWh * 2, 2 * kTolerance);
  EXPECT_EQ(motorway.elev_from_m(), 100.0);
  EXPECT_EQ(motorway.elev_to_m(), 110.0);
  EXPECT_NEAR(motorway.grade_percent(), 10.0 / std::sqrt(500.0 * 500.0 - 100.0) * 100, 1e-6);  // 2.0004
  EXPECT_NEAR(motorway.soc_delta_percent(), -kMotorwayWh / 600.0, kTolerance);                   // of 60 kWh
  EXPECT_NEAR(motorway.soc_after_percent(), 80.0 - kMotorwayWh / 600.0, kTolerance);
  EXPECT_EQ(motorway.reserved_3(), "");
  EXPECT_TRUE(motorway.from_artifact());
  // The end may lie outside the box.
  EXPECT_EQ(std::vector<double>(motorway.geometry().begin(), motorway.geometry().end()),
            (std::vector<double>{8.209f, 47.209f, 8.2095f, 47.2095f}));

  const auto& residential = list[1];
  EXPECT_NEAR(residential.energy_wh(), kResidentialWh, kTolerance);
  EXPECT_NEAR(residential.energy_wh(), 191.574, kTolerance);
  EXPECT_NEAR(residential.wh_per_km(), kResidentialWh, kTolerance);
  EXPECT_EQ(residential.elev_from_m(), -1.0);
  EXPECT_EQ(residential.elev_to_m(), -1.0);
  EXPECT_EQ(residential.grade_percent(), 0.0);
  EXPECT_NEAR(residential.soc_delta_percent(), -0.319290, 1e-5);
  EXPECT_EQ(std::vector<double>(residential.geometry().begin(), residential.geometry().end()),
            (std::vector<double>{8.2f, 47.2f, 8.201f, 47.2f}));

  // Downhill the regained energy almost pays for the 200 m.
  const auto& service = list[2];
  EXPECT_NEAR(service.energy_wh(), kServiceWh, kTolerance);
  EXPECT_NEAR(service.energy_wh(), 1.604, kTolerance);
  EXPECT_NEAR(service.wh_per_km(), kServiceWh * 5, 5 * kTolerance);
  EXPECT_NEAR(service.grade_percent(), -10.0 / std::sqrt(200.0 * 200.0 - 100.0) * 100, 1e-6);  // -5.0063

  // Too short for a rate.
  const auto& road = list[3];
  EXPECT_NEAR(road.energy_wh(), kUnclassedWh, kTolerance);
  EXPECT_EQ(road.length_m(), 0.5);
  EXPECT_EQ(road.wh_per_km(), 0.0);

  // No capacity in the request: the configured 75 kWh. A reference level above
  // 100 or at 0 gives no level after; 100 gives 100 less the change.
  EXPECT_NEAR(server.segments(8.19, 47.19, 8.21, 47.21, 16, 0.0)[1].soc_delta_percent(), -kResidentialWh / 750.0,
              kTolerance);
  for (const double soc : {0.0, 150.0}) {
    for (const auto& s : server.segments(8.19, 47.19, 8.21, 47.21, 16, 60.0, soc)) {
      EXPECT_EQ(s.soc_after_percent(), 0.0) << soc;
    }
  }
  EXPECT_NEAR(server.segments(8.19, 47.19, 8.21, 47.21, 16, 60.0, 100.0)[1].soc_after_percent(),
              100.0 - kResidentialWh / 600.0, kTolerance);

  EXPECT_NE(server.out().find(" INFO vantrel: GetRoadSegments request: (8.19, 47.19) to (8.21, 47.21), zoom=16"),
            std::string::npos)
      << server.out();
  EXPECT_NE(server.out().find(" INFO vantrel: GetRoadSegments: 4 segments from artifact graph"), std::string::npos);
}

TEST_F(RoadSegmentsE2e, GraphChoiceAndFailuresAnswerAnEmptyList) {
  Server server(scratch_.path(), {{"ROUTING_MANIFEST", (scratch_.path() / "m.json").string()}});
  // Fits no partition and its centre lies in none: the coarse line's three roads.
  const auto coarse = server.segments(6.99, 45.99, 7.01, 46.01);
  ASSERT_EQ(coarse.size(), 3u);
  for (const auto& s : coarse) EXPECT_EQ(s.geometry(1), static_cast<double>(46.0f));
  // Inside partition Q, whose file is missing.
  EXPECT_TRUE(server.segments(9.1, 48.1, 9.2, 48.2).empty());
  EXPECT_NE(server.out().find(" WARN vantrel: GetRoadSegments failed: "), std::string::npos) << server.out();
  // No node in the box.
  EXPECT_TRUE(server.segments(8.4, 47.4, 8.41, 47.41).empty());

  // A binary graph without a manifest, and no graph at all.
  Server plain(scratch_.path(), {{"ROUTING_GRAPH_FILE", (scratch_.path() / "p.bin").string()}});
  EXPECT_TRUE(plain.segments(8.19, 47.19, 8.21, 47.21).empty());
  EXPECT_NE(plain.out().find(" WARN vantrel: GetRoadSegments failed: No routing manifest loaded"), std::string::npos)
      << plain.out();
  Server none(scratch_.path(), {});
  EXPECT_TRUE(none.segments(8.19, 47.19, 8.21, 47.21).empty());
}

TEST_F(RoadSegmentsE2e, AGraphFileTruncatedUnderTheServiceEndsOneCallOnly) {
  Server server(scratch_.path(), {{"ROUTING_MANIFEST", (scratch_.path() / "m.json").string()}});
  // P is mapped twice now: in the partition cache, and as the active graph.
  ASSERT_EQ(server.segments(8.19, 47.19, 8.21, 47.21).size(), 4u);
  ASSERT_TRUE(server.nearest(47.2, 8.2).ok());
  // Cut short in place, as a copy written over it would: the mappings outlive its data.
  // The cache sees another file under the path and opens it anew, which fails; the
  // active graph is read where its data was.
  fs::resize_file(scratch_.path() / "p.bin", 0);
  EXPECT_TRUE(server.segments(8.19, 47.19, 8.21, 47.21).empty());
  EXPECT_NE(server.out().find(" WARN vantrel: GetRoadSegments failed: Failed to open partition graph "),
            std::string::npos)
      << server.out();
  const grpc::Status nearest = server.nearest(47.2, 8.2);
  EXPECT_EQ(nearest.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(nearest.error_message().starts_with("Graph file changed while in use")) << nearest.error_message();
  // The service goes on.
  EXPECT_EQ(server.segments(6.99, 45.99, 7.01, 46.01).size(), 3u);
}

// A map update renames a new partition file over the old one, then has the
// manifest loaded again: the roads are those of the new file.
TEST_F(RoadSegmentsE2e, APartitionRenamedOverTheOldOneIsReadAfterTheReload) {
  Server server(scratch_.path(), {{"ROUTING_MANIFEST", (scratch_.path() / "m.json").string()}});
  ASSERT_EQ(server.segments(8.19, 47.19, 8.21, 47.21).size(), 4u);

  const std::vector<NodeSpec> nodes = {{47.2f, 8.2f, 10}, {47.2f, 8.201f, 11}};
  const std::vector<EdgeSpec> edges = {{.source = 0, .target = 1, .length_dm = 10000, .highway_code = 11}};
  auto model = routing::test::model_with_grid(nodes, edges);
  model.main_component = std::vector<bool>(nodes.size(), true);
  routing::test::save(scratch_.path() / "p.bin.new", model);
  fs::rename(scratch_.path() / "p.bin.new", scratch_.path() / "p.bin");
  ASSERT_EQ(server.load_graph(scratch_.path() / "m.json"), "");

  const auto list = server.segments(8.19, 47.19, 8.21, 47.21);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id(), segment_id(0, 0));
  EXPECT_EQ(list[0].highway(), "residential");
}

TEST(RoadSegmentsZoomE2e, TheZoomLevelLimitsTheCountMajorRoadsFirst) {
  fixtures::ScratchDir scratch;
  fixtures::RoadLatticeOptions options;
  options.rows = 130;
  options.cols = 130;
  options.motorway_every = 60;
  options.link_every = 10;
  auto model = fixtures::make_road_lattice(options);
  float min_lat = std::numeric_limits<float>::max(), max_lat = -min_lat, min_lon = min_lat, max_lon = -min_lat;
  for (const auto& n : model.nodes) {
    min_lat = std::min(min_lat, n.lat);
    max_lat = std::max(max_lat, n.lat);
    min_lon = std::min(min_lon, n.lon);
    max_lon = std::max(max_lon, n.lon);
  }
  routing::test::save(scratch.path() / "coarse.bin", model);
  fixtures::write_routing_manifest(scratch.path() / "m.json", "coarse.bin", {});
  Server server(scratch.path(), {{"ROUTING_MANIFEST", (scratch.path() / "m.json").string()}});

  // Every shorter answer is the start of the longest one: the cut drops the minor
  // classes and the far roads first.
  const auto all = server.segments(min_lon, min_lat, max_lon, max_lat, 15);
  ASSERT_EQ(all.size(), 30'000u);
  const auto rank = [](const ::routing::RoadSegment& s) { return routing::highway_rank(s.highway()); };
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, rank));
  EXPECT_EQ(rank(all.front()), 0);
  const struct {
    std::int32_t zoom;
    std::size_t count;
  } cases[] = {{-3, 5'000}, {9, 5'000}, {10, 10'000}, {11, 10'000}, {12, 18'000}, {14, 18'000}, {15, 30'000},
               {22, 30'000}};
  for (const auto& c : cases) {
    const auto list = server.segments(min_lon, min_lat, max_lon, max_lat, c.zoom);
    ASSERT_EQ(list.size(), c.count) << c.zoom;
    for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i].id(), all[i].id()) << c.zoom << " at " << i;
  }
}

}  // namespace
}  // namespace vantrel
