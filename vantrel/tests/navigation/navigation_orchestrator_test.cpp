// Start, cancel, the planning jobs, the hook and the heartbeat, against a
// scripted route sink.

#include "navigation/navigation_orchestrator.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/display_receiver.hpp"
#include "orchestrator_test_support.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// The pairs are latitude first, as the calculation's answer takes them. The stored route has them
// the other way round.
const auto kRoute = std::vector<std::pair<double, double>>{{47.0, 8.0}, {47.01, 8.01}, {47.02, 8.02}};

TEST_F(OrchestratorTest, AStartNeedsTwoWaypoints) {
  auto refused = orchestrator().start_car_navigation(start_request("s", 1));
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.message(), "At least 2 waypoints required");
  EXPECT_EQ(refused.nav_seq(), 0u);
  // A refused start uses up neither a job token nor a sequence number, so the accepted start below
  // is still number 1. The sink has not been called either.
  EXPECT_EQ(state().job_token, 0u);
  EXPECT_EQ(state().state, kNavIdle);
  EXPECT_TRUE(sink_->requests().empty());

  sink_->script({{.outcome = route_response(kRoute, 100, 10)}});
  auto started = orchestrator().start_car_navigation(start_request("s"));
  EXPECT_TRUE(started.success());
  EXPECT_EQ(started.message(), "Navigation job started");
  EXPECT_EQ(started.nav_seq(), 1u);
}

TEST_F(OrchestratorTest, TheCalculationGetsTheDefaultsAndTheJobsToken) {
  // The delay keeps the job in planning while the state is read below. Without it the answer could
  // arrive first and replace the progress values.
  sink_->script({{.delay = 200ms, .outcome = route_response(kRoute, 100, 10)}});
  auto request = start_request("  ");
  // The request switches EV mode off, but with no profile given the calculation is sent with
  // "ev-default" and EV mode on.
  request.set_ev_mode(false);
  request.set_initial_soc_percent(55);
  request.set_initial_charge_kwh(30);
  request.set_ev_route_objective(2);
  request.add_toll_overrides()->set_country_code("AT");
  orchestrator().start_car_navigation(request);

  // The state is read without waiting: the planning state, the default session id and the first
  // progress text are already in place when the start returns.
  const auto planning = state();
  EXPECT_EQ(planning.state, kNavPlanning);
  EXPECT_EQ(planning.session_id, "nivra-default");
  EXPECT_EQ(planning.progress_permille, 1);
  EXPECT_EQ(planning.progress_message, "Starting route planning\u2026");

  // The calculation is called from the job and not from the start itself, so the request has to be
  // awaited before it is examined.
  ASSERT_TRUE(eventually([&] { return sink_->requests().size() == 1; }));
  const auto sent = sink_->requests()[0];
  EXPECT_EQ(sent.session_id(), "nivra-default");
  EXPECT_EQ(sent.profile(), "ev-default");
  EXPECT_EQ(sent.max_steps(), 30'000'000);
  EXPECT_TRUE(sent.ev_mode());
  EXPECT_EQ(sent.planning_progress_token(), 1u);
  EXPECT_EQ(sent.waypoints_size(), 2);
  EXPECT_EQ(sent.initial_soc_percent(), 55);
  EXPECT_EQ(sent.initial_charge_kwh(), 30);
  EXPECT_EQ(sent.ev_route_objective(), 2);
  EXPECT_EQ(sent.toll_overrides(0).country_code(), "AT");

  // A profile is taken as given, untrimmed; a positive budget too.
  auto own = start_request("s");
  own.set_profile(" car-fast");
  own.set_max_steps(5);
  // Built directly, without a start: the token passed in is what the calculation later reports
  // progress under.
  const auto built = build_calculate_v2_request(own, "s", 9);
  EXPECT_EQ(built.profile(), " car-fast");
  EXPECT_EQ(built.max_steps(), 5);
  EXPECT_EQ(built.planning_progress_token(), 9u);
}

TEST_F(OrchestratorTest, IntervalsFallBackOrAreHeldWithinTheirBounds) {
  struct Case {
    int replan;
    int refresh;
    std::chrono::seconds replan_interval;
    std::chrono::seconds refresh_interval;
  };
  // Zero and negative values mean "not given" and yield 120 and 30 seconds. Positive ones are held
  // between 45 and 600 for the replan and between 10 and 120 for the refresh, so 30 becomes 45 and
  // 500 becomes 120, while 60 and 20 pass unchanged.
  for (const Case c : {Case{30, 5, 45s, 10s}, Case{0, 0, 120s, 30s}, Case{-5, -1, 120s, 30s},
                       Case{900, 500, 600s, 120s}, Case{60, 20, 60s, 20s}}) {
    auto request = start_request("s");
    request.set_replan_interval_seconds(c.replan);
    request.set_time_refresh_interval_seconds(c.refresh);
    orchestrator().start_car_navigation(request);
    // The intervals are set by the start itself, so there is no need to wait for the job. Each
    // round simply starts over the one before.
    const auto s = state();
    EXPECT_EQ(s.replan_interval, c.replan_interval) << c.replan;
    EXPECT_EQ(s.refresh_interval, c.refresh_interval) << c.refresh;
  }
}

TEST_F(OrchestratorTest, ASuccessfulFirstJobStoresTheRouteAndThePlan) {
  // The last argument lists the charging time of each stop in minutes; the state holds their sum,
  // 10 + 5.5 = 15.5.
  sink_->script({{.outcome = route_response(kRoute, 2500, 300, {10, 5.5})}});
  auto request = start_request(" s ", 4);
  request.set_profile("");
  orchestrator().start_car_navigation(request);
  ASSERT_TRUE(wait_state(kNavNavigating));

  const auto s = state();
  EXPECT_EQ(s.session_id, " s ");  // the navigation keeps the spaces
  // Three points become six numbers in one flat list, longitude before latitude.
  EXPECT_EQ(*s.route_lonlat, (std::vector<double>{8.0, 47.0, 8.01, 47.01, 8.02, 47.02}));
  EXPECT_EQ(*s.route_osm_ids, (std::vector<std::int64_t>{1000, 1001, 1002}));
  EXPECT_EQ(s.distance_m, 2500);
  EXPECT_EQ(s.duration_s, 300);
  EXPECT_DOUBLE_EQ(s.charge_minutes, 15.5);
  EXPECT_EQ(s.route_revision, 1u);
  // The progress belongs to the planning phase and is cleared when the route is stored.
  EXPECT_EQ(s.progress_permille, 0);
  EXPECT_EQ(s.progress_message, "");
  EXPECT_FALSE(s.replan_job);

  // The plan is kept under the trimmed id and written to the state file.
  std::optional<SessionRoutePlan> plan;
  // The plan is polled for, since the change to navigating does not promise that it is stored
  // already. It is copied out under the lock, so the checks below can read it without holding the
  // mutex.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(runtime_state_.route_plans->mutex);
    auto found = runtime_state_.route_plans->plans.find("s");
    if (found != runtime_state_.route_plans->plans.end()) plan = found->second;
    return plan.has_value();
  }));
  // The four waypoints w0 to w3 are split up: the first is the start, the last the end, and those
  // between keep their order.
  EXPECT_EQ(plan->start->label(), "w0");
  EXPECT_EQ(plan->end->label(), "w3");
  ASSERT_EQ(plan->waypoints.size(), 2u);
  EXPECT_EQ(plan->waypoints[0].label(), "w1");
  EXPECT_EQ(plan->waypoints[1].label(), "w2");
  EXPECT_EQ(plan->profile, "ev-default");
  EXPECT_TRUE(plan->ev_mode);
  const auto file = scratch_.path() / "state" / "navigation_session.json";
  // The file is written in the background, so it is opened anew on each try. The search includes
  // the quotes: an id stored as " s " would not match.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("\"s\"") != std::string::npos;
  }));
}

TEST_F(OrchestratorTest, AFailedPlanKeepsTheEarlierRouteAndTotals) {
  // The first answer fills the route and the totals, and the second is an error, so every value
  // still present afterwards must come from the first.
  sink_->script({{.outcome = route_response(kRoute, 2500, 300, {10})},
                 {.outcome = rpc::fail(rpc::Status::failed_precondition("No binary graph loaded."))}});
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(wait_state(kNavNavigating));
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(wait_state(kNavFailed));
  auto s = state();
  EXPECT_EQ(s.distance_m, 2500);
  EXPECT_EQ(s.duration_s, 300);
  EXPECT_EQ(s.charge_minutes, 10);
  EXPECT_EQ(s.route_revision, 1u);
  EXPECT_TRUE(s.route_lonlat->empty());  // emptied by the start, not refilled

  // An answer that arrives but says it was not successful ends the job as failed, just like an
  // error from the call itself.
  Response refused;
  refused.set_success(false);
  refused.set_message("EV routing failed");
  sink_->script({{.outcome = refused}});
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(eventually([&] { return sink_->finished() == 3; }));
  ASSERT_TRUE(wait_state(kNavFailed));
}

TEST_F(OrchestratorTest, AnAnswerWithoutSummaryOrChargeStopsKeepsTheTotalsAndZeroesTheCharge) {
  sink_->script({{.outcome = route_response(kRoute, 2500, 300, {10})}});
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(wait_state(kNavNavigating));
  // Clearing the summary makes "no totals given" differ from "totals of zero": the old distance
  // and duration stand. The charging time is summed from the stops instead, and no stops sum to 0.
  auto bare = route_response(kRoute, 0, 0);
  bare.clear_summary();
  sink_->script({{.outcome = bare}});
  orchestrator().start_car_navigation(start_request("s"));
  // The revision is 1 after the first route and becomes 2 when the second one is applied, which
  // makes it a clear sign that the second answer has been processed.
  ASSERT_TRUE(eventually([&] { return state().route_revision == 2; }));
  const auto s = state();
  EXPECT_EQ(s.distance_m, 2500);
  EXPECT_EQ(s.duration_s, 300);
  EXPECT_EQ(s.charge_minutes, 0);
}

TEST_F(OrchestratorTest, OfTwoQuickStartsOnlyTheSecondPlanIsStored) {
  // A different place and different totals, so the route in the state shows which job it came
  // from.
  const auto second = std::vector<std::pair<double, double>>{{48.0, 9.0}, {48.1, 9.1}};
  // The first job's calculation ends last, whichever job reaches the sink first.
  sink_->script_by_token({{.delay = 400ms, .outcome = route_response(kRoute, 1, 1)},
                          {.delay = 50ms, .outcome = route_response(second, 2, 2)}});
  EXPECT_EQ(orchestrator().start_car_navigation(start_request("first")).nav_seq(), 1u);
  // The second start takes token 2. When the first calculation ends after 400 ms, its token 1 is
  // no longer current and its result must be dropped.
  EXPECT_EQ(orchestrator().start_car_navigation(start_request("second", 3)).nav_seq(), 2u);
  ASSERT_TRUE(eventually([&] { return sink_->finished() == 2; }));
  std::this_thread::sleep_for(50ms);  // the first job settles after its calculation

  const auto requests = sink_->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::uint64_t> tokens = {requests[0].planning_progress_token(), requests[1].planning_progress_token()};
  // The two jobs may reach the sink in either order, so the tokens are sorted before they are
  // compared.
  std::ranges::sort(tokens);
  EXPECT_EQ(tokens, (std::vector<std::uint64_t>{1, 2}));
  const auto s = state();
  EXPECT_EQ(s.state, kNavNavigating);
  // Two calculations finished, but only one result was applied. If the first job had also stored
  // its route, the revision would be 2.
  EXPECT_EQ(s.route_revision, 1u);
  EXPECT_EQ(s.distance_m, 2);
  EXPECT_EQ(s.route_lonlat->front(), 9.0);
  std::lock_guard lock(runtime_state_.route_plans->mutex);
  EXPECT_EQ(runtime_state_.route_plans->plans.count("first"), 0u);
  ASSERT_EQ(runtime_state_.route_plans->plans.count("second"), 1u);
}

TEST_F(OrchestratorTest, AJobThatEndsFirstLeavesTheNewerJobsHookInTheSlot) {
  // The first job's calculation ends first; the second's is still held up.
  sink_->script_by_token({{.delay = 100ms, .outcome = route_response(kRoute, 1, 1)},
                 {.delay = 800ms, .outcome = route_response(kRoute, 2, 2)}});
  orchestrator().start_car_navigation(start_request("s"));
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(eventually([&] { return sink_->finished() == 1; }));
  std::this_thread::sleep_for(50ms);
  // The first job is done and must remove only its own hook. If it emptied the slot without
  // looking, this would be null and the second job would have no hook there for its remaining
  // time.
  auto hook = runtime_state_.planning_hook->get();
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->job_token(), 2u);
  ASSERT_TRUE(eventually([&] { return sink_->finished() == 2; }));
  // Once the second job has settled, it clears the slot that still holds its own hook.
  ASSERT_TRUE(eventually([&] { return runtime_state_.planning_hook->get() == nullptr; }));
}

TEST_F(OrchestratorTest, CancelComparesTheTrimmedIdWithTheStoredOne) {
  // With nothing running, a cancel succeeds whatever the id, and it still uses up a job token.
  // That explains the count of 3 further down.
  EXPECT_EQ(orchestrator().cancel_car_navigation(cancel_request("anything")).message(), "Cancelled");

  sink_->script({{.delay = 300ms, .outcome = route_response(kRoute, 1, 1)}});
  orchestrator().start_car_navigation(start_request("s"));
  // A wrong id must leave the running job alone: the state stays in planning and no token is used.
  auto mismatch = orchestrator().cancel_car_navigation(cancel_request("x"));
  EXPECT_FALSE(mismatch.success());
  EXPECT_EQ(mismatch.message(), "Session id mismatch");
  EXPECT_EQ(state().state, kNavPlanning);

  auto cancelled = orchestrator().cancel_car_navigation(cancel_request(" s "));
  EXPECT_TRUE(cancelled.success());
  EXPECT_EQ(cancelled.message(), "Cancelled");
  auto s = state();
  EXPECT_EQ(s.state, kNavIdle);
  EXPECT_EQ(s.job_token, 3u);  // the first cancel, the start, this cancel
  // The cancel drops the stored request but keeps the session id and the sequence number of the
  // navigation it ended.
  EXPECT_FALSE(s.last_request);
  EXPECT_EQ(s.session_id, "s");
  EXPECT_EQ(s.nav_seq, 1u);
  // The running job ends later and finds its token stale.
  ASSERT_TRUE(eventually([&] { return sink_->finished() == 1; }));
  std::this_thread::sleep_for(50ms);
  s = state();
  EXPECT_EQ(s.state, kNavIdle);
  // The revision is still 0 and the route empty, so the late answer was discarded rather than
  // applied to the idle state.
  EXPECT_EQ(s.route_revision, 0u);
  EXPECT_TRUE(s.route_lonlat->empty());

  // A start keeps the spaces; the same text at cancel is trimmed and differs.
  orchestrator().start_car_navigation(start_request(" s "));
  // The cancel looks for "s" while the stored id is " s ", so a client that sends the same padded
  // text twice gets a mismatch.
  EXPECT_EQ(orchestrator().cancel_car_navigation(cancel_request(" s ")).message(), "Session id mismatch");
  // A blank cancel id means the default session.
  orchestrator().start_car_navigation(start_request(""));
  // A no-break space counts as blank too. The trimmed id is empty and becomes the default session,
  // the same one the start with an empty id received.
  EXPECT_EQ(orchestrator().cancel_car_navigation(cancel_request(" \u00a0")).message(), "Cancelled");
}

TEST_F(OrchestratorTest, TheHookReportsProgressAndDiagnosticsOfItsOwnJobOnly) {
  fixtures::DisplayReceiver display;
  ScopedEnv route_dest("NIVRA_UDP_ROUTE_DEST", display.address());
  ScopedEnv enabled("NIVRA_UDP_NAV_ENABLED", std::nullopt);  // diagnostics do not need the loops
  // In UTF-8 the accented letter takes bytes 220 and 221. The message expected below ends after
  // byte 219, so the text is cut before that letter and not in the middle of it.
  std::string long_text(219, 'a');
  long_text += "\u00e9 and more";
  // The long delay keeps the job current while its reports are checked and its hook is fetched.
  // The second report is deliberately lower than the first.
  sink_->script({{.delay = 2s,
                  .outcome = route_response(kRoute, 1, 1),
                  .progress = {{700, 3, "x"}, {450, 2, long_text}},
                  .diagnostics = {"leg 1 of 2"}}});
  orchestrator().start_car_navigation(start_request("s"));
  // Phase 2 belongs to the second report, so waiting for it makes sure that 450 was handled after
  // 700.
  ASSERT_TRUE(eventually([&] { return state().progress_phase == 2; }));
  auto s = state();
  EXPECT_EQ(s.progress_permille, 450);  // lowered: the calculation's value stands
  EXPECT_EQ(s.progress_message, std::string(219, 'a'));
  ASSERT_TRUE(display.wait_for([](const auto& r) { return !r.empty(); }, 5s));
  const auto diags = display.packets<fixtures::DisplayDiag>();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].nav_seq, 1u);
  EXPECT_EQ(diags[0].level, 2);
  EXPECT_EQ(diags[0].text, "leg 1 of 2");

  // A hook whose job is no longer current changes nothing and sends nothing.
  auto stale = runtime_state_.planning_hook->get();
  // The hook was taken from the slot before this cancel, since the slot may be emptied afterwards.
  // The cancel makes the job's token stale while the test still holds the hook.
  orchestrator().cancel_car_navigation(cancel_request("s"));
  stale->emit_progress(999, 9, "stale");
  stale->emit_diag(1, "stale");
  // Nothing is expected to arrive, so there is no event to wait for. The pause gives a wrongly
  // sent packet time to show up in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state().progress_phase, 2u);
  EXPECT_EQ(display.packets<fixtures::DisplayDiag>().size(), 1u);
}

TEST_F(OrchestratorTest, AHookOutlivingItsContextDoesNothing) {
  std::shared_ptr<NavPlanningHook> hook;
  {
    auto context = std::make_shared<NavContext>(runtime_.executor());
    // The end of the block releases the test's own reference to the context. The calls after it
    // must do no harm, and the token can still be read from the hook.
    hook = std::make_shared<NavPlanningHookImpl>(context, 1);
  }
  hook->emit_progress(10, 1, "late");
  hook->emit_diag(1, "late");
  EXPECT_EQ(hook->job_token(), 1u);
}

TEST(PlanningHeartbeat, TheFloorRisesTowards880) {
  EXPECT_EQ(heartbeat_floor_permille(0), 0);
  // The expected numbers fit 880 * (1 - e^(-t/14)) with the fraction cut off: 14 seconds give
  // 556.3 and so 556, 60 seconds give 867.9 and so 867.
  EXPECT_EQ(heartbeat_floor_permille(14), 556);
  EXPECT_EQ(heartbeat_floor_permille(60), 867);
  EXPECT_LE(heartbeat_floor_permille(1e9), 880);
  // An elapsed time that is not a number gives 0, the same as no time at all, so it cannot raise
  // the progress.
  EXPECT_EQ(heartbeat_floor_permille(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST_F(OrchestratorTest, TheHeartbeatRaisesButNeverLowersTheProgress) {
  sink_->script({{.delay = 3s, .outcome = route_response(kRoute, 1, 1)}});
  orchestrator().start_car_navigation(start_request("s"));
  ASSERT_TRUE(eventually([&] { return sink_->requests().size() == 1; }));  // the heartbeat has its start
  // 14 seconds correspond to a floor of 556, as in the test above. Advancing before the heartbeat
  // has noted its start would leave no elapsed time to count.
  advance(14s);
  ASSERT_TRUE(eventually([&] { return state().progress_permille >= 556; }));
  EXPECT_EQ(state().progress_message, "Starting route planning\u2026");  // not blank: kept

  // A lower value from the calculation stands until the floor passes it; a blank
  // text is replaced.
  auto hook = runtime_state_.planning_hook->get();
  // 900 lies above the 880 that the floor approaches, so the heartbeat can never pass it. Only the
  // blank text may change, which shows that number and text are handled separately.
  hook->emit_progress(900, 1, " ");
  ASSERT_TRUE(eventually([&] { return state().progress_message == "Computing route\u2026"; }));
  EXPECT_EQ(state().progress_permille, 900);
}

}  // namespace
}  // namespace vantrel::test
