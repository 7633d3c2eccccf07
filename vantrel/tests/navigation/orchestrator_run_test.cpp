// A whole navigation on the small partitioned region, as the display sees it:
// the loops on, a route calculation on the real graph, the bridge simulator
// feeding the vehicle values through the UDP ingest, and a GPS track that
// follows the route, leaves it (a re-plan), comes back and arrives. Then a
// cancel. The display receivers decode every packet; the test checks their
// order, sequence numbers and rates (with wide bounds).

#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "fixtures/bridge_encoder.hpp"
#include "fixtures/bridge_udp_sender.hpp"
#include "fixtures/display_receiver.hpp"
#include "fixtures/partitioned_region.hpp"
#include "navigation/route_progress.hpp"
#include "orchestrator_test_support.hpp"
#include "routing/drive_stats.hpp"
#include "routing/route_pipeline.hpp"
#include "vehicle/esp32_udp_listener.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using fixtures::DisplayDiag;
using fixtures::DisplayFast;
using fixtures::DisplayProgress;
using fixtures::DisplayRoute;

// The route calculation on the loaded graph, reporting to the job's hook as the
// routing side does. It takes a little while, so that planning shows.
class RegionRouteSink final : public OrchestratorRouteSink {
public:
  RegionRouteSink(std::shared_ptr<routing::GraphManager> manager, std::shared_ptr<PlanningHookSlot> slot)
      : manager_(std::move(manager)), slot_(std::move(slot)) {}

  rpc::Unary<Response> run_calculate_route_v2(Request request) override {
    auto hook = slot_->get();
    if (hook && hook->job_token() != request.planning_progress_token()) hook = nullptr;
    if (hook) {
      hook->emit_progress(100, 1, "Routing");
      hook->emit_diag(2, "route calculation started");
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 400ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::vector<routing::LatLon> points;
    for (const auto& w : request.waypoints()) points.push_back({w.latitude(), w.longitude()});
    auto route = routing::calculate_route_fast_outcome(*manager_, points, "car-fast",
                                                       static_cast<std::size_t>(request.max_steps()), std::nullopt,
                                                       std::nullopt);
    if (!route) co_return rpc::fail(rpc::Status::internal("Failed to calculate route: " + route.error().message()));
    auto stats = routing::estimate_drive_stats_along_osm_route(*manager_, route->osm_node_ids);
    Response response;
    response.set_success(true);
    for (const auto& p : route->geometry) {
      response.add_geometry(p.lon);
      response.add_geometry(p.lat);
    }
    for (auto id : route->osm_node_ids) response.add_osm_node_ids(id);
    response.mutable_summary()->set_distance_m(route->distance_m);
    response.mutable_summary()->set_duration_s(stats ? stats->time_s : 0.0);
    co_return response;
  }

private:
  std::shared_ptr<routing::GraphManager> manager_;
  std::shared_ptr<PlanningHookSlot> slot_;
};

class OrchestratorRunTest : public OrchestratorTest {
protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir();
    region_ = new fixtures::PartitionedRegion(
        fixtures::write_partitioned_region(dir_->path(), fixtures::small_partitioned_region_options()));
  }
  static void TearDownTestSuite() {
    delete region_;
    delete dir_;
  }

  // The loops and the ingest stop before the settings, receivers and bridge go away.
  ~OrchestratorRunTest() override { runtime_.stop(); }

  void SetUp() override {
    ASSERT_TRUE(runtime_state_.graph_manager->load_graph_input(region_->manifest));
    route_sink_ = std::make_shared<RegionRouteSink>(runtime_state_.graph_manager, runtime_state_.planning_hook);
    start_bridge_ingest();
  }

  // The UDP ingest on four loopback ports, fed by the bridge simulator.
  void start_bridge_ingest() {
    std::promise<std::vector<boost::asio::ip::udp::endpoint>> bound;
    auto listening = bound.get_future();
    vehicle::Esp32UdpListenerOptions options{
        .addresses = {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"},
        .bridge_addr = std::nullopt,
        .warning_interval = 10s,
        .now_ms = common::unix_time_ms,
        .on_listening = [&bound](const auto& local) { bound.set_value(local); }};
    boost::asio::co_spawn(
        runtime_.executor(),
        [](auto store, auto options, auto& pool) -> boost::asio::awaitable<void> {
          co_await vehicle::run_esp32_udp_listener(store, std::move(options), pool);
        }(esp32_, std::move(options), runtime_.blocking_pool()),
        boost::asio::detached);
    ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
    bridge_ports_ = listening.get();
  }

  void bridge_sends(float soc, float power_kw, float value_3) {
    esp32can::UdpVehicleFast fast;
    fast.soc_percent = soc;
    fast.power_kw = power_kw;
    fast.fast_value_3 = value_3;
    bridge_.send(bridge_ports_[1], fixtures::telemetry_datagram("ESPF", fast));
  }

  void drive_to(double lat, double lon) {
    vehicle::GpsFix fix;
    fix.lat = lat;
    fix.lon = lon;
    fix.speed_kmh = 48.5f;
    fix.track_deg = 90.0f;
    fix.valid = true;
    gps_->replace(fix);
  }

  // Waits until the newest route packet satisfies `check`.
  bool route_packet_shows(const std::function<bool(const DisplayRoute&)>& check,
                          std::chrono::milliseconds timeout = 8s) {
    return route_display_.wait_for(
        [&](const auto& received) {
          for (auto it = received.rbegin(); it != received.rend(); ++it) {
            if (it->packet && std::holds_alternative<DisplayRoute>(*it->packet)) {
              return check(std::get<DisplayRoute>(*it->packet));
            }
          }
          return false;
        },
        timeout);
  }

  static inline fixtures::ScratchDir* dir_ = nullptr;
  static inline fixtures::PartitionedRegion* region_ = nullptr;
  fixtures::DisplayReceiver fast_display_;
  fixtures::DisplayReceiver route_display_;
  ScopedEnv enabled_{"NIVRA_UDP_NAV_ENABLED", "true"};
  ScopedEnv fast_dest_{"NIVRA_UDP_FAST_DEST", fast_display_.address()};
  ScopedEnv route_dest_{"NIVRA_UDP_ROUTE_DEST", route_display_.address()};
  ScopedEnv fast_hz_{"NIVRA_UDP_FAST_HZ", std::nullopt};
  ScopedEnv route_hz_{"NIVRA_UDP_ROUTE_HZ", "10"};
  fixtures::BridgeUdpSender bridge_;
  std::vector<boost::asio::ip::udp::endpoint> bridge_ports_;
};

TEST_F(OrchestratorRunTest, DriveOffRouteBackAndArriveThenCancel) {
  const auto started = std::chrono::steady_clock::now();
  bridge_sends(64.0f, 11.5f, 2.5f);
  ASSERT_TRUE(eventually([&] { return esp32_->latest().has_value(); }));
  orchestrator().spawn_loops();
  ASSERT_TRUE(route_packet_shows([](const auto& r) { return r.state == kNavIdle; }));

  auto request = start_request("drive", 0);
  // Both ends in one partition, so that the active graph holds the whole route.
  *request.add_waypoints() = waypoint(47.01, 10.01, "home");
  *request.add_waypoints() = waypoint(47.08, 10.12, "work");
  request.set_time_refresh_interval_seconds(10);
  request.set_replan_interval_seconds(600);
  ASSERT_EQ(orchestrator().start_car_navigation(request).nav_seq(), 1u);

  // Planned: the route packet carries the route ahead from its start.
  ASSERT_TRUE(route_packet_shows([](const auto& r) { return r.state == kNavNavigating; }));
  const auto planned = state();
  const std::vector<double>& route = *planned.route_lonlat;
  const std::size_t points = route.size() / 2;
  ASSERT_GE(points, 10u);
  auto point = [&](std::size_t k) { return std::pair{route[2 * k + 1], route[2 * k]}; };
  ASSERT_TRUE(route_packet_shows([&](const auto& r) {
    return r.state == kNavNavigating && r.points.size() == std::min<std::size_t>(points, 128) &&
           r.points[0] == point(0) && r.distance_m == planned.distance_m && r.eta_unix_ms > 0;
  })) << "points " << points << " distance " << planned.distance_m << " duration " << planned.duration_s << " last "
      << route_display_.packets<DisplayRoute>().back().points.size() << " revision " << planned.route_revision;

  // On the route, half way: the progress index moves up; the fast packets carry the fix.
  const std::size_t half = points / 2;
  drive_to(point(half).first, point(half).second);
  ASSERT_TRUE(route_packet_shows([&](const auto& r) { return r.progress_index + 1 >= half && r.progress_index <= half; }));
  ASSERT_TRUE(fast_display_.wait_for(
      [&](const auto& r) {
        return !r.empty() && r.back().packet && std::get<DisplayFast>(*r.back().packet).lat == point(half).first;
      },
      3s));

  // The ETA refresh, due once the clock has moved on by its interval.
  const std::uint32_t revision = state().route_revision;
  advance(10s);
  ASSERT_TRUE(route_packet_shows([&](const auto& r) { return r.route_revision == revision + 1; }));
  const auto refreshed = routing::estimate_drive_stats_along_osm_route(*runtime_state_.graph_manager,
                                                                       *planned.route_osm_ids);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(state().distance_m, refreshed->distance_m);
  EXPECT_EQ(state().duration_s, refreshed->time_s);

  // Off the route, well beyond 80 m from every segment ahead: a re-plan.
  const double off_lat = point(half).first - 0.02;
  const double off_lon = point(half).second + 0.01;
  ASSERT_GT(off_route_m(route, 0, off_lat, off_lon), 500.0);
  drive_to(off_lat, off_lon);
  ASSERT_TRUE(route_packet_shows([](const auto& r) { return r.state == kNavPlanning; }));
  drive_to(point(half).first, point(half).second);  // back on the route before the new plan lands
  ASSERT_TRUE(route_packet_shows([&](const auto& r) { return r.state == kNavNavigating && r.route_revision == revision + 2; }));
  EXPECT_EQ(state().nav_seq, 1u);

  // Arrival: at the last point only the final segment's two points are ahead.
  drive_to(point(points - 1).first, point(points - 1).second);
  ASSERT_TRUE(route_packet_shows([&](const auto& r) { return r.progress_index == points - 2 && r.points.size() == 2; }));

  // Cancel: idle, no route ahead.
  ASSERT_TRUE(orchestrator().cancel_car_navigation(cancel_request("drive")).success());
  ASSERT_TRUE(route_packet_shows([](const auto& r) { return r.state == kNavIdle && r.points.empty(); }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // What the display received, in order.
  const auto routed = route_display_.received();
  std::vector<std::uint32_t> states;
  std::uint32_t last_revision = 0;
  const DisplayRoute* last_route = nullptr;  // diagnostics may come between a route and its progress packet
  for (std::size_t i = 0; i < routed.size(); ++i) {
    ASSERT_TRUE(routed[i].packet) << "undecodable datagram " << i;
    if (const auto* r = std::get_if<DisplayRoute>(&*routed[i].packet)) {
      if (states.empty() || states.back() != r->state) states.push_back(r->state);
      EXPECT_GE(r->route_revision, last_revision);
      last_revision = r->route_revision;
      EXPECT_EQ(r->failed, 0u);
      if (r->state != kNavIdle) {
        EXPECT_EQ(r->nav_seq, 1u);
      }
      last_route = r;
    } else if (const auto* p = std::get_if<DisplayProgress>(&*routed[i].packet)) {
      ASSERT_NE(last_route, nullptr);
      EXPECT_EQ(last_route->state, kNavPlanning);
      EXPECT_EQ(p->nav_seq, 1u);
      EXPECT_GE(p->permille, 1);
    }
  }
  EXPECT_EQ(states, (std::vector<std::uint32_t>{kNavIdle, kNavPlanning, kNavNavigating, kNavPlanning, kNavNavigating,
                                                kNavIdle}));
  const auto progress = route_display_.packets<DisplayProgress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::ranges::any_of(progress, [](const auto& p) { return p.text == "Replanning route\u2026" ||
                                                                       p.text == "Routing"; }));
  const auto diags = route_display_.packets<DisplayDiag>();
  ASSERT_EQ(diags.size(), 2u);  // one per calculation
  EXPECT_EQ(diags[0].text, "route calculation started");
  EXPECT_EQ(diags[0].nav_seq, 1u);

  // Fast packets: consecutive sequence numbers from 1 at about 15 a second,
  // with the bridge's vehicle values.
  const auto fast = fast_display_.packets<DisplayFast>();
  ASSERT_FALSE(fast.empty());
  for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i].seq, i + 1);
  EXPECT_GE(fast.size(), static_cast<std::size_t>(15 * seconds * 0.5));
  EXPECT_LE(fast.size(), static_cast<std::size_t>(15 * seconds * 1.5 + 2));
  EXPECT_EQ(fast.back().soc_percent, 64.0f);
  EXPECT_EQ(fast.back().power_kw, 11.5f);
  EXPECT_EQ(fast.back().value_3, 2.5f);
  EXPECT_EQ(fast.back().speed_kmh, 48.5f);
  EXPECT_EQ(fast.back().course_deg, 90.0f);
  const auto route_count = route_display_.packets<DisplayRoute>().size();
  EXPECT_GE(route_count, static_cast<std::size_t>(10 * seconds * 0.5));
  EXPECT_LE(route_count, static_cast<std::size_t>(10 * seconds * 1.5 + 2));
}

}  // namespace
}  // namespace vantrel::test
