// Following the car: the route geometry, the tick (progress, off-route re-plan,
// ETA refresh, periodic re-plan) and the route packet's values. Ticks run one at
// a time on a clock the test moves.

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "navigation/navigation_orchestrator.hpp"
#include "navigation/route_progress.hpp"
#include "orchestrator_test_support.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

TEST(RouteProgress, DistanceToASegment) {
  struct Case {
    double lat, lon;
    double lat1, lon1, lat2, lon2;
    double metres;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case c : {
           Case{0.001, 0.001, 0, 0, 0, 0.002, 111.19},  // beside the middle
           Case{0, 0.003, 0, 0, 0, 0.002, 111.19},      // past the end: to the end
           Case{0, -0.001, 0, 0, 0, 0.002, 111.19},     // before the start: to the start
           Case{0.0007, 0.001, 0, 0, 0, 0.002, 77.84},
           Case{0.001, 0.0, 0, 0, 0.000001, 0.000001, 111.19},  // shorter than 1 m: to its start
       }) {
    EXPECT_NEAR(distance_point_to_segment_m(c.lat, c.lon, c.lat1, c.lon1, c.lat2, c.lon2), c.metres, 0.01)
        << c.lat << "," << c.lon;
  }
  EXPECT_TRUE(std::isnan(distance_point_to_segment_m(nan, 0, 0, 0, 0, 0.002)));
}

TEST(RouteProgress, NearestSegmentAndOffRouteDistance) {
  // Points along the equator at longitude 0, 0.001, 0.002, 0.003 (lon, lat pairs).
  const std::vector<double> route = {0, 0, 0.001, 0, 0.002, 0, 0.003, 0};
  EXPECT_EQ(nearest_segment_index(route, 0.0001, 0.0025), 2u);
  EXPECT_EQ(nearest_segment_index(route, 0.0001, 0.0001), 0u);  // back near the start: found again
  EXPECT_EQ(nearest_segment_index(route, 0.0001, 0.001), 0u);   // on a shared point: the earlier segment
  EXPECT_EQ(nearest_segment_index(route, std::nan(""), 0.001), 0u);
  // From the progress index on only: the start of the route no longer counts.
  EXPECT_NEAR(off_route_m(route, 2, 0, 0), 222.39, 0.01);
  EXPECT_NEAR(off_route_m(route, 99, 0, 0), 222.39, 0.01);  // held to the last segment
  EXPECT_EQ(off_route_m(route, 0, std::nan(""), 0), 0.0);
  const std::vector<double> one_point = {8.0, 47.0};
  EXPECT_EQ(nearest_segment_index(one_point, 48, 9), 0u);
  EXPECT_EQ(off_route_m(one_point, 0, 48, 9), 0.0);
}

TEST(RoutePacketValues, PointsFromTheProgressIndexAndTheEta) {
  NavInner inner;
  inner.route_lonlat = shared_list<double>({8.0, 47.0, 8.1, 47.1, 8.2, 47.2});
  inner.progress_index = 1;
  inner.duration_s = 600;
  inner.charge_minutes = 10;
  inner.state = kNavFailed;
  inner.route_revision = 3;
  inner.nav_seq = 2;
  auto record = build_route_packet(inner, 1'000'000);
  EXPECT_EQ(record.latlon, (std::vector<double>{47.1, 8.1, 47.2, 8.2}));
  EXPECT_EQ(record.eta_unix_ms, 1'000'000 + 600'000 + 600'000);
  EXPECT_EQ(record.failed, 1u);
  EXPECT_EQ(record.state, kNavFailed);
  EXPECT_EQ(record.route_revision, 3u);
  EXPECT_EQ(record.nav_seq, 2u);
  EXPECT_EQ(record.progress_index, 1u);

  inner.duration_s = 0.9999;  // each term truncated on its own
  inner.charge_minutes = 0.00001;
  EXPECT_EQ(build_route_packet(inner, 5).eta_unix_ms, 5 + 999 + 0);
  inner.duration_s = 0;
  inner.charge_minutes = 0;
  EXPECT_EQ(build_route_packet(inner, 5).eta_unix_ms, 0);
  inner.duration_s = 1e300;  // held at the far end, never wrapped
  EXPECT_EQ(build_route_packet(inner, 5).eta_unix_ms, std::numeric_limits<std::int64_t>::max());

  inner.progress_index = 3;
  EXPECT_TRUE(build_route_packet(inner, 0).latlon.empty());
  inner.route_lonlat = shared_list<double>({8.0, 47.0});
  inner.progress_index = 0;
  EXPECT_EQ(build_route_packet(inner, 0).latlon.size(), 2u);
  inner.route_lonlat = shared_list(std::vector<double>(2 * 300, 1.0));
  EXPECT_EQ(build_route_packet(inner, 0).latlon.size(), 2u * 128);
}

// Navigating along the equator from longitude 0 to 0.002.
class OrchestratorTickTest : public OrchestratorTest {
protected:
  void navigate(std::vector<std::pair<double, double>> latlon = {{0, 0}, {0, 0.002}}) {
    sink_->script({{.outcome = route_response(latlon, 222, 20)}});
    auto request = start_request("s");
    request.set_time_refresh_interval_seconds(10);
    request.set_replan_interval_seconds(60);
    orchestrator().start_car_navigation(request);
    ASSERT_TRUE(wait_state(kNavNavigating));
    ASSERT_TRUE(eventually([&] { return runtime_state_.planning_hook->get() == nullptr; }));
  }
};

TEST_F(OrchestratorTickTest, TheCarMoreThan80MetresOffTheRouteStartsOneReplan) {
  navigate();
  sink_->script({{.delay = 300ms, .outcome = route_response({{0, 0}, {0, 0.002}}, 222, 20)}});
  set_fix(0.0007, 0.001);  // 77.84 m
  tick();
  EXPECT_EQ(state().state, kNavNavigating);
  EXPECT_EQ(sink_->requests().size(), 1u);

  set_fix(0.00073, 0.001);  // 81.17 m
  tick();
  auto s = state();
  EXPECT_EQ(s.state, kNavPlanning);
  EXPECT_EQ(s.progress_message, "Replanning route\u2026");
  EXPECT_EQ(s.progress_permille, 1);
  EXPECT_EQ(s.job_token, 2u);
  EXPECT_EQ(s.replan_job, 2u);
  EXPECT_EQ(s.nav_seq, 1u);
  EXPECT_EQ(s.route_lonlat->size(), 4u);  // the old route stays while planning
  tick();  // nothing while planning
  ASSERT_TRUE(eventually([&] { return sink_->requests().size() == 2; }));
  const auto replan = sink_->requests()[1];
  // The re-plan repeats the stored request, with its own token for the reports.
  EXPECT_EQ(replan.planning_progress_token(), 2u);
  EXPECT_EQ(replan.session_id(), "s");
  EXPECT_EQ(s.last_request->planning_progress_token(), 1u);

  const auto writes_before = runtime_state_.route_plans->writer.requests();
  ASSERT_TRUE(wait_state(kNavNavigating));
  s = state();
  EXPECT_EQ(s.route_revision, 2u);
  EXPECT_FALSE(s.replan_job);
  EXPECT_EQ(s.last_replan_at, clock_now());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runtime_state_.route_plans->writer.requests(), writes_before);  // re-plans store no plan
}

TEST_F(OrchestratorTickTest, ProgressFollowsAValidFixOnly) {
  navigate({{0, 0}, {0, 0.001}, {0, 0.002}, {0, 0.003}});
  set_fix(0.00001, 0.0025);
  tick();
  EXPECT_EQ(state().progress_index, 2u);
  set_fix(0.00001, 0.0001, /*valid=*/false);
  tick();
  EXPECT_EQ(state().progress_index, 2u);
  set_fix(0.00001, 0.0001);  // back near the start
  tick();
  EXPECT_EQ(state().progress_index, 0u);
  EXPECT_EQ(sink_->requests().size(), 1u);
}

TEST_F(OrchestratorTickTest, TheRefreshComesBeforeThePeriodicReplanAndWritesBackItsEstimate) {
  std::vector<std::vector<std::int64_t>> asked;
  estimate_ = [&](std::span<const std::int64_t> ids) -> common::Result<routing::DriveStats> {
    asked.emplace_back(ids.begin(), ids.end());
    return routing::DriveStats{.distance_m = 321, .time_s = 45};
  };
  navigate();
  tick();
  EXPECT_TRUE(asked.empty());
  advance(60s);  // both due: the refresh goes first and ends the tick
  tick();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<std::int64_t>{1000, 1001}));
  auto s = state();
  EXPECT_EQ(s.distance_m, 321);
  EXPECT_EQ(s.duration_s, 45);
  EXPECT_EQ(s.route_revision, 2u);
  EXPECT_EQ(s.state, kNavNavigating);

  sink_->script({{.delay = 300ms, .outcome = route_response({{0, 0}, {0, 0.002}}, 222, 20)}});
  tick();  // the periodic re-plan now
  s = state();
  EXPECT_EQ(s.state, kNavPlanning);
  EXPECT_EQ(s.replan_job, 2u);
  ASSERT_TRUE(wait_state(kNavNavigating));
}

TEST_F(OrchestratorTickTest, AFailedEstimateChangesNothingButStillEndsTheTick) {
  estimate_ = [](std::span<const std::int64_t>) -> common::Result<routing::DriveStats> {
    return common::fail("No binary graph loaded");
  };
  navigate();
  advance(60s);
  tick();
  auto s = state();
  EXPECT_EQ(s.route_revision, 1u);
  EXPECT_EQ(s.distance_m, 222);
  EXPECT_EQ(s.state, kNavNavigating);
  EXPECT_EQ(s.last_refresh_at, clock_now());
}

TEST_F(OrchestratorTickTest, AnEstimateOfARouteReplacedMeanwhileIsDropped) {
  // The estimate runs without the lock; a start lands in the meantime.
  estimate_ = [&](std::span<const std::int64_t>) -> common::Result<routing::DriveStats> {
    sink_->script({{.delay = 1s, .outcome = route_response({{1, 1}, {1, 2}}, 5, 5)}});
    orchestrator().start_car_navigation(start_request("s"));
    return routing::DriveStats{.distance_m = 999, .time_s = 999};
  };
  navigate();
  advance(10s);
  tick();
  const auto s = state();
  EXPECT_EQ(s.state, kNavPlanning);
  EXPECT_EQ(s.distance_m, 222);
  EXPECT_EQ(s.route_revision, 1u);
}

TEST_F(OrchestratorTickTest, TheRouteIsScannedWithoutTheLockAndACancelMeanwhileWins) {
  // While the tick scans the route, another thread takes the navigation lock at
  // once, and a cancel lands.
  bool lock_was_free = false;
  locate_ = [&](std::span<const double> route, double lat, double lon) {
    NavContext& context = *orchestrator().context();
    lock_was_free = std::async(std::launch::async, [&context] {
                      return std::unique_lock(context.mutex, std::try_to_lock).owns_lock();
                    }).get();
    if (lock_was_free) orchestrator().cancel_car_navigation(cancel_request("s"));
    return locate_on_route(route, lat, lon);
  };
  navigate({{0, 0}, {0, 0.001}, {0, 0.002}});
  set_fix(0.001, 0.0015);  // 111 m beside the second segment: a re-plan, had the route stayed
  tick();
  EXPECT_TRUE(lock_was_free);
  const auto s = state();
  EXPECT_EQ(s.state, kNavIdle);
  EXPECT_EQ(s.progress_index, 0u);
  EXPECT_FALSE(s.replan_job);
  EXPECT_EQ(sink_->requests().size(), 1u);
}

TEST_F(OrchestratorTickTest, NoFixNoRouteIdsNoTickWork) {
  navigate({{0, 0}});  // one point, one id: nothing to refresh
  advance(30s);
  tick();
  auto s = state();
  EXPECT_EQ(s.progress_index, 0u);
  EXPECT_EQ(s.route_revision, 1u);
  set_fix(5, 5);  // far away, but a one-point route is never left
  tick();
  EXPECT_EQ(state().state, kNavNavigating);
}

}  // namespace
}  // namespace vantrel::test
