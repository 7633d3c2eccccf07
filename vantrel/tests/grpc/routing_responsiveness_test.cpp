// Routes run on the compute pool, not on the threads that answer calls: with
// every compute thread held, a ping through the real server is still answered,
// and a route waits until a compute thread is free.

#include <chrono>
#include <future>
#include <latch>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "grpc/server.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "runtime/runtime.hpp"
#include "services/ping_service_impl.hpp"
#include "services/routing_service_impl.hpp"
#include "services/service_set.hpp"

namespace vantrel::rpc {
namespace {

using namespace std::chrono_literals;

// Blocks the compute pool by hand and watches which calls still get an answer. `SetUp` builds the
// graph, the services, the server and the channel in that order; the constant sizes both the pool
// and the number of jobs that block it. `hold_compute` and `release_compute` share one promise, so
// a test can use each of them once. `ping` and `route` are single blocking calls whose status the
// test judges.
constexpr std::size_t kComputeThreads = 2;

class RoutingResponsivenessTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { grpc_init(); }

  void SetUp() override {
    auto manager = std::make_shared<routing::GraphManager>();
    const auto file = routing::test::save(dir_.path() / "line.vlmr", routing::test::line_graph(52.0, 13.0, 20));
    ASSERT_TRUE(manager->load_mapped_graph(file));
    services::ServiceSet services;
    services.ping = std::make_shared<services::PingServiceImpl>();
    services.routing = std::make_shared<services::RoutingServiceImpl>(manager, runtime_.compute_pool(),
                                                                      runtime_.blocking_pool());
    auto started = Server::start({.listen_address = "127.0.0.1:0"}, runtime_, std::move(services));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", server_->port()), grpc::InsecureChannelCredentials());
  }

  // Held jobs have to be let go before the shutdown, or they would wait for the promise and keep
  // their threads for good. The flag prevents a second `set_value`, which would throw.
  void TearDown() override {
    if (!released_) release_compute();
    if (server_) server_->shutdown();
  }

  // Occupies every compute thread until `release_compute`.
  void hold_compute() {
    // The latch opens only when every job is running: with two threads it goes from 2 to 0.
    // Without it, a call made right afterwards could still find a free thread.
    std::latch held(kComputeThreads);
    // A promise hands out its future once, so the jobs share copies of one.
    std::shared_future<void> release = release_.get_future().share();
    for (std::size_t i = 0; i < kComputeThreads; ++i) {
      // The job blocks its thread in `wait` instead of suspending a coroutine. That is what takes
      // the thread from the pool; a suspended job would leave it free for a route.
      boost::asio::co_spawn(runtime_.executor(), runtime_.compute_pool().run([&held, release] {
        held.count_down();
        release.wait();
      }),
                            boost::asio::detached);
    }
    held.wait();
  }

  void release_compute() {
    release_.set_value();
    released_ = true;
  }

  grpc::Status ping(std::chrono::milliseconds deadline) {
    auto stub = ::navigation::PingService::NewStub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    ::navigation::PingRequest request;
    request.set_message("busy");
    ::navigation::PingResponse response;
    return stub->Ping(&context, request, &response);
  }

  grpc::Status route(std::chrono::milliseconds deadline) {
    auto stub = ::routing::RoutingService::NewStub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    ::routing::CalculateRouteByCoordinatesRequest request;
    auto* a = request.add_waypoints();
    a->set_latitude(52.0);
    a->set_longitude(13.0);
    auto* b = request.add_waypoints();
    b->set_latitude(52.0);
    // About one kilometre east of the first waypoint: 0.015 degrees of longitude at latitude 52.
    b->set_longitude(13.015);
    ::routing::CalculateRouteByCoordinatesResponse response;
    return stub->CalculateRouteByCoordinates(&context, request, &response);
  }

  fixtures::ScratchDir dir_;
  // Declared before the server, so it is destroyed after it.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .compute_threads = kComputeThreads}};
  std::promise<void> release_;
  bool released_ = false;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RoutingResponsivenessTest, PingIsAnsweredWhileEveryComputeThreadIsHeld) {
  // Shows that a route succeeds in this setup, so the deadline missed further down is due to the
  // held threads and not to the graph or the request.
  ASSERT_TRUE(route(60s).ok());
  hold_compute();
  // Not a timing: a ping that needed a compute thread would never be answered.
  const grpc::Status pinged = ping(60s);
  EXPECT_TRUE(pinged.ok()) << pinged.error_message();
  // A route cannot be searched until a compute thread is free.
  EXPECT_EQ(route(300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  release_compute();
  const grpc::Status routed = route(60s);
  EXPECT_TRUE(routed.ok()) << routed.error_message();
}

}  // namespace
}  // namespace vantrel::rpc
