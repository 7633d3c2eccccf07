// Car navigation end to end: the real server program on 127.0.0.1, a real gRPC
// client and the display's two UDP receivers. The server runs without a graph,
// so every plan fails; what matters here is the wiring: start and cancel over
// gRPC, the display packets of the loops, and the settings that turn them off.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures/display_receiver.hpp"
#include "fixtures/scratch_dir.hpp"
#include "routing.grpc.pb.h"
#include "server_process.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using fixtures::DisplayFast;
using fixtures::DisplayRoute;

class Server {
public:
  Server(const fs::path& dir, const Env& env) : port_(test::free_port()) {
    process_ = std::make_unique<test::ServerProcess>(
        dir, std::vector<std::string>{"--bind-address", fmt::format("127.0.0.1:{}", port_)}, env);
    if (!process_->wait_for_stdout("Listening on ")) throw std::runtime_error("server did not start: " + process_->err());
    auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    stub_ = ::routing::CarNavigationOrchestratorService::NewStub(channel);
  }

  ::routing::StartCarNavigationResponse start(int waypoints) {
    ::routing::StartCarNavigationResponse response;
    const grpc::Status status = start(waypoints, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // `label` names the first waypoint.
  grpc::Status start(int waypoints, ::routing::StartCarNavigationResponse& response, const std::string& label = {}) {
    ::routing::StartCarNavigationRequest request;
    request.set_session_id("car");
    for (int i = 0; i < waypoints; ++i) {
      auto* w = request.add_waypoints();
      w->set_latitude(47.0 + 0.01 * (i % 100));
      w->set_longitude(10.0);
    }
    if (waypoints > 0) request.mutable_waypoints(0)->set_label(label);
    grpc::ClientContext context;
    return stub_->StartCarNavigation(&context, request, &response);
  }

  ::routing::CancelCarNavigationResponse cancel(const std::string& session_id) {
    ::routing::CancelCarNavigationRequest request;
    request.set_session_id(session_id);
    grpc::ClientContext context;
    ::routing::CancelCarNavigationResponse response;
    EXPECT_TRUE(stub_->CancelCarNavigation(&context, request, &response).ok());
    return response;
  }

  test::ServerProcess& process() { return *process_; }

private:
  std::uint16_t port_;
  std::unique_ptr<test::ServerProcess> process_;
  std::unique_ptr<::routing::CarNavigationOrchestratorService::Stub> stub_;
};

bool newest_route_shows(const fixtures::DisplayReceiver& display, std::uint32_t state) {
  return display.wait_for(
      [&](const auto& received) {
        for (auto it = received.rbegin(); it != received.rend(); ++it) {
          if (it->packet && std::holds_alternative<DisplayRoute>(*it->packet)) {
            return std::get<DisplayRoute>(*it->packet).state == state;
          }
        }
        return false;
      },
      10s);
}

TEST(CarNavigationE2e, StartAndCancelWithTheDisplayLoopsOn) {
  fixtures::ScratchDir dir;
  fixtures::DisplayReceiver fast_display;
  fixtures::DisplayReceiver route_display;
  Server server(dir.path(), {{"NIVRA_UDP_NAV_ENABLED", "1"},
                             {"NIVRA_UDP_FAST_DEST", fast_display.address()},
                             {"NIVRA_UDP_ROUTE_DEST", route_display.address()},
                             {"NIVRA_UDP_ROUTE_HZ", "10"}});
  ASSERT_TRUE(newest_route_shows(route_display, 0));

  auto refused = server.start(1);
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.message(), "At least 2 waypoints required");
  EXPECT_EQ(refused.nav_seq(), 0u);
  // More points than any request may have: refused as malformed, and nothing starts.
  ::routing::StartCarNavigationResponse unused;
  const grpc::Status too_many = server.start(10'001, unused);
  EXPECT_EQ(too_many.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(too_many.error_message(), "Too many points: 10001 (at most 10000)");
  // The first plan is stored as the session's route plan: its texts are bounded as a stored plan's.
  const grpc::Status too_much_text = server.start(2, unused, std::string(16'382, 'x'));
  EXPECT_EQ(too_much_text.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(too_much_text.error_message(),
            "Route plan text too long: 16385 bytes of session id, profile and labels (at most 16384)");

  auto started = server.start(2);
  EXPECT_TRUE(started.success());
  EXPECT_EQ(started.message(), "Navigation job started");
  EXPECT_EQ(started.nav_seq(), 1u);
  // No graph: the plan fails and the display is told so.
  ASSERT_TRUE(newest_route_shows(route_display, 4));
  const auto failed = route_display.packets<DisplayRoute>().back();
  EXPECT_EQ(failed.failed, 1u);
  EXPECT_EQ(failed.nav_seq, 1u);

  EXPECT_EQ(server.cancel("other").message(), "Session id mismatch");
  auto cancelled = server.cancel(" car ");
  EXPECT_TRUE(cancelled.success());
  EXPECT_EQ(cancelled.message(), "Cancelled");
  ASSERT_TRUE(newest_route_shows(route_display, 0));

  const auto fast = fast_display.packets<DisplayFast>();
  ASSERT_FALSE(fast.empty());
  for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i].seq, i + 1);
}

TEST(CarNavigationE2e, WithoutTheEnabledSettingNoLoopRuns) {
  fixtures::ScratchDir dir;
  fixtures::DisplayReceiver fast_display;
  fixtures::DisplayReceiver route_display;
  Server server(dir.path(), {{"VANTREL_LOG", "info"},
                             {"NIVRA_UDP_FAST_DEST", fast_display.address()},
                             {"NIVRA_UDP_ROUTE_DEST", route_display.address()}});
  EXPECT_NE(server.process().out().find("NIVRA_UDP_NAV_ENABLED not set \u2014 navigation orchestrator UDP loops off"),
            std::string::npos);
  EXPECT_TRUE(server.start(2).success());
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(fast_display.received().empty());
  for (const auto& r : route_display.received()) {
    ASSERT_TRUE(r.packet);
    EXPECT_TRUE(std::holds_alternative<fixtures::DisplayDiag>(*r.packet));
  }
}

}  // namespace
}  // namespace vantrel
