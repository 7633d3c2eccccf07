#pragma once
// The car-navigation orchestrator: plans a route for the car in the background,
// follows the car by GPS, re-plans when it leaves the route or at intervals,
// refreshes the arrival time and feeds the in-car display over UDP.
//
// All navigation state sits in one `NavInner` under one mutex inside the shared
// `NavContext`. Every holder takes it only for a short update or copy, never
// across an await, a send, a route calculation, a scan of a whole route or
// another lock; the one nesting is the tick loop copying the GPS fix while
// holding it (the GPS store's lock is always the inner one).
//
// Jobs are named by a token that only grows (at every start, cancel and
// re-plan). Any number of planning jobs may run at once; a job, its heartbeat
// and its hook change the state only while the token is still theirs, so a
// stale job's result is dropped when it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "navigation/nivra_udp_protocol.hpp"
#include "navigation/orchestrator_route_sink.hpp"
#include "navigation/route_progress.hpp"
#include "navigation/runtime_state.hpp"
#include "routing/drive_stats.hpp"
#include "routing.pb.h"
#include "vehicle/esp32_snapshot_store.hpp"
#include "vehicle/gps_store.hpp"

namespace vantrel {

// The navigation state as the display protocol numbers it; 3 is never used.
inline constexpr std::uint8_t kNavIdle = 0;
inline constexpr std::uint8_t kNavPlanning = 1;
inline constexpr std::uint8_t kNavNavigating = 2;
inline constexpr std::uint8_t kNavFailed = 4;

inline constexpr const char* kDefaultNavSessionId = "nivra-default";
inline constexpr std::int32_t kOrchestratorDefaultMaxSteps = 30'000'000;

using NavClock = std::function<std::chrono::steady_clock::time_point()>;
// Length and drive time along OSM node ids, for the ETA refresh.
using DriveStatsEstimate = std::function<common::Result<routing::DriveStats>(std::span<const std::int64_t>)>;
// Where the car is on a route (longitude, latitude pairs), for the tick.
using RouteLocator = std::function<RoutePosition(std::span<const double>, double lat, double lon)>;

// A list that copies of the navigation state share. A planned route's points and
// node ids are replaced whole, never changed in place, so whoever reads a whole
// route (the tick's scans, the ETA refresh) takes a reference under the lock and
// reads it after releasing it. Never null.
template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

template <class T>
SharedList<T> shared_list(std::vector<T> items = {}) {
  return std::make_shared<const std::vector<T>>(std::move(items));
}

struct NavInner {
  std::uint8_t state = kNavIdle;
  std::string session_id;
  SharedList<double> route_lonlat = shared_list<double>();  // longitude, latitude, longitude, latitude, ...
  SharedList<std::int64_t> route_osm_ids = shared_list<std::int64_t>();
  std::optional<::routing::CalculateRouteV2Request> last_request;
  std::optional<std::uint64_t> replan_job;
  std::string progress_message;
  std::uint16_t progress_permille = 0;
  std::uint32_t progress_phase = 0;
  std::chrono::steady_clock::duration replan_interval = std::chrono::seconds(120);
  std::chrono::steady_clock::duration refresh_interval = std::chrono::seconds(30);
  std::chrono::steady_clock::time_point last_replan_at;
  std::chrono::steady_clock::time_point last_refresh_at;
  std::uint64_t nav_seq = 0;
  std::uint64_t job_token = 0;
  double charge_minutes = 0.0;
  double distance_m = 0.0;
  double duration_s = 0.0;
  std::uint32_t progress_index = 0;
  std::uint32_t route_revision = 0;  // wraps
  std::uint32_t fast_seq = 0;        // wraps
};

struct NavContext {
  explicit NavContext(boost::asio::any_io_executor executor_)
      : executor(executor_), hook_strand(boost::asio::make_strand(executor_)) {}

  std::shared_ptr<OrchestratorRouteSink> sink;
  RuntimeState runtime;
  std::shared_ptr<vehicle::GpsStore> gps_store;
  std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store;
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking = nullptr;  // name lookups and the state file; outlives the context
  NavClock now;
  DriveStatsEstimate estimate_drive_stats;
  RouteLocator locate;  // called by the tick without the lock
  // Hook updates run here one after another, in the order the calculation
  // reported them.
  boost::asio::strand<boost::asio::any_io_executor> hook_strand;

  std::mutex mutex;
  NavInner inner;  // guarded by `mutex`

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }
};

// What the orchestrator is built from. `now` defaults to the steady clock,
// `estimate_drive_stats` to the estimate on the runtime's graph manager and
// `locate` to `locate_on_route`; tests set their own to step through intervals
// and to interleave a refresh or a route scan.
struct NavOrchestratorParts {
  std::shared_ptr<OrchestratorRouteSink> sink;
  RuntimeState runtime;
  std::shared_ptr<vehicle::GpsStore> gps_store;
  std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store;
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking = nullptr;
  NavClock now;
  DriveStatsEstimate estimate_drive_stats;
  RouteLocator locate = locate_on_route;
};

class NavOrchestrator {
public:
  static NavOrchestrator create(NavOrchestratorParts parts);

  // Answers at once; the planning runs as its own task.
  ::routing::StartCarNavigationResponse start_car_navigation(const ::routing::StartCarNavigationRequest& request);
  ::routing::CancelCarNavigationResponse cancel_car_navigation(const ::routing::CancelCarNavigationRequest& request);

  // Starts the tick, fast and route loops when NIVRA_UDP_NAV_ENABLED and both
  // destinations say so; otherwise logs why not and starts nothing.
  void spawn_loops() const;

  const std::shared_ptr<NavContext>& context() const { return context_; }
  // A copy of the state, taken under the lock.
  NavInner snapshot() const;

private:
  explicit NavOrchestrator(std::shared_ptr<NavContext> context) : context_(std::move(context)) {}
  std::shared_ptr<NavContext> context_;
};

// The V2 request of a start: defaults for the profile and the step budget, EV
// mode always on, the job's token for progress reports.
::routing::CalculateRouteV2Request build_calculate_v2_request(const ::routing::StartCarNavigationRequest& request,
                                                              const std::string& session_id, std::uint64_t job_token);

// The planning job: runs one calculation through the sink and, while its token
// is still current, stores the outcome. A start runs it with `replan` false.
boost::asio::awaitable<void> apply_route_job(std::shared_ptr<NavContext> context,
                                             ::routing::CalculateRouteV2Request request, std::uint64_t job_token,
                                             bool replan);

// Stores the route plan of a first planning job under the trimmed session id
// and writes the navigation state in the background.
void persist_plan_from_request(const NavContext& context, const ::routing::CalculateRouteV2Request& request);

// The heartbeat's lower bound on the progress after `seconds` of planning:
// (1 − e^(−t/14)) × 880, truncated; it tends to 880.
std::uint16_t heartbeat_floor_permille(double seconds);

// What a planning job puts into the planning-hook slot.
class NavPlanningHookImpl final : public NavPlanningHook {
public:
  NavPlanningHookImpl(std::weak_ptr<NavContext> context, std::uint64_t job_token)
      : context_(std::move(context)), job_token_(job_token) {}

  std::uint64_t job_token() const override { return job_token_; }
  void emit_progress(std::uint16_t permille, std::uint32_t phase, std::string text) override;
  void emit_diag(std::uint8_t level, std::string text) override;

private:
  std::weak_ptr<NavContext> context_;
  std::uint64_t job_token_;
};

// Marks a re-plan in `inner` (held locked by the caller) and returns the job's
// request and token; the caller starts `apply_route_job` after unlocking.
// None when there is no request to repeat.
struct ReplanStart {
  ::routing::CalculateRouteV2Request request;
  std::uint64_t job_token = 0;
};
std::optional<ReplanStart> begin_replan(NavInner& inner);

// The values of one route packet, read from `inner` (held locked by the caller).
nivra::RouteRecordV1 build_route_packet(const NavInner& inner, std::int64_t now_unix_ms);

// One tick of the tick loop: progress, off-route re-plan, ETA refresh, periodic
// re-plan, at most one of the last three.
boost::asio::awaitable<void> orchestrator_tick(std::shared_ptr<NavContext> context);

}  // namespace vantrel
