// The GPS service end to end: the real server program reading a gpsd stand-in,
// and a real gRPC client on its stream; fixes from gpsd, the distance between
// them, the partitions preloaded around them on a partitioned region, and the
// simulated drive.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fake_gpsd.hpp"
#include "fixtures/partitioned_region.hpp"
#include "fixtures/scratch_dir.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "runtime/runtime.hpp"
#include "server_process.hpp"
#include "test_files.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using test::lines_of;

bool has_line(const std::string& out, const std::string& line) {
  const auto lines = lines_of(out);
  return std::ranges::find(lines, line) != lines.end();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class GpsServiceE2eTest : public ::testing::Test {
protected:
  // Starts the server and connects a client to it.
  void start(const Env& env) {
    const std::uint16_t port = test::free_port();
    const std::string address = fmt::format("127.0.0.1:{}", port);
    server_ = std::make_unique<test::ServerProcess>(scratch_.path(),
                                                    std::vector<std::string>{"--bind-address", address}, env);
    ASSERT_TRUE(server_->wait_for_stdout("Listening on ")) << server_->err();
    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  }

  std::unique_ptr<grpc::ClientReader<::navigation::GpsUpdate>> stream(grpc::ClientContext& context, double interval_s) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::navigation::StreamGpsRequest request;
    request.set_update_interval_seconds(interval_s);
    return ::navigation::GpsService::NewStub(channel_)->StreamGps(&context, request);
  }

  // Whether the partition cache holds each partition, by id.
  std::map<std::string, bool> cached_partitions() {
    grpc::ClientContext context;
    ::routing::GetRoutingFinePartitionOverlaysResponse response;
    EXPECT_TRUE(
        ::routing::RoutingService::NewStub(channel_)->GetRoutingFinePartitionOverlays(&context, {}, &response).ok());
    std::map<std::string, bool> cached;
    for (const auto& overlay : response.overlays()) cached[overlay.id()] = overlay.cached();
    return cached;
  }

  fixtures::ScratchDir scratch_;
  std::unique_ptr<test::ServerProcess> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(GpsServiceE2eTest, StreamsGpsdFixesAndPreloadsThePartitionsAroundThem) {
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  test::FakeGpsd gpsd(runtime.executor(), {{.lines = {}, .end = test::FakeGpsd::Session::End::Fed}});
  fs::create_directories(scratch_.path() / "region");
  const auto region =
      fixtures::write_partitioned_region(scratch_.path() / "region", fixtures::small_partitioned_region_options());
  start({{"GPSD_HOST", gpsd.host()},
         {"ROUTING_MANIFEST", region.manifest.string()},
         {"VANTREL_LOG", "vantrel=info"},
         {"NO_COLOR", "1"}});
  ASSERT_TRUE(gpsd.wait_for_connections(1, std::chrono::seconds(10)));
  EXPECT_EQ(gpsd.connections()[0].first_line, "?WATCH={\"enable\":true,\"json\":true}\n");
  const std::string started = server_->out();
  EXPECT_TRUE(has_line(started, fmt::format("GPS Service: streaming from shared GPS store (gpsd at {})", gpsd.host())))
      << started;
  EXPECT_NE(started.find(fmt::format(" INFO vantrel: GPS store background reader started host={}\n", gpsd.host())),
            std::string::npos)
      << started;
  EXPECT_EQ(cached_partitions()["p0-0"], false);

  grpc::ClientContext context;
  auto reader = stream(context, 0);
  const auto& south_west = region.partitions.front();
  const double lat = south_west.min_lat + (south_west.max_lat - south_west.min_lat) * 0.3;
  const double lon = south_west.min_lon + (south_west.max_lon - south_west.min_lon) * 0.3;
  gpsd.feed(
      "{\"class\":\"SKY\",\"hdop\":0.9,\"satellites\":[{\"used\":true},{\"used\":true},{\"used\":true},"
      "{\"used\":false}]}\n");
  gpsd.feed(fmt::format(
      "{{\"class\":\"TPV\",\"mode\":3,\"lat\":{},\"lon\":{},\"alt\":500,\"speed\":10,\"track\":90}}\n", lat, lon));

  ::navigation::GpsUpdate update;
  ASSERT_TRUE(reader->Read(&update)) << server_->err();
  EXPECT_EQ(update.position().latitude(), lat);
  EXPECT_EQ(update.position().longitude(), lon);
  EXPECT_NEAR(update.speed_kmh(), 36.0, 1e-4);
  EXPECT_EQ(update.heading_deg(), 90.0);
  EXPECT_EQ(update.altitude_m(), 500.0);
  EXPECT_EQ(update.satellites(), 3);
  EXPECT_EQ(update.accuracy_m(), 4.5);
  EXPECT_EQ(update.distance_km(), 0.0);
  EXPECT_NEAR(static_cast<double>(update.timestamp()), static_cast<double>(common::unix_time_s()), 5.0);

  // 0.01° further north, reversing: the distance grows by the step, the speed stays at 0.
  gpsd.feed(fmt::format("{{\"class\":\"TPV\",\"mode\":3,\"lat\":{},\"lon\":{},\"speed\":-1}}\n", lat + 0.01, lon));
  while (reader->Read(&update) && update.position().latitude() == lat) {
  }
  EXPECT_EQ(update.position().latitude(), lat + 0.01);
  EXPECT_NEAR(update.distance_km(), 1.1119, 0.001);
  EXPECT_EQ(update.speed_kmh(), 0.0);
  context.TryCancel();
  reader->Finish();

  // Preloaded once, for the first fix, while the car stayed in its partition.
  const auto cached = cached_partitions();
  EXPECT_TRUE(cached.at("p0-0"));
  EXPECT_FALSE(cached.at("p2-2")) << "far from the car";
  const std::string out = server_->out();
  EXPECT_EQ(count_of(out, "GPS anchor neighborhood mmap-preloaded: center='p0-0'"), 1u) << out;
  EXPECT_TRUE(has_line(out, "Starting GPS stream with interval: 100ms")) << out;
}

TEST_F(GpsServiceE2eTest, TheSimulatedDriveStreamsWithoutGpsd) {
  start({{"USE_GPSD", "false"}});
  EXPECT_TRUE(has_line(server_->out(), "GPS Service: Using mock GPS data")) << server_->out();

  grpc::ClientContext context;
  auto reader = stream(context, 0.1);
  std::vector<::navigation::GpsUpdate> updates(3);
  for (auto& update : updates) ASSERT_TRUE(reader->Read(&update)) << server_->err();
  context.TryCancel();
  reader->Finish();

  const auto& first = updates[0];
  EXPECT_EQ(first.position().latitude(), 47.3769);
  EXPECT_EQ(first.position().longitude(), 8.5417);
  EXPECT_EQ(first.heading_deg(), 45.0);
  EXPECT_GE(first.satellites(), 8);
  EXPECT_LE(first.satellites(), 11);
  for (const auto& update : updates) EXPECT_EQ(update.speed_kmh(), 0.0) << "standing for its first 3 s";
}

}  // namespace
}  // namespace vantrel
