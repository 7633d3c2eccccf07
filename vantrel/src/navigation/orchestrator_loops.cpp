// The orchestrator's three long-lived loops: the tick loop that follows the car
// (progress, off-route re-plan, ETA refresh, periodic re-plan) and the two loops
// that feed the display (fast packets and route packets).

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "navigation/navigation_orchestrator.hpp"
#include "navigation/route_progress.hpp"
#include "runtime/fixed_rate_ticker.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/numeric.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel {
namespace {

// A shared context ties the loops to planning jobs: a one-second tick moves the car along the
// stored route, and when a re-plan is due it switches the state to planning under a new job token
// and starts a job. The display loops only read that state, apart from the fast sequence number,
// and send it as datagrams. Work done without the state lock is checked against the job token and
// the state before its result is stored. No lock is held across a co_await.
constexpr common::log::Logger log("vantrel::navigation_orchestrator");
// The test is strict: at exactly 80.0 the car still counts as on the route, at 80.1 a re-plan is
// due.
constexpr double kOffRouteThresholdM = 80.0;

// The rate must be above zero; the callers pass rates clamped to at least 0.2, which gives a
// period of 5 s. The cast cuts toward zero, so 15 Hz becomes 66,666,666 ns on a nanosecond clock.
std::chrono::steady_clock::duration period_of(double hz) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / hz));
}

// The final `true` marks the job as a re-plan: on success it stamps `last_replan_at`, and it does
// not persist the plan again. The token must be the one from `begin_replan`, or the job drops its
// own outcome as stale.
void spawn_job(const std::shared_ptr<NavContext>& context, ReplanStart replan) {
  boost::asio::co_spawn(context->executor,
                        apply_route_job(context, std::move(replan.request), replan.job_token, true),
                        boost::asio::detached);
}

// A loop ends only with the process; a fault in one is logged and ends that loop.
template <class Body>
boost::asio::awaitable<void> guarded(const char* name, Body body) {
  try {
    // `body` is a by-value parameter, so its captures live in this coroutine's frame for as long
    // as the loop runs.
    co_await body();
  } catch (const std::exception& error) {
    log.error("Navigation orchestrator {} ended: {}", name, error.what());
  }
}

boost::asio::awaitable<void> tick_loop(std::shared_ptr<NavContext> context) {
  runtime::FixedRateTicker ticker(context->executor, std::chrono::seconds(1));
  for (;;) {
    co_await ticker.tick();
    co_await orchestrator_tick(context);
  }
}

boost::asio::awaitable<void> fast_udp_loop(std::shared_ptr<NavContext> context) {
  // Read once, before the loop starts, so a later change of the variable does not reach a running
  // loop.
  const auto destination = nivra::nivra_udp_fast_dest();
  if (!destination) co_return;
  runtime::FixedRateTicker ticker(context->executor, period_of(nivra::nivra_udp_fast_hz()));
  for (;;) {
    co_await ticker.tick();
    // A new record each round: without a valid fix the position, speed and course go out as zeros,
    // not as the last values sent.
    nivra::FastRecordV1 record;
    // Old fixes and snapshots are sent as they are: the display judges their age.
    if (const auto fix = context->gps_store->latest(); fix && fix->valid) {
      record.lat = fix->lat;
      record.lon = fix->lon;
      record.speed_kmh = fix->speed_kmh;
      record.course_deg = fix->track_deg;
    }
    if (const auto snapshot = context->esp32_store->latest()) {
      record.vehicle_value_1 = snapshot->vehicle.power_kw;
      record.vehicle_value_2 = snapshot->vehicle.soc_percent;
      record.vehicle_value_3 = snapshot->vehicle.fast_value_3;
    }
    {
      auto lock = context->lock();
      // Raised before the send, whose failures are silent, so a lost packet leaves a gap in the
      // numbers. A counter at 41 sends 42.
      record.seq = ++context->inner.fast_seq;
    }
    record.unix_ms = common::unix_time_ms();
    co_await nivra::send_udp_best_effort(*context->blocking, *destination, nivra::encode_fast_v1(record));
  }
}

boost::asio::awaitable<void> route_udp_loop(std::shared_ptr<NavContext> context) {
  const auto destination = nivra::nivra_udp_route_dest();
  if (!destination) co_return;
  runtime::FixedRateTicker ticker(context->executor, period_of(nivra::nivra_udp_route_hz()));
  for (;;) {
    co_await ticker.tick();
    nivra::Bytes route;
    std::optional<nivra::Bytes> progress;
    {
      auto lock = context->lock();
      const NavInner& inner = context->inner;
      // Both packets are encoded under one lock, so they describe the same moment. Encoding copies
      // the route and the message into bytes, and the slow sends can then run unlocked.
      route = nivra::encode_route_v1(build_route_packet(inner, common::unix_time_ms()));
      if (inner.state == kNavPlanning) {
        // A planning job that still stands at 0 is sent as 1; higher values pass unchanged.
        progress = nivra::encode_planning_progress_v1(inner.nav_seq, std::max<std::uint16_t>(inner.progress_permille, 1),
                                                      inner.progress_phase, inner.progress_message);
      }
    }
    co_await nivra::send_udp_best_effort(*context->blocking, *destination, std::move(route));
    if (progress) co_await nivra::send_udp_best_effort(*context->blocking, *destination, std::move(*progress));
  }
}

}  // namespace

// The caller must hold the state lock. Without an earlier request nothing changes and none is
// returned.
std::optional<ReplanStart> begin_replan(NavInner& inner) {
  if (!inner.last_request) return std::nullopt;
  // Raising the token makes all work under the old one stale: with token 7 running, the re-plan
  // gets 8, and job 7's progress and outcome are then dropped. The old route and totals stay in
  // place while the new plan is computed.
  ReplanStart start{*inner.last_request, ++inner.job_token};
  inner.replan_job = start.job_token;
  inner.state = kNavPlanning;
  inner.progress_permille = 1;
  inner.progress_phase = 0;
  inner.progress_message = "Replanning route\u2026";
  return start;
}

nivra::RouteRecordV1 build_route_packet(const NavInner& inner, std::int64_t now_unix_ms) {
  nivra::RouteRecordV1 record;
  const std::vector<double>& route = *inner.route_lonlat;
  const std::size_t points = route.size() / 2;
  const std::size_t first = inner.progress_index;
  // An index at or past the end, or an empty route, leaves the list empty.
  if (first < points) {
    // The window starts at the car's progress and holds at most 128 points: index 10 of 500 points
    // gives points 10 to 137.
    const std::size_t last = std::min(points, first + nivra::kMaxRoutePoints);
    record.latlon.reserve(2 * (last - first));
    for (std::size_t k = first; k < last; ++k) {
      // The stored route is longitude first and the packet latitude first, so each pair is
      // swapped: point 2 reads element 5, then element 4.
      record.latlon.push_back(route[2 * k + 1]);
      record.latlon.push_back(route[2 * k]);
    }
  }
  // With both totals at zero the ETA stays 0, meaning none. Otherwise 600 s of driving and 10
  // minutes of charging put it 1,200,000 ms after now.
  if (inner.duration_s > 0.0 || inner.charge_minutes > 0.0) {
    const auto drive_ms = common::saturating_cast<std::int64_t>(inner.duration_s * 1000.0);
    const auto charge_ms = common::saturating_cast<std::int64_t>(inner.charge_minutes * 60.0 * 1000.0);
    // Summed wide and held within range: huge totals give the far end, not a wrap.
    const __int128 eta = static_cast<__int128>(now_unix_ms) + drive_ms + charge_ms;
    record.eta_unix_ms = static_cast<std::int64_t>(std::clamp<__int128>(
        eta, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  }
  record.failed = inner.state == kNavFailed ? 1 : 0;
  record.route_revision = inner.route_revision;
  record.nav_seq = inner.nav_seq;
  record.state = inner.state;
  record.distance_m = inner.distance_m;
  record.duration_s = inner.duration_s;
  record.charge_minutes = inner.charge_minutes;
  record.progress_index = inner.progress_index;
  return record;
}

boost::asio::awaitable<void> orchestrator_tick(std::shared_ptr<NavContext> context) {
  const auto now = context->now();
  std::optional<vehicle::GpsFix> fix;
  SharedList<double> route;
  std::uint64_t token = 0;
  {
    auto lock = context->lock();
    const NavInner& inner = context->inner;
    if (inner.state != kNavNavigating) co_return;
    // The GPS store's lock is the inner one, held only for the copy.
    fix = context->gps_store->latest();
    route = inner.route_lonlat;  // shared: the scans below run without the lock
    // The token identifies the route copied here; both later locked sections compare against it.
    token = inner.job_token;
  }
  std::optional<RoutePosition> position;
  if (fix && fix->valid) position = context->locate(*route, fix->lat, fix->lon);

  std::optional<ReplanStart> replan;
  SharedList<std::int64_t> refresh_ids;
  {
    auto lock = context->lock();
    NavInner& inner = context->inner;
    // A start, cancel or re-plan since the route was taken ends this tick: the
    // position belongs to a route that is no longer followed.
    if (inner.state != kNavNavigating || inner.job_token != token) co_return;
    if (position) {
      inner.progress_index = position->progress_index;
      // A re-plan already under way blocks another one.
      if (position->off_route_m > kOffRouteThresholdM && !inner.replan_job) replan = begin_replan(inner);
    }
    if (!replan) {
      // Refresh goes before the periodic re-plan, so when both are due the re-plan waits for a
      // later tick. A route with fewer than two ids skips the refresh.
      if (inner.route_osm_ids->size() > 1 && now - inner.last_refresh_at >= inner.refresh_interval) {
        // Stamped before the estimate runs, so an estimate that fails is tried again only after a
        // full interval.
        inner.last_refresh_at = now;
        refresh_ids = inner.route_osm_ids;
      } else if (now - inner.last_replan_at >= inner.replan_interval && !inner.replan_job) {
        replan = begin_replan(inner);
      }
    }
  }
  if (replan) {
    spawn_job(context, std::move(*replan));
    co_return;
  }
  if (!refresh_ids) co_return;
  // The estimate takes the routing side's read locks; `NavInner` is not held.
  auto stats = context->estimate_drive_stats(*refresh_ids);
  if (!stats) co_return;  // dropped without a word
  auto lock = context->lock();
  NavInner& inner = context->inner;
  // An estimate of a route that has since been replaced, re-planned or
  // cancelled is dropped.
  if (inner.job_token != token || inner.state != kNavNavigating) co_return;
  // Only distance and driving time change; the geometry and charging minutes stay. The revision
  // still rises, to mark the new totals.
  inner.distance_m = stats->distance_m;
  inner.duration_s = stats->time_s;
  ++inner.route_revision;
}

void NavOrchestrator::spawn_loops() const {
  if (!nivra::nivra_udp_nav_enabled()) {
    log.info("NIVRA_UDP_NAV_ENABLED not set \u2014 navigation orchestrator UDP loops off");
    return;
  }
  // Both destinations are required: with one missing, none of the three loops starts, the tick
  // loop included.
  if (!nivra::nivra_udp_fast_dest() || !nivra::nivra_udp_route_dest()) {
    log.warn("NIVRA_UDP_NAV_ENABLED but NIVRA_UDP_FAST_DEST or NIVRA_UDP_ROUTE_DEST missing \u2014 UDP egress disabled");
    return;
  }
  const double fast_hz = nivra::nivra_udp_fast_hz();
  const double route_hz = nivra::nivra_udp_route_hz();
  const auto& context = context_;
  // Each lambda copies the shared pointer, so a running loop keeps the context alive by itself.
  boost::asio::co_spawn(context->executor, guarded("tick loop", [context] { return tick_loop(context); }),
                        boost::asio::detached);
  boost::asio::co_spawn(context->executor, guarded("fast display loop", [context] { return fast_udp_loop(context); }),
                        boost::asio::detached);
  boost::asio::co_spawn(context->executor,
                        guarded("route display loop", [context] { return route_udp_loop(context); }),
                        boost::asio::detached);
  log.info({common::log::field("fast_hz", fast_hz), common::log::field("route_hz", route_hz)},
           "Nivra navigation UDP orchestrator loops started");
}

}  // namespace vantrel
