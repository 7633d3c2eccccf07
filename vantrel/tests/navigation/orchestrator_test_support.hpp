/*
 * Builds a navigation orchestrator around fakes and drives it step by step. A test places any
 * replacement sink, estimate or locator first, because the first use of orchestrator(), also
 * through state() or tick(), reads them once. Route jobs then call the sink on the runtime's
 * threads, and the sink reports through the hook slot it shares with the runtime state. Only
 * advance() moves the orchestrator's clock, while sink delays run in real time.
 */
#pragma once
// The orchestrator under test: a runtime, a scripted route sink, in-memory GPS
// and ESP32 stores, a clock the test moves, and the context built from them.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "fixtures/scratch_dir.hpp"
#include "navigation/navigation_orchestrator.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"

namespace vantrel::test {

using Response = ::routing::CalculateRouteV2Response;
using Request = ::routing::CalculateRouteV2Request;

// What the sink answers to one call. Reports go to the hook in the slot when its
// token is the request's, as the route calculation does.
struct SinkReply {
  std::chrono::milliseconds delay{0};
  rpc::RpcResult<Response> outcome;
  struct Progress {
    std::uint16_t permille;
    std::uint32_t phase;
    std::string text;
  };
  std::vector<Progress> progress{};
  std::vector<std::string> diagnostics{};
};

// Called on runtime threads while the test scripts and reads, so the mutex guards the replies, the
// mode and the requests. A call is listed in requests() on entry and counted in finished() after
// its delay, so a waiting call shows in the first only.
class FakeRouteSink final : public OrchestratorRouteSink {
public:
  explicit FakeRouteSink(std::shared_ptr<PlanningHookSlot> slot) : slot_(std::move(slot)) {}

  // Call k gets replies[k], a later call the last one.
  void script(std::vector<SinkReply> replies) {
    // The call index keeps counting from the sink's creation. Scripting again after two calls
    // means the next one takes replies[2], or the last reply if there are fewer.
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    by_token_ = false;
  }
  // Job k (planning token k) gets replies[k - 1], whichever job calls first:
  // two jobs started together may reach the sink in either order.
  void script_by_token(std::vector<SinkReply> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    by_token_ = true;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t finished() const { return finished_.load(); }

  rpc::Unary<Response> run_calculate_route_v2(Request request) override {
    SinkReply reply;
    {
      // The lock ends with this block, before the co_await below: the coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      const std::size_t token = request.planning_progress_token();
      // In token mode job 3 takes index 2. A request without a token (0) falls back to the number
      // of earlier calls, which is why the request is recorded only afterwards.
      const std::size_t k = by_token_ && token > 0 ? token - 1 : requests_.size();
      requests_.push_back(request);
      // With two replies, index 5 becomes 1. The empty check comes first because size() - 1 would
      // wrap around.
      reply = replies_.empty() ? SinkReply{} : replies_[std::min(k, replies_.size() - 1)];
    }
    // Reports go out before the delay, so they can show while the job is still planning. If the
    // slot holds another job's hook, nothing is reported.
    if (auto hook = slot_->get(); hook && request.planning_progress_token() != 0 &&
                                  hook->job_token() == request.planning_progress_token()) {
      for (auto& p : reply.progress) hook->emit_progress(p.permille, p.phase, p.text);
      for (auto& d : reply.diagnostics) hook->emit_diag(2, d);
    }
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Counted before the answer is returned, so finished() can rise before the orchestrator has
    // handled the result.
    ++finished_;
    co_return reply.outcome;
  }

private:
  std::shared_ptr<PlanningHookSlot> slot_;
  mutable std::mutex mutex_;
  std::vector<SinkReply> replies_;
  bool by_token_ = false;
  std::vector<Request> requests_;
  std::atomic<std::size_t> finished_{0};
};

// A successful answer with the given points (latitude, longitude).
inline Response route_response(const std::vector<std::pair<double, double>>& latlon, double distance_m,
                               double duration_s, std::vector<double> charge_minutes = {}) {
  Response r;
  r.set_success(true);
  std::int64_t id = 1000;
  // Points come in as latitude, longitude, but geometry is flat longitude, latitude: {0, 0.002} is
  // stored as 0.002, 0. Node ids run from 1000, one per point.
  for (const auto& [lat, lon] : latlon) {
    r.add_geometry(lon);
    r.add_geometry(lat);
    r.add_osm_node_ids(id++);
  }
  r.mutable_summary()->set_distance_m(distance_m);
  r.mutable_summary()->set_duration_s(duration_s);
  for (double minutes : charge_minutes) r.add_legs()->mutable_charge_stop()->set_charge_minutes(minutes);
  return r;
}

inline ::routing::RouteWaypoint waypoint(double lat, double lon, std::string label) {
  ::routing::RouteWaypoint w;
  w.set_latitude(lat);
  w.set_longitude(lon);
  w.set_label(std::move(label));
  return w;
}

// The default gives w0 at 47.00, 8.00 and w1 at 47.01, 8.01. Pass 0 to leave the list empty and
// add other waypoints.
inline ::routing::StartCarNavigationRequest start_request(std::string session_id, int waypoints = 2) {
  ::routing::StartCarNavigationRequest r;
  r.set_session_id(std::move(session_id));
  for (int i = 0; i < waypoints; ++i) *r.add_waypoints() = waypoint(47.0 + 0.01 * i, 8.0 + 0.01 * i, "w" + std::to_string(i));
  return r;
}

inline ::routing::CancelCarNavigationRequest cancel_request(std::string session_id) {
  ::routing::CancelCarNavigationRequest r;
  r.set_session_id(std::move(session_id));
  return r;
}

class OrchestratorTest : public ::testing::Test {
protected:
  OrchestratorTest() {
    runtime_state_.graph_manager = std::make_shared<routing::GraphManager>();
    runtime_state_.route_plans = std::make_shared<RoutePlansPart>();
    runtime_state_.destination = std::make_shared<DestinationPart>();
    runtime_state_.metrics = std::make_shared<MetricsPart>();
    runtime_state_.planning_hook = std::make_shared<PlanningHookSlot>();
    // The sink must get the same slot as the runtime state, or it would not see the hook set there
    // for a job.
    sink_ = std::make_shared<FakeRouteSink>(runtime_state_.planning_hook);
  }
  // Background tasks stop before the fixture they read goes away.
  ~OrchestratorTest() override { runtime_.stop(); }

  NavOrchestrator& orchestrator() {
    if (!orchestrator_) {
      orchestrator_ = NavOrchestrator::create({.sink = route_sink_ ? route_sink_ : sink_,
                                               .runtime = runtime_state_,
                                               .gps_store = gps_,
                                               .esp32_store = esp32_,
                                               .executor = runtime_.executor(),
                                               .blocking = &runtime_.blocking_pool(),
                                               .now = [this] { return clock_now(); },
                                               .estimate_drive_stats = estimate_,
                                               .locate = locate_});
    }
    return *orchestrator_;
  }

  std::chrono::steady_clock::time_point clock_now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_ns_.load()));
  }
  // Adds raw steady clock ticks to a nanosecond count, so it relies on that clock ticking in
  // nanoseconds; advance(10s) adds 10'000'000'000. The counter is atomic because runtime threads
  // may read it meanwhile.
  void advance(std::chrono::steady_clock::duration by) { clock_ns_ += by.count(); }

  NavInner state() { return orchestrator().snapshot(); }

  // Runs one tick of the tick loop to its end.
  void tick() {
    // Waits on the future, so the tick is over on return and its exceptions reach the test. The
    // loops need not be running.
    boost::asio::co_spawn(runtime_.executor(), orchestrator_tick(orchestrator().context()), boost::asio::use_future)
        .get();
  }

  bool wait_state(std::uint8_t state, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return eventually([&] { return this->state().state == state; }, timeout);
  }

  void set_fix(double lat, double lon, bool valid = true) {
    vehicle::GpsFix fix;
    fix.lat = lat;
    fix.lon = lon;
    fix.valid = valid;
    gps_->replace(fix);
  }

  // Order matters: the state directory setting reads the scratch path, and members are destroyed
  // in reverse, so the orchestrator goes first, before the stores and the runtime.
  fixtures::ScratchDir scratch_;
  ScopedEnv state_dir_{"VANTREL_STATE_DIR", (scratch_.path() / "state").string()};
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  RuntimeState runtime_state_;
  std::shared_ptr<FakeRouteSink> sink_;
  std::shared_ptr<OrchestratorRouteSink> route_sink_;  // set: used in place of `sink_`
  std::shared_ptr<vehicle::GpsStore> gps_ = std::make_shared<vehicle::GpsStore>();
  std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_ = std::make_shared<vehicle::Esp32SnapshotStore>();
  std::atomic<std::int64_t> clock_ns_{1'000'000'000'000};
  DriveStatsEstimate estimate_;  // empty: the graph manager's
  RouteLocator locate_;          // empty: locate_on_route
  std::optional<NavOrchestrator> orchestrator_;
};

}  // namespace vantrel::test
