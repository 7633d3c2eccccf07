/*
 * Starts and cancels a navigation and stores the plan of a planning request. Start and cancel each
 * change NavInner in a single locked step and raise job_token, which makes earlier jobs stale
 * without interrupting them. Start then spawns the calculation as a coroutine and answers without
 * waiting for it, so its success reports a started job, not a found route. Route lists are
 * exchanged by pointer, which keeps the locked steps short.
 */
#include "navigation/navigation_orchestrator.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vantrel/common/unicode.hpp"

namespace vantrel {
namespace {

using std::chrono::seconds;

// A requested interval in seconds: 0 or less gives the default, anything else
// is held within the bounds.
seconds interval_from(std::int32_t requested, seconds fallback, seconds low, seconds high) {
  // With the re-plan values of start (default 120, bounds 45 and 600), 0 gives 120, 10 gives 45,
  // 300 stays 300 and 5000 gives 600.
  if (requested <= 0) return fallback;
  return std::clamp(seconds(requested), low, high);
}

// " abc " gives "abc", and a blank id gives kDefaultNavSessionId.
std::string trimmed_session_key(const std::string& session_id) {
  const std::string_view trimmed = common::trim_unicode(session_id);
  return trimmed.empty() ? std::string(kDefaultNavSessionId) : std::string(trimmed);
}

}  // namespace

NavOrchestrator NavOrchestrator::create(NavOrchestratorParts parts) {
  if (!parts.estimate_drive_stats) {
    // Copies the graph manager's pointer out of `parts.runtime`, so this must happen before that
    // member is moved into the context below.
    parts.estimate_drive_stats = [graph_manager = parts.runtime.graph_manager](std::span<const std::int64_t> ids) {
      return routing::estimate_drive_stats_along_osm_route(*graph_manager, ids);
    };
  }
  auto context = std::make_shared<NavContext>(parts.executor);
  context->sink = std::move(parts.sink);
  context->runtime = std::move(parts.runtime);
  context->gps_store = std::move(parts.gps_store);
  context->esp32_store = std::move(parts.esp32_store);
  context->blocking = parts.blocking;
  context->now = parts.now ? std::move(parts.now) : NavClock([] { return std::chrono::steady_clock::now(); });
  context->estimate_drive_stats = std::move(parts.estimate_drive_stats);
  context->locate = parts.locate ? std::move(parts.locate) : RouteLocator(locate_on_route);
  // A default time_point is the clock's epoch, from which both intervals could look long over;
  // they count from creation instead.
  const auto created = context->now();
  context->inner.last_replan_at = created;
  context->inner.last_refresh_at = created;
  return NavOrchestrator(std::move(context));
}

// Copying is cheap for long routes: the two lists are shared by reference, and since they are
// replaced whole, the copy keeps the route it was taken with.
NavInner NavOrchestrator::snapshot() const {
  auto lock = context_->lock();
  return context_->inner;
}

::routing::CalculateRouteV2Request build_calculate_v2_request(const ::routing::StartCarNavigationRequest& request,
                                                              const std::string& session_id, std::uint64_t job_token) {
  ::routing::CalculateRouteV2Request out;
  out.set_session_id(session_id);
  *out.mutable_waypoints() = request.waypoints();
  *out.mutable_toll_overrides() = request.toll_overrides();
  out.set_initial_soc_percent(request.initial_soc_percent());
  out.set_initial_charge_kwh(request.initial_charge_kwh());
  out.set_ev_route_objective(request.ev_route_objective());
  out.set_profile(request.profile().empty() ? std::string("ev-default") : request.profile());
  // Zero and negative budgets both mean "not given": -1 becomes 30,000,000, while 500 stays 500.
  out.set_max_steps(request.max_steps() <= 0 ? kOrchestratorDefaultMaxSteps : request.max_steps());
  out.set_ev_mode(true);
  out.set_planning_progress_token(job_token);
  return out;
}

::routing::StartCarNavigationResponse NavOrchestrator::start_car_navigation(
    const ::routing::StartCarNavigationRequest& request) {
  ::routing::StartCarNavigationResponse response;
  // The navigation's id keeps its surrounding white space; only a blank one
  // falls back to the default.
  const std::string session_id =
      common::is_blank(request.session_id()) ? std::string(kDefaultNavSessionId) : request.session_id();
  // Checked before any state is touched, so a refused start leaves a running navigation as it was.
  // The sequence number 0 cannot be mistaken for a real one, as the first accepted start gets 1.
  if (request.waypoints_size() < 2) {
    response.set_success(false);
    response.set_message("At least 2 waypoints required");
    response.set_nav_seq(0);
    return response;
  }
  const seconds replan = interval_from(request.replan_interval_seconds(), seconds(120), seconds(45), seconds(600));
  const seconds refresh =
      interval_from(request.time_refresh_interval_seconds(), seconds(30), seconds(10), seconds(120));

  ::routing::CalculateRouteV2Request job_request;
  std::uint64_t token = 0;
  std::uint64_t nav_seq = 0;
  // Swapped with the route, which is then freed after the lock.
  SharedList<double> route_lonlat = shared_list<double>();
  SharedList<std::int64_t> route_osm_ids = shared_list<std::int64_t>();
  {
    // Read before locking, because NavClock can be any function and one that took this mutex would
    // deadlock.
    const auto now = context_->now();
    auto lock = context_->lock();
    NavInner& inner = context_->inner;
    // The two counters differ: start, cancel, start with no re-plan between gives nav_seq 2 but
    // job_token 3, since cancel raises only the token.
    nav_seq = ++inner.nav_seq;
    token = ++inner.job_token;
    job_request = build_calculate_v2_request(request, session_id, token);
    inner.last_request = job_request;
    inner.state = kNavPlanning;
    inner.session_id = session_id;
    // Only pointers move here; the empty lists allocated before the lock stay behind in the state.
    inner.route_lonlat.swap(route_lonlat);
    inner.route_osm_ids.swap(route_osm_ids);
    inner.progress_index = 0;
    inner.replan_interval = replan;
    inner.refresh_interval = refresh;
    inner.last_replan_at = now;
    inner.last_refresh_at = now;
    inner.replan_job.reset();
    inner.progress_permille = 1;
    inner.progress_phase = 0;
    inner.progress_message = "Starting route planning\u2026";
  }
  // Spawned after unlocking, since the job may begin on another thread at once and need the mutex.
  // It gets its own shared pointer to the context, which stays alive even if the orchestrator is
  // destroyed first.
  boost::asio::co_spawn(context_->executor, apply_route_job(context_, std::move(job_request), token, false),
                        boost::asio::detached);
  response.set_success(true);
  response.set_message("Navigation job started");
  // The value copied under the lock; by now another start may have raised the one in the state.
  response.set_nav_seq(nav_seq);
  return response;
}

::routing::CancelCarNavigationResponse NavOrchestrator::cancel_car_navigation(
    const ::routing::CancelCarNavigationRequest& request) {
  // Unlike start, cancel compares the trimmed id.
  const std::string id = trimmed_session_key(request.session_id());
  ::routing::CancelCarNavigationResponse response;
  // Swapped with the route, which is then freed after the lock.
  SharedList<double> route_lonlat = shared_list<double>();
  SharedList<std::int64_t> route_osm_ids = shared_list<std::int64_t>();
  {
    auto lock = context_->lock();
    NavInner& inner = context_->inner;
    // An empty id means nothing was started yet, so any cancel succeeds. Cancelling does not clear
    // the id: repeating it succeeds again, while a different id is still refused.
    if (inner.session_id.empty() || inner.session_id == id) {
      inner.state = kNavIdle;
      ++inner.job_token;
      // begin_replan has nothing to repeat without this request, so a cancelled navigation is not
      // planned again.
      inner.last_request.reset();
      inner.replan_job.reset();
      inner.route_lonlat.swap(route_lonlat);
      inner.route_osm_ids.swap(route_osm_ids);
      response.set_success(true);
      response.set_message("Cancelled");
    } else {
      response.set_success(false);
      response.set_message("Session id mismatch");
    }
  }
  return response;
}

void persist_plan_from_request(const NavContext& context, const ::routing::CalculateRouteV2Request& request) {
  const int count = request.waypoints_size();
  // Also keeps the iterator range below valid, which needs a first and a last point that differ.
  if (count < 2) return;
  SessionRoutePlan plan;
  plan.start = request.waypoints(0);
  plan.end = request.waypoints(count - 1);
  // Only the points between the ends: A, B, C, D gives start A, end D and waypoints B, C; two
  // points give an empty list.
  plan.waypoints.assign(request.waypoints().begin() + 1, request.waypoints().end() - 1);
  plan.profile = request.profile().empty() ? std::string("ev-default") : request.profile();
  plan.ev_mode = true;
  // Stored before the write is requested, so the writer's copy includes it. Ids that differ only
  // in surrounding white space share one entry, the later plan replacing the earlier.
  context.runtime.route_plans->store(trimmed_session_key(request.session_id()), std::move(plan));
  // Without a pool the plan is kept in memory only.
  if (context.blocking != nullptr) {
    persist_runtime_navigation_async(*context.blocking, context.runtime.route_plans, context.runtime.destination);
  }
}

}  // namespace vantrel
