// The display loops over real UDP: what the display receives, and that nothing
// but diagnostics goes out unless the settings turn the loops on. Rates are
// checked with wide bounds; the fixed-rate timers catch up after a late tick.

#include <gtest/gtest.h>

#include "fixtures/display_receiver.hpp"
#include "orchestrator_test_support.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
namespace lg = common::log;
using fixtures::DisplayFast;
using fixtures::DisplayProgress;
using fixtures::DisplayRoute;

// The destructor must stop the runtime here although the base destructor does so again: the
// members below are destroyed before the base destructor runs, and a loop still running then would
// use them.
class OrchestratorLoopsTest : public OrchestratorTest {
protected:
  // The loops stop before the settings and receivers they use go away.
  ~OrchestratorLoopsTest() override { runtime_.stop(); }

  // Separate receivers show which destination a packet went to. They are declared before the
  // settings because the settings' initialisers read their addresses.
  fixtures::DisplayReceiver fast_display_;
  fixtures::DisplayReceiver route_display_;
  ScopedEnv fast_dest_{"NIVRA_UDP_FAST_DEST", fast_display_.address()};
  ScopedEnv route_dest_{"NIVRA_UDP_ROUTE_DEST", route_display_.address()};
  lg::ScopedCapture capture_{"info"};
};

TEST_F(OrchestratorLoopsTest, WithoutTheEnabledSettingOnlyDiagnosticsGoOut) {
  ScopedEnv enabled("NIVRA_UDP_NAV_ENABLED", std::nullopt);
  orchestrator().spawn_loops();
  EXPECT_EQ(capture_.messages(lg::Level::Info),
            std::vector<std::string>{"NIVRA_UDP_NAV_ENABLED not set \u2014 navigation orchestrator UDP loops off"});
  // The sink reports one diagnostic and answers without delay. The diagnostic reaches the route
  // display even though no loop runs.
  sink_->script({{.outcome = route_response({{0, 0}, {0, 0.002}}, 1, 1), .diagnostics = {"planning"}}});
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(route_display_.wait_for([](const auto& r) { return !r.empty(); }, 5s));
  // At the default 4 route packets a second, a running loop would add at least two packets in this
  // time, so a single datagram shows that none runs.
  std::this_thread::sleep_for(600ms);
  const auto routed = route_display_.received();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<fixtures::DisplayDiag>(*routed[0].packet));
  EXPECT_TRUE(fast_display_.received().empty());
  // Without the tick loop the navigation stays on its first plan.
  EXPECT_EQ(state().state, kNavNavigating);
}

TEST_F(OrchestratorLoopsTest, WithoutBothDestinationsNothingStarts) {
  ScopedEnv enabled("NIVRA_UDP_NAV_ENABLED", "yes");
  // Hides the address set by the fixture. A blank value counts as missing, and the route
  // destination alone does not start the route loop either.
  ScopedEnv no_fast("NIVRA_UDP_FAST_DEST", " ");
  orchestrator().spawn_loops();
  EXPECT_EQ(capture_.messages(lg::Level::Warn),
            std::vector<std::string>{
                "NIVRA_UDP_NAV_ENABLED but NIVRA_UDP_FAST_DEST or NIVRA_UDP_ROUTE_DEST missing \u2014 UDP egress disabled"});
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(route_display_.received().empty());
}

TEST_F(OrchestratorLoopsTest, TheDisplayGetsFastAndRoutePacketsAtTheirRates) {
  ScopedEnv enabled("NIVRA_UDP_NAV_ENABLED", "1");
  ScopedEnv fast_hz("NIVRA_UDP_FAST_HZ", "10");
  ScopedEnv route_hz("NIVRA_UDP_ROUTE_HZ", std::nullopt);
  vehicle::Esp32Snapshot snapshot;
  snapshot.vehicle.power_kw = 42.5f;
  snapshot.vehicle.soc_percent = 77;
  snapshot.vehicle.fast_value_3 = 3.25f;
  // Stored before the loops start, so that the first fast packet already carries these values.
  // They are exact as floats, which allows the EXPECT_EQ checks below.
  esp32_->replace(snapshot);
  const auto started = std::chrono::steady_clock::now();
  orchestrator().spawn_loops();
  const auto info = capture_.events();
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back().message, "Nivra navigation UDP orchestrator loops started");
  EXPECT_EQ(field_of(info.back(), "fast_hz"), "10");
  EXPECT_EQ(field_of(info.back(), "route_hz"), "4");

  std::this_thread::sleep_for(2s);
  // For exactly 2 seconds the bounds below are 10 to 32 fast and 4 to 14 route packets. The
  // elapsed time is measured, so the bounds move up when the sleep runs long.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto fast = fast_display_.packets<DisplayFast>();
  const auto route = route_display_.packets<DisplayRoute>();
  // About 10 and 4 a second; the first tick of each fires at once.
  EXPECT_GE(fast.size(), static_cast<std::size_t>(10 * seconds * 0.5));
  EXPECT_LE(fast.size(), static_cast<std::size_t>(10 * seconds * 1.5 + 2));
  EXPECT_GE(route.size(), static_cast<std::size_t>(4 * seconds * 0.5));
  EXPECT_LE(route.size(), static_cast<std::size_t>(4 * seconds * 1.5 + 2));
  // Equality with i + 1 rules out gaps, repeats and reordering at once.
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].seq, i + 1);  // consecutive from 1
    EXPECT_EQ(fast[i].lat, 0.0);    // no fix yet
    EXPECT_EQ(fast[i].speed_kmh, 0.0f);
    EXPECT_EQ(fast[i].power_kw, 42.5f);
    EXPECT_EQ(fast[i].soc_percent, 77.0f);
    EXPECT_EQ(fast[i].value_3, 3.25f);
  }
  // With no navigation started, route packets still go out but show state 0, no points and no
  // arrival time.
  for (const auto& r : route) {
    EXPECT_EQ(r.state, 0u);
    EXPECT_TRUE(r.points.empty());
    EXPECT_EQ(r.eta_unix_ms, 0);
  }
  EXPECT_TRUE(route_display_.packets<DisplayProgress>().empty());
  // Fast packets carry the current wall clock.
  EXPECT_NEAR(static_cast<double>(fast.back().unix_ms), static_cast<double>(common::unix_time_ms()), 5000.0);
}

TEST_F(OrchestratorLoopsTest, WhilePlanningEachRoutePacketIsFollowedByAProgressPacket) {
  ScopedEnv enabled("NIVRA_UDP_NAV_ENABLED", "on");
  ScopedEnv route_hz("NIVRA_UDP_ROUTE_HZ", "10");
  // The 1.5 second delay keeps the state at planning for about 15 ticks at 10 a second, and the
  // failure then ends it. No diagnostics are scripted, since they go to the same display and could
  // land between a route packet and its progress packet.
  sink_->script({{.delay = 1500ms, .outcome = rpc::fail(rpc::Status::internal("no route")),
                  .progress = {{0, 4, "Routing leg 1"}}}});
  orchestrator().spawn_loops();
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(wait_state(kNavFailed));
  ASSERT_TRUE(route_display_.wait_for(
      [](const auto& r) {
        const auto& last = r.back();
        return last.packet && std::holds_alternative<DisplayRoute>(*last.packet) &&
               std::get<DisplayRoute>(*last.packet).state == kNavFailed;
      },
      5s));

  const auto received = route_display_.received();
  std::size_t progress_count = 0;
  // Checks the pairing from both sides: a progress packet needs a planning route packet just
  // before it, and a planning route packet needs a progress packet just after it. Planning is over
  // by now, so each planning packet should have a successor.
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_TRUE(received[i].packet);
    if (const auto* p = std::get_if<DisplayProgress>(&*received[i].packet)) {
      ++progress_count;
      // Sent right after the route packet of the same tick, which showed planning.
      ASSERT_GT(i, 0u);
      const auto* before = std::get_if<DisplayRoute>(&*received[i - 1].packet);
      ASSERT_NE(before, nullptr);
      EXPECT_EQ(before->state, kNavPlanning);
      EXPECT_GE(p->permille, 1);  // never 0, even when the calculation says 0
      EXPECT_EQ(p->nav_seq, 1u);
    } else if (const auto* r = std::get_if<DisplayRoute>(&*received[i].packet); r && r->state == kNavPlanning) {
      ASSERT_LT(i + 1, received.size());
      EXPECT_TRUE(std::holds_alternative<DisplayProgress>(*received[i + 1].packet));
    }
  }
  // Far below the nominal 15, to allow for late ticks.
  EXPECT_GE(progress_count, 5u);
  const auto progress = route_display_.packets<DisplayProgress>();
  // Only the newest progress is compared, as a tick may come before the sink has reported.
  EXPECT_EQ(progress.back().text, "Routing leg 1");
  EXPECT_EQ(progress.back().phase, 4u);
  const auto last = route_display_.packets<DisplayRoute>().back();
  EXPECT_EQ(last.failed, 1u);
}

}  // namespace
}  // namespace vantrel::test
