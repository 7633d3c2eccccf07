// The planning job of the orchestrator, its progress heartbeat and the hook
// through which the route calculation reports to it.

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "navigation/navigation_orchestrator.hpp"
#include "runtime/fixed_rate_ticker.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/numeric.hpp"
#include "vantrel/common/time.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel {
namespace {

constexpr common::log::Logger log("vantrel::navigation_orchestrator");
constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(350);

using Outcome = rpc::RpcResult<::routing::CalculateRouteV2Response>;

// Raises the progress of a planning job that reports little, so that the
// display sees it move; ends once the job's calculation has returned.
boost::asio::awaitable<void> planning_heartbeat(std::shared_ptr<NavContext> context, std::uint64_t job_token,
                                                std::shared_ptr<std::atomic<bool>> done,
                                                std::chrono::steady_clock::time_point started) {
  runtime::FixedRateTicker ticker(context->executor, kHeartbeatPeriod);
  for (;;) {
    co_await ticker.tick();
    if (done->load()) co_return;
    const double t = std::chrono::duration<double>(context->now() - started).count();
    auto lock = context->lock();
    NavInner& inner = context->inner;
    if (inner.job_token != job_token || inner.state != kNavPlanning) continue;
    inner.progress_permille = std::max(inner.progress_permille, heartbeat_floor_permille(t));
    if (common::is_blank(inner.progress_message)) inner.progress_message = "Computing route\u2026";
  }
}

// The calculation's outcome; a fault inside it counts as a failed calculation,
// so that the job still ends its heartbeat and settles the state.
boost::asio::awaitable<Outcome> run_calculation(NavContext& context, ::routing::CalculateRouteV2Request request) {
  try {
    co_return co_await context.sink->run_calculate_route_v2(std::move(request));
  } catch (const std::exception& error) {
    log.error("Route calculation of a planning job failed: {}", error.what());
  }
  co_return rpc::fail(rpc::Status::internal("Route calculation failed"));
}

// A successful plan's route, built before the lock is taken.
struct PlannedRoute {
  SharedList<double> lonlat;
  SharedList<std::int64_t> osm_ids;
};

PlannedRoute planned_route(const ::routing::CalculateRouteV2Response& response) {
  return {shared_list(std::vector<double>(response.geometry().begin(), response.geometry().end())),
          shared_list(std::vector<std::int64_t>(response.osm_node_ids().begin(), response.osm_node_ids().end()))};
}

// Stores a successful plan; `inner` is held locked by the caller. The route it
// replaces is left in `route`, to be freed after the lock.
void store_plan(NavInner& inner, const ::routing::CalculateRouteV2Response& response, PlannedRoute& route,
                bool replan, std::chrono::steady_clock::time_point now) {
  inner.state = kNavNavigating;
  inner.route_lonlat.swap(route.lonlat);
  inner.route_osm_ids.swap(route.osm_ids);
  double charge_minutes = 0.0;
  for (const auto& leg : response.legs()) {
    if (leg.has_charge_stop()) charge_minutes += leg.charge_stop().charge_minutes();
  }
  inner.charge_minutes = charge_minutes;
  if (response.has_summary()) {
    inner.distance_m = response.summary().distance_m();
    inner.duration_s = response.summary().duration_s();
  }
  ++inner.route_revision;
  if (replan) inner.last_replan_at = now;
  inner.replan_job.reset();
}

}  // namespace

std::uint16_t heartbeat_floor_permille(double seconds) {
  return common::saturating_cast<std::uint16_t>((1.0 - std::exp(-seconds / 14.0)) * 880.0);
}

boost::asio::awaitable<void> apply_route_job(std::shared_ptr<NavContext> context,
                                             ::routing::CalculateRouteV2Request request, std::uint64_t job_token,
                                             bool replan) {
  auto hook = std::make_shared<NavPlanningHookImpl>(context, job_token);
  context->runtime.planning_hook->put_newest(hook);
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(context->executor, planning_heartbeat(context, job_token, done, context->now()), boost::asio::detached);

  // The calculation reports to the hook whose token its request carries: a
  // re-plan's copy carries the re-plan's token, not the start's.
  ::routing::CalculateRouteV2Request sent = request;
  sent.set_planning_progress_token(job_token);
  Outcome outcome = co_await run_calculation(*context, std::move(sent));

  done->store(true);
  context->runtime.planning_hook->clear_if_holds(hook.get());

  PlannedRoute route;
  if (outcome && outcome->success()) route = planned_route(*outcome);
  {
    const auto now = context->now();
    auto lock = context->lock();
    NavInner& inner = context->inner;
    if (inner.job_token != job_token) co_return;  // stale: the outcome is dropped
    inner.progress_permille = 0;
    inner.progress_phase = 0;
    inner.progress_message.clear();
    if (!outcome || !outcome->success()) {
      // The route and the totals stay; the failure text goes nowhere.
      inner.state = kNavFailed;
      inner.replan_job.reset();
      co_return;
    }
    store_plan(inner, *outcome, route, replan, now);
  }
  if (!replan) persist_plan_from_request(*context, request);
}

void NavPlanningHookImpl::emit_progress(std::uint16_t permille, std::uint32_t phase, std::string text) {
  auto context = context_.lock();
  if (!context) return;
  boost::asio::post(context->hook_strand, [context, token = job_token_, permille, phase,
                                           text = std::move(text)] {
    auto lock = context->lock();
    NavInner& inner = context->inner;
    if (inner.job_token != token) return;
    inner.progress_permille = permille;  // may lower it
    inner.progress_phase = phase;
    inner.progress_message = nivra::truncate_utf8(text, nivra::kProgressTextMaxBytes);
  });
}

void NavPlanningHookImpl::emit_diag(std::uint8_t level, std::string text) {
  auto context = context_.lock();
  if (!context) return;
  auto task = [](std::shared_ptr<NavContext> context, std::uint64_t token, std::uint8_t level,
                 std::string text) -> boost::asio::awaitable<void> {
    std::uint64_t nav_seq = 0;
    {
      auto lock = context->lock();
      if (context->inner.job_token != token) co_return;
      nav_seq = context->inner.nav_seq;
    }
    auto packet = nivra::encode_diag_log_v1(nav_seq, common::unix_time_ms(), level, text);
    // Diagnostics go out whether or not the display loops run.
    const auto destination = nivra::nivra_udp_route_dest();
    if (!destination || context->blocking == nullptr) co_return;
    co_await nivra::send_udp_best_effort(*context->blocking, *destination, std::move(packet));
  };
  boost::asio::co_spawn(context->hook_strand, task(context, job_token_, level, std::move(text)),
                        boost::asio::detached);
}

}  // namespace vantrel
