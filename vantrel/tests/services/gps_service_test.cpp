// The GPS service's streams: from the GPS store (only valid fixes, one per
// interval, with the distance so far) and from the simulated drive (the start
// position at once), each preloading the partitions around what it sends; and
// the lines it prints.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "fixtures/artifact_writer.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/graph_manager.hpp"
#include "runtime/runtime.hpp"
#include "services/gps_service_impl.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::services {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using vehicle::GpsFix;

// Takes every item a producer sends, with the time it came; "closed" is the
// client going away.
class RecordingOutlet final : public rpc::StreamOutlet {
public:
  // The arrival time is kept beside each update so that tests can measure the spacing between two
  // sends.
  struct Item {
    ::navigation::GpsUpdate update;
    Clock::time_point at;
  };

  // Stamps the item with its arrival time under the lock and answers whether the client is still
  // there. An item sent after `close()` is still recorded, but the answer is then false. The cast
  // is to a reference, so a message of any other type throws `std::bad_cast` instead of being
  // recorded half read.
  boost::asio::awaitable<bool> send_message(google::protobuf::Message& item) override {
    std::lock_guard lock(mutex_);
    items_.push_back({dynamic_cast<::navigation::GpsUpdate&>(item), Clock::now()});
    co_return !closed_;
  }
  bool closed() const override { return closed_; }
  void close() { closed_ = true; }

  // Returns a copy, because the producer may append from a runtime thread while the test is still
  // indexing into the result.
  std::vector<Item> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Item> items_;  // guarded by `mutex_`
  // Atomic because the test thread sets it while the producer reads it through `closed()`, which
  // takes no lock.
  std::atomic<bool> closed_ = false;
};

class GpsServiceTest : public ::testing::Test {
protected:
  // The environment belongs to the whole process, so a value left behind would reach the service
  // of the next test. This also runs after a failed ASSERT.
  void TearDown() override {
    ::unsetenv("USE_GPSD");
    ::unsetenv("GPSD_HOST");
  }

  // A manifest with one partition, "here", around (lat, lon).
  void load_partition_around(double lat, double lon) {
    // The one graph file serves both as the manifest's own graph and as the partition's. The
    // partition's box reaches 0.1 degrees each way from the given point, so a fix at exactly that
    // point lies well inside it.
    routing::test::save(scratch_.path() / "g.bin", routing::test::line_graph(lat, lon, 5));
    const routing_store::PartitionMeta parts[] = {
        routing::test::partition("here", "g.bin", lat - 0.1, lon - 0.1, lat + 0.1, lon + 0.1)};
    fixtures::write_routing_manifest(scratch_.path() / "m.json", "g.bin", parts);
    ASSERT_TRUE(graph_->load_mapped_graph_from_manifest(scratch_.path() / "m.json"));
  }

  std::unique_ptr<GpsServiceImpl> service() {
    return std::make_unique<GpsServiceImpl>(graph_, store_, runtime_.blocking_pool());
  }

  // Starts a stream as the server would; the producer runs until the outlet closes.
  std::future<rpc::Status> stream(GpsServiceImpl& gps, double interval_s) {
    ::navigation::StreamGpsRequest request;
    request.set_update_interval_seconds(interval_s);
    // Waits for `stream_gps` itself to finish, which gives the stream's capacity and its producer.
    // Nothing is sent until that producer is spawned below.
    auto started =
        boost::asio::co_spawn(runtime_.executor(), gps.stream_gps(request, {}), boost::asio::use_future).get();
    EXPECT_TRUE(started);
    EXPECT_EQ(started->capacity, kGpsStreamCapacity);
    // Read before the producer is spawned, so the delay measured from here to the first item
    // includes all of the producer's start.
    started_at_ = Clock::now();
    // The future carries the producer's final status, which the tests read after closing the
    // outlet.
    return boost::asio::co_spawn(runtime_.executor(),
                                 started->producer(rpc::StreamSink<::navigation::GpsUpdate>(outlet_)),
                                 boost::asio::use_future);
  }

  // Declared first and therefore destroyed last, after the fixture has dropped its own references
  // to the graph, the store and the outlet.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  fixtures::ScratchDir scratch_;
  std::shared_ptr<routing::GraphManager> graph_ = std::make_shared<routing::GraphManager>();
  std::shared_ptr<vehicle::GpsStore> store_ = std::make_shared<vehicle::GpsStore>();
  std::shared_ptr<RecordingOutlet> outlet_ = std::make_shared<RecordingOutlet>();
  Clock::time_point started_at_;
};

TEST_F(GpsServiceTest, PrintsWhereThePositionsComeFrom) {
  struct Case {
    std::optional<std::string> use_gpsd;
    std::optional<std::string> host;
    std::string line;
  } cases[] = {
      {std::nullopt, std::nullopt, "GPS Service: streaming from shared GPS store (gpsd at 127.0.0.1:2947)\n"},
      {"False", "gps.local:2948", "GPS Service: streaming from shared GPS store (gpsd at gps.local:2948)\n"},
      {" false", std::nullopt, "GPS Service: streaming from shared GPS store (gpsd at 127.0.0.1:2947)\n"},
      {"false", std::nullopt, "GPS Service: Using mock GPS data\n"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared for each case, so nothing carries over from the case
    // before.
    if (c.use_gpsd)
      ::setenv("USE_GPSD", c.use_gpsd->c_str(), 1);
    else
      ::unsetenv("USE_GPSD");
    if (c.host)
      ::setenv("GPSD_HOST", c.host->c_str(), 1);
    else
      ::unsetenv("GPSD_HOST");
    ::testing::internal::CaptureStdout();
    // The constructor prints the line, so the environment must be ready and the capture running
    // before this call.
    auto gps = service();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  }
}

TEST_F(GpsServiceTest, TheIntervalIsClampedAndPrintedWithItsUnit) {
  auto gps = service();
  // Requests of 0 and -1 rise to the lower bound of 0.1 s and 60 falls to the upper bound of 10 s.
  // Below one second the text is in milliseconds, from there on in seconds without trailing zeros.
  const std::pair<double, std::string> cases[] = {
      {0.0, "100ms"}, {-1.0, "100ms"}, {0.5, "500ms"}, {2.5, "2.5s"}, {60.0, "10s"}};
  for (const auto& [requested, text] : cases) {
    ::navigation::StreamGpsRequest request;
    request.set_update_interval_seconds(requested);
    ::testing::internal::CaptureStdout();
    // The producer is not called here, so no stream runs and the captured text holds just the
    // starting line.
    auto started =
        boost::asio::co_spawn(runtime_.executor(), gps->stream_gps(request, {}), boost::asio::use_future).get();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting GPS stream with interval: " + text + "\n");
    EXPECT_TRUE(started);
  }
}

TEST_F(GpsServiceTest, TheStoreStreamSendsValidFixesEveryIntervalAndPreloadsAroundThem) {
  load_partition_around(47.0, 8.0);
  auto gps = service();
  auto done = stream(*gps, 0.1);

  // Nothing to send while the store is empty or holds no valid fix.
  std::this_thread::sleep_for(250ms);
  // The position lies inside the partition, so if the valid flag were ignored, both the empty
  // outlet and the unset anchor below would show it. Each sleep of 250 ms spans at least two
  // intervals of 100 ms.
  store_->replace({.lat = 47.0, .lon = 8.0, .timestamp_ms = 1, .valid = false});
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(outlet_->items().empty());
  EXPECT_EQ(graph_->gps_anchor_partition(), std::nullopt);

  // The 999 ms show that the timestamp is cut to whole seconds, not rounded up. 410.5 and 4.5 are
  // exact as floats, so they can be compared for equality after widening to double.
  store_->replace({.lat = 47.0,
                   .lon = 8.0,
                   .timestamp_ms = 1'700'000'000'999,
                   .alt_m = 410.5f,
                   .speed_kmh = -1.0f,
                   .track_deg = 90.0f,
                   .accuracy_m = 4.5f,
                   .satellites_used = 7,
                   .valid = true});
  // Three items are needed: the first two for the spacing, the third for the distance after the
  // same fix was sent again.
  ASSERT_TRUE(eventually([&] { return outlet_->items().size() >= 3; }));
  EXPECT_EQ(graph_->gps_anchor_partition(), "here") << "preloaded before the first send";
  const auto first = outlet_->items();
  const ::navigation::GpsUpdate& update = first[0].update;
  EXPECT_EQ(update.position().latitude(), 47.0);
  EXPECT_EQ(update.position().longitude(), 8.0);
  EXPECT_EQ(update.speed_kmh(), 0.0) << "never negative";
  EXPECT_EQ(update.heading_deg(), 90.0);
  EXPECT_EQ(update.altitude_m(), 410.5);
  EXPECT_EQ(update.timestamp(), 1'700'000'000);
  EXPECT_EQ(update.satellites(), 7);
  EXPECT_EQ(update.accuracy_m(), 4.5);
  EXPECT_EQ(first[2].update.distance_km(), 0.0) << "the same fix again adds nothing";
  // 10 ms below the interval, as the times are taken on arrival and may jitter.
  EXPECT_GE(first[1].at - first[0].at, 90ms);

  // 0.01 degrees of latitude is about 1.112 km, the distance expected below.
  store_->replace({.lat = 47.01, .lon = 8.0, .timestamp_ms = 1'700'000'001'000, .valid = true});
  ASSERT_TRUE(eventually([&] { return outlet_->items().back().update.position().latitude() == 47.01; }));
  EXPECT_NEAR(outlet_->items().back().update.distance_km(), 1.1119, 0.001);

  outlet_->close();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "ends at its next look at the client";
  EXPECT_TRUE(done.get().is_ok());
}

TEST_F(GpsServiceTest, TheSimulatedDriveStartsAtOnceAndPreloadsAroundItsPosition) {
  ::setenv("USE_GPSD", "false", 1);
  load_partition_around(47.3769, 8.5417);
  store_->replace({.lat = 10.0, .lon = 10.0, .valid = true});  // not used by the simulation
  // Built after USE_GPSD is set, because the service settles on its source when it is constructed.
  auto gps = service();
  auto done = stream(*gps, 0.5);

  ASSERT_TRUE(eventually([&] { return outlet_->items().size() >= 2; }));
  const auto items = outlet_->items();
  // The limit equals one interval, so a producer that waited before its first send would miss it.
  EXPECT_LT(items[0].at - started_at_, 500ms) << "the first position goes out before any wait";
  EXPECT_GE(items[1].at - items[0].at, 490ms);
  EXPECT_EQ(graph_->gps_anchor_partition(), "here");

  const ::navigation::GpsUpdate& first = items[0].update;
  EXPECT_TRUE(first.has_position());
  EXPECT_EQ(first.position().latitude(), 47.3769);
  EXPECT_EQ(first.position().longitude(), 8.5417);
  EXPECT_EQ(first.speed_kmh(), 0.0);
  EXPECT_EQ(first.heading_deg(), 45.0);
  // Altitude, satellites and accuracy are checked as ranges, not exact values: within 1 m of 400,
  // 8 to 11, and from 3 up to but not including 5.
  EXPECT_GE(first.altitude_m(), 399.0);
  EXPECT_LE(first.altitude_m(), 401.0);
  EXPECT_EQ(first.distance_km(), 0.0);
  EXPECT_GE(first.satellites(), 8);
  EXPECT_LE(first.satellites(), 11);
  EXPECT_GE(first.accuracy_m(), 3.0);
  EXPECT_LT(first.accuracy_m(), 5.0);
  // The clock is read again here, at least one interval after the item was sent, and both values
  // are whole seconds, hence the tolerance of 2.
  EXPECT_NEAR(static_cast<double>(first.timestamp()), static_cast<double>(common::unix_time_s()), 2.0);

  outlet_->close();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().is_ok());
}

}  // namespace
}  // namespace vantrel::services
