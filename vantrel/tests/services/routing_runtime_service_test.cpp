// The route calculation V2 and the drive-time estimates without a server, on
// scripted EV plans: where the points come from, what each plan is asked for,
// progress to the planning job's hook, the joined ids, geometry and aligned
// highway codes of plans in every shape, charge stops and leg summaries, the
// failures, and the route counters with their telemetry line.

#include "services/routing_runtime_service_impl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/drive_stats.hpp"
#include "routing/graph_lookup.hpp"
#include "runtime/runtime.hpp"
#include "services/route_v2_assembly.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::services {
namespace {

using common::log::Level;
using common::log::ScopedCapture;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using velmora_routing::EvRouteFastResult;
using velmora_routing::GraphEdge;
using velmora_routing::LegChargeStop;
using velmora_routing::RouteLeg;

constexpr const char* kTooFewPoints = "At least 2 waypoints are required (request or session plan)";

// ---- plans ----

GraphEdge edge_to(std::uint32_t target, std::optional<std::string_view> highway, float length_m,
                  std::uint8_t maxspeed = 0) {
  GraphEdge e;
  e.target = target;
  e.highway = highway;
  // Corridors keep an edge's class as its code, as graph files store it.
  if (highway) {
    // The code is the name's position in `kHighwayNames`: the tests below expect 0 for motorway, 4
    // for primary and 11 for residential. A name that is not in the table leaves the edge's
    // default code in place.
    const auto named = std::ranges::find(velmora_routing::kHighwayNames, *highway);
    if (named != velmora_routing::kHighwayNames.end()) {
      e.highway_code = static_cast<std::uint8_t>(named - velmora_routing::kHighwayNames.begin());
    }
  }
  e.length_m = length_m;
  e.maxspeed_kmh = maxspeed;
  return e;
}

// Five corridor nodes, OSM ids 501..505: 0→1 motorway, 1→2 primary, 2→3 residential, no edge 3→4.
std::shared_ptr<const velmora_routing::CorridorGraph> corridor() {
  // Edge targets are positions in the node list (0 to 4), not OSM ids. The lists of nodes 3 and 4
  // stay empty, so the step from 504 to 505 has neither a class nor a drive time.
  std::vector<std::vector<GraphEdge>> out(5);
  out[0] = {edge_to(1, "motorway", 2000.0f, 130)};
  out[1] = {edge_to(2, "primary", 500.0f, 80)};
  out[2] = {edge_to(3, "residential", 300.0f)};
  return std::make_shared<const velmora_routing::CorridorGraph>(
      std::vector<std::int64_t>{501, 502, 503, 504, 505}, std::vector<float>{48.0f, 48.01f, 48.02f, 48.03f, 48.04f},
      std::vector<float>{11.0f, 11.01f, 11.02f, 11.03f, 11.04f}, std::move(out), std::vector<std::uint32_t>(5, 1),
      std::vector<velmora_routing::RestrictionTriple>{});
}

LegChargeStop stop(std::int64_t station_id, double charged, double charge_to) {
  // The name differs from the one the charger overlay gives station 7, so a test can tell which of
  // the two reached the answer. 50.5 is exact as a float and can be compared with the response's
  // double.
  return {.station_name = "Planner name",
          .station_id = station_id,
          .charged_kwh = charged,
          .charge_minutes = 20.0,
          .charge_to_kwh = charge_to,
          .charge_power_kw = 50.5f};
}

// Totals as the planner sums its legs.
EvRouteFastResult with_totals(EvRouteFastResult plan) {
  // Starts again from zero, so it can be called a second time after a leg was changed. A total set
  // by hand has to be set after this call, or it is overwritten.
  auto& r = plan.route;
  r.total_distance_m = r.total_energy_wh = r.total_charge_minutes = 0;
  r.charge_stop_count = 0;
  for (const RouteLeg& leg : r.legs) {
    r.total_distance_m += leg.distance_m;
    r.total_energy_wh += leg.energy_wh;
    if (leg.charge_stop) {
      r.total_charge_minutes += leg.charge_stop->charge_minutes;
      ++r.charge_stop_count;
    }
  }
  // The last leg's end is the route's end; a plan without legs gets 0 instead of reading from an
  // empty list.
  r.final_battery_kwh = r.legs.empty() ? 0 : r.legs.back().battery_end_kwh;
  return plan;
}

// A plan that follows a given route: one leg, no node path, its own points.
EvRouteFastResult along_given_route(std::vector<std::int64_t> ids, double distance_m, double start_kwh,
                                    double end_kwh) {
  EvRouteFastResult plan;
  plan.route.legs = {RouteLeg{ids, std::nullopt, distance_m, 1000.0, start_kwh, end_kwh}};
  // One empty path for the one leg: the leg has an entry but names no graph nodes, so its time has
  // to come from its distance.
  plan.leg_paths = {{}};
  std::vector<double> geometry;
  for (const std::int64_t id : ids) {
    // Coordinates are stored longitude first, and the longitude encodes the id: id 3 becomes
    // 10.003. A test can thus read off a coordinate which point it belongs to.
    geometry.push_back(10.0 + static_cast<double>(id) / 1000.0);
    geometry.push_back(47.0);
  }
  plan.geometry = std::move(geometry);
  return with_totals(std::move(plan));
}

// ---- the service around a scripted planner ----

struct Event {
  bool progress = false;
  std::uint32_t value = 0;  // permille, or the diagnostic's level
  std::uint32_t phase = 0;
  std::string text;

  bool operator==(const Event&) const = default;
};

// Used both for the expected lists and by `RecordingHook`, so the two can be compared directly
// with `==`.
Event progress(std::uint32_t permille, std::uint32_t phase, std::string text) {
  return {true, permille, phase, std::move(text)};
}
// Fixes the level at 1, the level of the diagnostics the tests expect.
Event diag(std::string text) { return {false, 1, 0, std::move(text)}; }

class RecordingHook final : public NavPlanningHook {
public:
  explicit RecordingHook(std::uint64_t token) : token_(token) {}
  std::uint64_t job_token() const override { return token_; }
  // Runs wherever the planning coroutine runs, while the test thread reads through `events()`, so
  // both take the mutex.
  void emit_progress(std::uint16_t permille, std::uint32_t phase, std::string text) override {
    std::lock_guard lock(mutex_);
    events_.push_back(progress(permille, phase, std::move(text)));
  }
  void emit_diag(std::uint8_t level, std::string text) override {
    std::lock_guard lock(mutex_);
    events_.push_back({false, level, 0, std::move(text)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  std::uint64_t token_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class RouteV2Test : public ::testing::Test {
protected:
  // Fills the parts of the state that the route calls and these tests share. Metrics, session
  // plans and the hook live here and not in the service, so they outlast the service made for each
  // call.
  RouteV2Test() {
    state_.graph_manager = std::make_shared<routing::GraphManager>();
    state_.route_plans = std::make_shared<RoutePlansPart>();
    state_.destination = std::make_shared<DestinationPart>();
    state_.metrics = std::make_shared<MetricsPart>();
    state_.planning_hook = std::make_shared<PlanningHookSlot>();
    velmora_routing::EvConfig config;
    // A round base for the percentages: 50 % is 32 kWh, and a start of 40 kWh is 62.5 %.
    config.battery_capacity_kwh = 64.0f;
    state_.graph_manager->set_ev_config(config);
  }

  // The planner answers the queued plans in turn (an error text fails that leg);
  // the clock answers the queued times, then the real time.
  RoutingRuntimeServiceImpl service() {
    // Both lambdas hold `this`, so the service must not outlive the fixture; they work directly on
    // its queues.
    return RoutingRuntimeServiceImpl(
        state_, nullptr,
        [this](const EvLegPlanRequest& request) -> common::Result<routing::EvRouteOutcome> {
          // Recorded before the queue is looked at, so `asked_` also counts requests that then
          // fail.
          asked_.push_back(request);
          // A request beyond the script fails with its own text instead of reading an empty queue,
          // so a wrong number of legs shows up in the answer's error.
          if (plans_.empty()) return common::fail("no plan scripted");
          auto next = std::move(plans_.front());
          plans_.pop_front();
          if (auto* error = std::get_if<std::string>(&next)) return common::fail(*error);
          // A plan scripted as stopping short is no route, and says so as the graph manager does.
          auto plan = std::get<EvRouteFastResult>(std::move(next));
          auto failure = plan.incomplete ? routing::plan_failure(plan) : std::nullopt;
          // The second field is the label the leg began on. It stays empty here because this
          // planner switches no graph.
          return routing::EvRouteOutcome{std::move(plan), std::nullopt, "coarse", std::move(failure)};
        },
        [this] {
          // A route call reads the clock once at its start and once at its end, so two queued
          // times fix its measured duration; with an empty queue the duration is real.
          if (times_.empty()) return steady_clock::now();
          const auto t = times_.front();
          times_.pop_front();
          return t;
        });
  }

  // Builds a new service for each call and blocks until the coroutine is done, which keeps `impl`
  // alive for as long as the coroutine uses it.
  rpc::RpcResult<::routing::CalculateRouteV2Response> calculate(const ::routing::CalculateRouteV2Request& request) {
    RoutingRuntimeServiceImpl impl = service();
    return boost::asio::co_spawn(runtime_.executor(), impl.calculate_route_v2(request, {}), boost::asio::use_future)
        .get();
  }

  void script(EvRouteFastResult plan) { plans_.emplace_back(std::move(plan)); }
  void script_failure(std::string text) { plans_.emplace_back(std::move(text)); }

  // Point i lies at latitude 47 + i/100 and longitude 10. Zero or one point is allowed, for the
  // refusals.
  static ::routing::CalculateRouteV2Request request(std::size_t points) {
    ::routing::CalculateRouteV2Request r;
    for (std::size_t i = 0; i < points; ++i) {
      auto* p = r.add_waypoints();
      p->set_latitude(47.0 + static_cast<double>(i) / 100.0);
      p->set_longitude(10.0);
    }
    return r;
  }

  runtime::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  RuntimeState state_;
  std::deque<std::variant<EvRouteFastResult, std::string>> plans_;
  // Grows across calls; tests that check several requests clear it in between.
  std::vector<EvLegPlanRequest> asked_;
  std::deque<steady_clock::time_point> times_;
};

// There is one code for each step between neighbouring points, so n points give n - 1 codes.
std::vector<std::uint32_t> codes(const ::routing::CalculateRouteV2Response& r) {
  return {r.highway_codes().begin(), r.highway_codes().end()};
}
std::vector<std::int64_t> ids(const ::routing::CalculateRouteV2Response& r) {
  return {r.osm_node_ids().begin(), r.osm_node_ids().end()};
}

TEST_F(RouteV2Test, PointsFromTheRequestElseFromTheSessionPlanStoredUnderTheExactId) {
  {
    SessionRoutePlan plan;
    ::routing::RouteWaypoint start, middle, end;
    start.set_latitude(47.1);
    start.set_longitude(10.1);
    middle.set_latitude(47.2);
    middle.set_longitude(10.2);
    end.set_latitude(47.3);
    end.set_longitude(10.3);
    plan.start = start;
    plan.waypoints = {middle};
    plan.end = end;
    // The three stored points make two legs, so a request that falls back on them needs two
    // scripted plans.
    state_.route_plans->plans["s1"] = plan;
  }
  // " s1" is refused, so the id is looked up as sent and not trimmed. "s1" with one point is
  // refused although a plan is stored under it: a request that brings any point of its own is not
  // filled up from the session.
  struct Refusal {
    std::string session_id;
    std::size_t points;
  } refusals[] = {{"", 0}, {"  ", 0}, {" s1", 0}, {"s2", 0}, {"s1", 1}};
  for (const auto& c : refusals) {
    auto r = request(c.points);
    r.set_session_id(c.session_id);
    const auto answer = calculate(r);
    ASSERT_FALSE(answer.has_value()) << c.session_id;
    EXPECT_EQ(answer.error(), rpc::Status::invalid_argument(kTooFewPoints)) << c.session_id;
  }
  // Two points are enough, so the profile alone causes this refusal. The leading blank shows that
  // the profile is trimmed before it is tested.
  auto car = request(2);
  car.set_profile(" car-fast");
  EXPECT_EQ(calculate(car).error(),
            rpc::Status::invalid_argument("Car profiles are disabled. Use ev-default or ev-efficient."));
  // Every refusal above came before the planner was asked.
  EXPECT_TRUE(asked_.empty());

  script(along_given_route({1, 2}, 100, 60, 59));
  script(along_given_route({2, 3}, 100, 59, 58));
  ::routing::CalculateRouteV2Request stored;
  stored.set_session_id("s1");
  ASSERT_TRUE(calculate(stored).has_value());
  ASSERT_EQ(asked_.size(), 2u);
  // The middle point ends the first leg and starts the second, so the legs join without a gap.
  EXPECT_EQ(asked_[0].start, (routing::LatLon{47.1, 10.1}));
  EXPECT_EQ(asked_[0].end, (routing::LatLon{47.2, 10.2}));
  EXPECT_EQ(asked_[1].start, (routing::LatLon{47.2, 10.2}));
  EXPECT_EQ(asked_[1].end, (routing::LatLon{47.3, 10.3}));
}

TEST_F(RouteV2Test, WhatEachPlanIsAskedFor) {
  // Tolls: codes trimmed and upper-cased, the later entry wins, blank codes dropped.
  auto r = request(3);
  r.set_profile("  ev-efficient ");
  for (const auto& [code, avoid] : std::vector<std::pair<std::string, bool>>{{" de ", true}, {"DE", false}, {"  ", true}, {"at", true}}) {
    auto* o = r.add_toll_overrides();
    o->set_country_code(code);
    o->set_avoid_tolls(avoid);
  }
  // Zero means not given and turns into the 30,000,000 steps checked below; the 5 sent further
  // down is passed on as it is.
  r.set_max_steps(0);
  r.set_ev_route_objective(1);
  r.set_initial_soc_percent(50);  // of the configured 64 kWh
  // Begins at 32 kWh, which is 50 % of 64, and ends at 20.5, the level the second plan must then
  // start from.
  script(along_given_route({1, 2}, 100, 32, 20.5));
  script(along_given_route({2, 3}, 100, 20.5, 10));
  const auto answer = calculate(r);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->profile(), "ev-efficient");
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0].profile, "ev-efficient");
  EXPECT_EQ(asked_[0].toll_overrides, (routing::TollAvoidanceMap{{"DE", false}, {"AT", true}}));
  EXPECT_EQ(asked_[0].max_steps, 30'000'000u);
  EXPECT_EQ(asked_[0].objective, 1);
  // The expectation is built from the manager's own defaults, and whole parameter sets are
  // compared, so a change to any field other than the initial level fails the test too.
  const auto defaults = routing::default_ev_params(*state_.graph_manager, std::nullopt);
  auto expected = defaults;
  expected.initial_kwh = 32.0;
  EXPECT_EQ(asked_[0].params, expected);
  expected.initial_kwh = 20.5;  // carried from the end of the first plan
  EXPECT_EQ(asked_[1].params, expected);

  // The first plan's start: the charge, else a state of charge in (0, 100], else the configured level.
  struct Case {
    // A charge of 10 wins over 50 %. A charge of zero or less counts as not given: 0 with 100 %
    // gives the full 64, while 0 with 150 % and -3 with 0 % both fall through to the default
    // level.
    double charge_kwh;
    double soc_percent;
    double initial_kwh;
  } cases[] = {{10, 50, 10}, {0, 100, 64}, {0, 150, defaults.initial_kwh}, {-3, 0, defaults.initial_kwh}};
  for (const auto& c : cases) {
    asked_.clear();
    auto one = request(2);
    one.set_initial_charge_kwh(c.charge_kwh);
    one.set_initial_soc_percent(c.soc_percent);
    one.set_max_steps(5);
    auto only_blank = one.add_toll_overrides();
    // A no-break space, which is trimmed like the plain blanks above. The code ends up empty, and
    // the planner receives no map at all instead of an empty one.
    only_blank->set_country_code("\u00a0");
    script(along_given_route({1, 2}, 100, 1, 1));
    ASSERT_TRUE(calculate(one).has_value());
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].params.initial_kwh, c.initial_kwh) << c.charge_kwh << " " << c.soc_percent;
    EXPECT_EQ(asked_[0].max_steps, 5u);
    EXPECT_EQ(asked_[0].toll_overrides, std::nullopt);  // no rule left: the configured ones apply
  }

  // A plan without legs hands no level on.
  asked_.clear();
  // The first leg still starts at the requested 40 kWh. The second falls back to the configured
  // level and not to that 40, because the plan between them has no last leg to read a level from.
  EvRouteFastResult empty;
  script(empty);
  script(along_given_route({2, 3}, 100, 1, 1));
  auto carried = request(3);
  carried.set_initial_charge_kwh(40);
  ASSERT_TRUE(calculate(carried).has_value());
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0].params.initial_kwh, 40.0);
  EXPECT_EQ(asked_[1].params.initial_kwh, defaults.initial_kwh);
}

TEST_F(RouteV2Test, ProgressGoesOnlyToTheHookOfTheJobTheRequestNames) {
  const auto hook = std::make_shared<RecordingHook>(7);
  state_.planning_hook->set(hook);
  auto two = request(2);
  two.set_planning_progress_token(7);
  script(along_given_route({1, 2}, 100, 1, 1));
  ASSERT_TRUE(calculate(two).has_value());
  // The whole sequence counts, diagnostics included: two events to open, three for each segment
  // and two to close.
  const std::vector<Event> expected = {
      progress(40, 0, "Starting EV route planning\u2026"),
      diag("EV routing started"),
      progress(0, 2, "Routing segment 1 of 1\u2026"),
      diag("EV solve segment 1 \u2192 2"),
      progress(920, 2, "Finished segment 1 of 1"),
      progress(960, 4, "Assembling route response\u2026"),
      diag("EV routing complete"),
  };
  EXPECT_EQ(hook->events(), expected);

  // Five points: four segments.
  const auto five_hook = std::make_shared<RecordingHook>(9);
  state_.planning_hook->set(five_hook);
  auto five = request(5);
  five.set_planning_progress_token(9);
  for (int i = 0; i < 4; ++i) script(along_given_route({i + 1, i + 2}, 100, 1, 1));
  ASSERT_TRUE(calculate(five).has_value());
  std::vector<std::uint32_t> segment_progress;
  for (const Event& e : five_hook->events()) {
    if (e.progress && e.phase == 2) segment_progress.push_back(e.value);
  }
  // Each of the four segments reports its start and its finish, in steps of 250. The last finish
  // would be 1000 but is held at 920, which leaves room for the 960 sent when the response is
  // assembled.
  EXPECT_EQ(segment_progress, (std::vector<std::uint32_t>{0, 250, 250, 500, 500, 750, 750, 920}));

  // Token 0, another job's token, or an empty slot: nothing is sent.
  for (const std::uint64_t token : {0u, 8u}) {
    // The hook with token 9 is still in the slot, so neither 0 nor 8 matches it. The routes
    // themselves succeed, since missing progress is no error.
    auto other = request(2);
    other.set_planning_progress_token(token);
    script(along_given_route({1, 2}, 100, 1, 1));
    ASSERT_TRUE(calculate(other).has_value());
  }
  // Two opening events, three for each of the four segments and two closing ones make 16.
  EXPECT_EQ(five_hook->events().size(), 16u);  // none since the five-point run
  state_.planning_hook->clear();
  auto unheard = request(2);
  // The token is the right one this time, but the slot is empty, so there is no hook to send to.
  unheard.set_planning_progress_token(9);
  script(along_given_route({1, 2}, 100, 1, 1));
  ASSERT_TRUE(calculate(unheard).has_value());
  EXPECT_EQ(five_hook->events().size(), 16u);
}

// The shapes of plans the planners make, walked on the graph each carries.
TEST_F(RouteV2Test, HighwayCodesFollowTheGeometryPointByPoint) {
  fixtures::ScratchDir dir;
  // Five nodes on a line (OSM 1000..1004), residential both ways.
  const auto line = std::make_shared<const velmora_routing::MappedGraph>(
      velmora_routing::MappedGraph::open(routing::test::save(dir.path() / "line.bin",
                                                             routing::test::line_graph(47.0, 8.0, 5)))
          .value());
  // One edge stands for the whole line, as the cases below count on each of its edges taking the
  // same time.
  const GraphEdge residential = line->edge(routing::first_edge_between(*line, 0, 1).value());
  // Expected times come from the routing code's own function. The cases therefore check which
  // edges are added up, not how fast an edge is driven.
  const double t_residential = routing::edge_drive_time_s(residential);
  const double t_motorway = routing::edge_drive_time_s(edge_to(1, "motorway", 2000.0f, 130));
  const double t_primary = routing::edge_drive_time_s(edge_to(2, "primary", 500.0f, 80));
  const double t_last = routing::edge_drive_time_s(edge_to(3, "residential", 300.0f));

  struct Case {
    const char* name;
    EvRouteFastResult plan;
    std::vector<std::int64_t> ids;
    // One entry fewer than `ids`. 255 marks a step without a known edge: a doubled point, a
    // missing edge, or a stretch that follows the given route.
    std::vector<std::uint32_t> codes;
    std::vector<double> path_seconds;
  };
  std::vector<Case> cases;
  {
    // No coordinate list: the planner's legs on the mapped graph, joined at the station.
    EvRouteFastResult p;
    // The legs meet at the station's node, 1002, which therefore appears twice in the expected
    // ids. The step from 1002 to itself has no edge and gets 255.
    p.route.legs = {RouteLeg{{1000, 1001, 1002}, stop(7, 10, 30), 152, 30, 20, 15},
                    RouteLeg{{1002, 1003, 1004}, std::nullopt, 152, 30, 30, 25}};
    // Paths hold node positions in the graph, while the legs above hold OSM ids.
    p.leg_paths = {{0, 1, 2}, {2, 3, 4}};
    p.path_graph = line;
    cases.push_back({"mapped legs", with_totals(p), {1000, 1001, 1002, 1002, 1003, 1004}, {11, 11, 255, 11, 11},
                     {2 * t_residential, 2 * t_residential}});
    // Two paths that meet at two different nodes joined by an edge.
    p.leg_paths = {{0, 1}, {2, 3, 4}};
    // The legs still list 1002 twice, but the expected ids do not, so the ids follow the paths.
    // The step from 1001 to 1002 gets its class from the edge between the two paths, yet its time
    // belongs to neither leg: the first counts one edge, the second two.
    cases.push_back({"mapped legs joined by an edge", with_totals(p), {1000, 1001, 1002, 1003, 1004},
                     {11, 11, 11, 11}, {t_residential, 2 * t_residential}});
  }
  {
    // Own coordinate list, detours on the corridor, then the rest along the given route.
    EvRouteFastResult p;
    // The expected codes trace these legs: 501 to 502 motorway (0), 502 to 503 primary (4), 503
    // doubled (255), 503 to 504 residential (11), then 255 for the missing edge to 504's neighbour
    // and for both steps that touch the given route.
    p.route.legs = {RouteLeg{{501, 502, 503}, stop(7, 10, 30), 2500, 300, 20, 15},
                    RouteLeg{{503, 504, 505}, stop(8, 5, 30), 300, 40, 30, 28},
                    RouteLeg{{9001, 9002}, std::nullopt, 1950, 200, 30, 25}};
    // The third path is empty, so its leg is timed by distance: 1950 m at 19.5 m/s is 100 s. The
    // second leg counts just its one existing edge.
    p.leg_paths = {{0, 1, 2}, {2, 3, 4}, {}};
    p.detour_graph = corridor();
    // Two numbers for each of the eight ids. The values are zero because the test checks how many
    // there are, not where they lie.
    p.geometry = std::vector<double>(2 * 8, 0.0);
    cases.push_back({"corridor detours and the given route",
                     with_totals(p),
                     {501, 502, 503, 503, 504, 505, 9001, 9002},
                     {0, 4, 255, 11, 255, 255, 255},
                     {t_motorway + t_primary, t_last, 100.0}});
  }
  cases.push_back({"the given route alone", along_given_route({1, 2, 3}, 1950, 30, 20), {1, 2, 3}, {255, 255}, {100.0}});

  for (auto& c : cases) {
    script(c.plan);
    const auto answer = calculate(request(2));
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
    EXPECT_EQ(ids(*answer), c.ids) << c.name;
    EXPECT_EQ(answer->geometry_size(), 2 * static_cast<int>(c.ids.size())) << c.name;
    EXPECT_EQ(codes(*answer), c.codes) << c.name;
    double total = 0;
    // The second condition keeps an answer with too few legs from being indexed past its end.
    for (std::size_t k = 0; k < c.path_seconds.size() && k < static_cast<std::size_t>(answer->legs_size()); ++k) {
      EXPECT_NEAR(answer->legs(static_cast<int>(k)).duration_s(), c.path_seconds[k], 1e-9) << c.name << " " << k;
      total += c.path_seconds[k];
    }
    // The summary's time must be the sum of the legs' times, with nothing added for the joins.
    EXPECT_NEAR(answer->summary().duration_s(), total, 1e-9) << c.name;
  }
  // The mapped legs' geometry is read on the plan's own graph, longitude first.
  script(cases[0].plan);
  const auto mapped = calculate(request(2)).value();
  EXPECT_EQ(mapped.geometry(0), static_cast<double>(line->node_lon(0)));
  EXPECT_EQ(mapped.geometry(1), static_cast<double>(line->node_lat(0)));
}

TEST_F(RouteV2Test, ConsecutivePlansShareTheirJoiningPoint) {
  // Both plans contain point 3, which the answer keeps once. This differs from a charging stop
  // inside one plan, where the shared node stays doubled.
  script(along_given_route({1, 2, 3}, 1000, 60, 50));
  script(along_given_route({3, 4, 5}, 2000, 50, 30));
  const auto answer = calculate(request(3));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(ids(*answer), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(answer->geometry_size(), 10);
  // Longitudes sit at even positions, so 4 is the third point and 6 the fourth. Had the join been
  // kept twice, 6 would read 10.003 again.
  EXPECT_EQ(answer->geometry(4), 10.003);  // point 3 once
  EXPECT_EQ(answer->geometry(6), 10.004);
  EXPECT_EQ(codes(*answer).size(), 4u);
  EXPECT_EQ(answer->summary().distance_m(), 3000.0);
  ASSERT_EQ(answer->legs_size(), 2);
  // Leg numbers run on across plans: the second plan's first leg is 1, not 0.
  EXPECT_EQ(answer->legs(1).leg_index(), 1);
}

TEST_F(RouteV2Test, ChargeStopsAndLegSummaries) {
  // Station 7 is loaded, station 8 is not.
  fixtures::ScratchDir dir;
  fixtures::ChargerEntry entry;
  entry.id = 7;
  entry.lat = 47.5;
  entry.lon = 8.5;
  entry.operator_name = "Loaded name";
  fixtures::write_charger_overlay(dir.path() / "overlay.json", std::vector{entry});
  ::setenv("CHARGER_OVERLAY_MANIFEST", (dir.path() / "overlay.json").c_str(), 1);
  // The variable is needed for this call alone and is removed before the assertion below can leave
  // the test.
  const auto loaded = state_.graph_manager->load_charging_stations();
  ::unsetenv("CHARGER_OVERLAY_MANIFEST");
  ASSERT_EQ(loaded.value(), 1u);
  // First request leg: a stop at 7, arriving with 12 of a 40 kWh start, leaving with 52.
  EvRouteFastResult first;
  // The stop adds 40 kWh to the 12 left on arrival, so the next leg leaves with 52, which is more
  // than the 40 the plan began with.
  first.route.legs = {RouteLeg{{1, 2}, stop(7, 40, 52), 1000, 500, 40, 12},
                      RouteLeg{{2, 3}, std::nullopt, 1000, 500, 52, 48}};
  first.leg_paths = {{}, {}};
  first.geometry = std::vector<double>(2 * 4, 0.0);
  // Second: a stop at the unknown 8, from a start of 0.05 kWh (percentages of 0.1).
  EvRouteFastResult second;
  // Arrives at -1 kWh, below empty, to show that percentages are held at 0 at the lower end.
  second.route.legs = {RouteLeg{{3, 4}, stop(8, 0.5, 0.5), 1000, 500, 0.05, -1},
                       RouteLeg{{4, 5}, std::nullopt, 1000, 500, 0.5, 0.2}};
  // The second leg has no entry at all here, which is not the same as an empty path; the durations
  // below show the difference.
  second.leg_paths = {{}};  // fewer paths than legs
  second.geometry = std::vector<double>(2 * 4, 0.0);
  script(with_totals(first));
  script(with_totals(second));

  const auto answer = calculate(request(3));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(answer->charge_stops_size(), 2);
  const auto& a = answer->charge_stops(0);
  EXPECT_EQ(a.station_id(), 7);
  EXPECT_EQ(a.name(), "Planner name");  // the leg's name, not the loaded station's
  EXPECT_EQ(a.latitude(), 47.5);
  EXPECT_EQ(a.longitude(), 8.5);
  EXPECT_EQ(a.charge_power_kw(), 50.5);
  EXPECT_EQ(a.charged_kwh(), 40.0);
  EXPECT_EQ(a.charge_minutes(), 20.0);
  EXPECT_EQ(a.charge_to_kwh(), 52.0);
  // The stop's percentages are taken of the 40 kWh the plan starts with, not of the configured
  // capacity: 12 / 40 is 30 %, and 52 / 40 would be 130 %.
  EXPECT_EQ(a.arrival_soc_percent(), 30.0);     // 12 of 40
  EXPECT_EQ(a.departure_soc_percent(), 100.0);  // 52 of 40, clamped
  const auto& b = answer->charge_stops(1);
  EXPECT_EQ(b.station_id(), 8);
  // A station that is not loaded has no known position and keeps 0, 0; the stop is still listed.
  EXPECT_EQ(b.latitude(), 0.0);
  EXPECT_EQ(b.longitude(), 0.0);
  EXPECT_EQ(b.arrival_soc_percent(), 0.0);
  EXPECT_EQ(b.departure_soc_percent(), 100.0);  // 0.5 of at least 0.1

  ASSERT_EQ(answer->legs_size(), 4);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(answer->legs(k).leg_index(), k);
  // Legs use another base than stops: 40 / 64 is 62.5 % and 12 / 64 is 18.75 %, although the same
  // 12 kWh read 30 % at the stop.
  EXPECT_EQ(answer->legs(0).start_soc_percent(), 62.5);  // 40 of the configured 64
  EXPECT_EQ(answer->legs(0).end_soc_percent(), 18.75);
  EXPECT_EQ(answer->legs(2).end_soc_percent(), 0.0);  // below empty
  // The leg carries the same stop message as the list; comparing the serialized bytes covers every
  // field at once.
  EXPECT_EQ(answer->legs(0).charge_stop().SerializeAsString(), a.SerializeAsString());
  EXPECT_FALSE(answer->legs(1).has_charge_stop());
  EXPECT_EQ(answer->legs(2).charge_stop().SerializeAsString(), b.SerializeAsString());
  // An empty path is timed by distance at 19.5 m/s, about 51.3 s, whereas the missing path of the
  // next leg gives 0.
  EXPECT_NEAR(answer->legs(2).duration_s(), 1000 / 19.5, 1e-9);
  EXPECT_EQ(answer->legs(3).duration_s(), 0.0);  // no path of its own
  // Four legs of 1000 m and 500 Wh give 4.0 km and 2.0 kWh. Three of them are timed, about 154 s
  // in all, which rounds to 3 min, and two stops of 20 min make 40.
  EXPECT_EQ(answer->message(), "EV route ready: 4.0km, stops=2, energy=2.0kWh, drive=3min, charge=40min");
}

TEST_F(RouteV2Test, SummaryTextCountersAndTelemetryLine) {
  ScopedCapture capture("info");
  EvRouteFastResult plan = along_given_route({1, 2}, 12'345, 60, 50);
  // The stop is added after the plan was built, so the totals have to be summed again.
  plan.route.legs[0].charge_stop = stop(3, 5, 55);
  plan = with_totals(plan);
  // Set after the totals, which would put the leg's 1000 Wh back.
  plan.route.total_energy_wh = 2540;
  script(plan);
  const auto t0 = steady_clock::now();
  // The start and end readings of one call, which make its duration exactly 40 ms.
  times_ = {t0, t0 + milliseconds(40)};
  const auto answer = calculate(request(2));
  ASSERT_TRUE(answer.has_value());
  // 12,345 m at 19.5 m/s is 633 s.
  EXPECT_EQ(answer->message(), "EV route ready: 12.3km, stops=1, energy=2.5kWh, drive=11min, charge=20min");
  EXPECT_TRUE(answer->success());
  EXPECT_TRUE(answer->has_summary());
  EXPECT_EQ(answer->summary().distance_m(), 12'345.0);
  // One route raises the route counters and leaves the search counter alone.
  const RuntimeMetrics after_one = state_.metrics->snapshot();
  EXPECT_EQ(after_one.route_requests, 1u);
  EXPECT_EQ(after_one.route_total_ms, 40u);
  EXPECT_EQ(after_one.search_requests, 0u);
  EXPECT_EQ(routing::test::count_containing(capture.messages(Level::Info),
                                             "Route telemetry: request_ms=40, total_requests=1, avg_ms=40.0"),
            1u);

  // Ties round to even, as printf does: 250 m is "0.2".
  script(along_given_route({1, 2}, 250, 60, 50));
  // With the 40 ms of the first call this makes 45 ms over two requests, the average of 22.5 in
  // the line below.
  times_ = {t0, t0 + milliseconds(5)};
  EXPECT_EQ(calculate(request(2))->message(), "EV route ready: 0.2km, stops=0, energy=1.0kWh, drive=0min, charge=0min");
  EXPECT_EQ(routing::test::count_containing(capture.messages(Level::Info),
                                             "Route telemetry: request_ms=5, total_requests=2, avg_ms=22.5"),
            1u);

  // A route with nothing in it still has its summary message.
  script(EvRouteFastResult{});
  // Both queued times are used up, so this call runs on the real clock.
  const auto empty = calculate(request(2));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has_summary());
}

TEST_F(RouteV2Test, FailuresEndTheCallUncounted) {
  EvRouteFastResult outside = along_given_route({1, 2}, 100, 1, 1);
  // Names node 99 in a corridor of five nodes, a plan that contradicts its own graph.
  outside.leg_paths = {{0, 99}};
  outside.detour_graph = corridor();
  EvRouteFastResult stops_short = along_given_route({1, 2}, 100, 1, 1);
  stops_short.incomplete = velmora_routing::EvPlanIncomplete{2'500.0, "no road"};
  // Takes the corridor and the coordinates away but keeps the path. With no graph loaded in the
  // manager either, there is nothing left to read the path on.
  EvRouteFastResult no_graph = outside;
  no_graph.detour_graph.reset();
  no_graph.geometry.reset();

  // Planning failures count legs from 1, so the second plan fails on "leg 2", while the complaint
  // about node 99 counts the plan's legs from 0.
  struct Case {
    std::vector<std::variant<EvRouteFastResult, std::string>> plans;
    rpc::Status status;
  } cases[] = {
      {{along_given_route({1, 2}, 100, 1, 1), std::string("No charger in reach")},
       rpc::Status::internal("EV routing failed on leg 2: No charger in reach")},
      {{std::string("boom")}, rpc::Status::internal("EV routing failed on leg 1: boom")},
      {{along_given_route({1, 2}, 100, 1, 1), stops_short},
       rpc::Status::internal(
           "EV routing failed on leg 2: EV route is incomplete: it ends 2.5 km short of the destination (no road)")},
      {{no_graph}, rpc::Status::failed_precondition("No mapped graph loaded")},
      {{outside}, rpc::Status::internal("EV route leg 0 names node 99 outside its graph (5 nodes)")},
  };
  for (auto& c : cases) {
    // Replaces the whole queue, so a plan left over from one case cannot serve the next.
    plans_.assign(c.plans.begin(), c.plans.end());
    // Three points ask for two plans, but the last two cases script just one. Their expected
    // errors concern that plan, not a missing script, so each plan is checked before the next leg
    // is planned.
    const auto answer = calculate(request(3));
    ASSERT_FALSE(answer.has_value()) << c.status.message();
    EXPECT_EQ(answer.error(), c.status);
  }
  // None of the failed calls reached the counters, not even those whose first leg had succeeded.
  EXPECT_EQ(state_.metrics->snapshot().route_requests, 0u);
}

// A plan on the mapped graph leaves "coarse" active; every leg gives back the
// label it began on, however the call ends with it.
TEST_F(RouteV2Test, EveryWayOutOfALegGivesTheActiveLabelBack) {
  fixtures::ScratchDir dir;
  // Two graphs under different labels, so that a leg can move from one to the other and the return
  // can be seen.
  routing::test::save(dir.path() / "coarse.bin", routing::test::line_graph(47.2, 8.2, 5));
  routing::test::save(dir.path() / "p.bin", routing::test::line_graph(47.2, 8.2, 3));
  const routing_store::PartitionMeta parts[] = {routing::test::partition("P", "p.bin", 47.0, 8.0, 47.5, 8.5)};
  fixtures::write_routing_manifest(dir.path() / "m.json", "coarse.bin", parts);
  routing::GraphManager& manager = *state_.graph_manager;
  ASSERT_TRUE(manager.load_mapped_graph_from_manifest(dir.path() / "m.json"));
  // The label every leg below begins on. Later rounds of the loop rely on the previous one having
  // restored it.
  ASSERT_TRUE(manager.switch_active_graph_label("P"));

  enum class End { Answer, CancelledAfterThePlan, PlanError, NoRoute };
  for (const End end : {End::Answer, End::CancelledAfterThePlan, End::PlanError, End::NoRoute}) {
    const auto cancel = common::CancellationToken::make();
    RoutingRuntimeServiceImpl impl(
        state_, nullptr, [&](const EvLegPlanRequest&) -> common::Result<routing::EvRouteOutcome> {
          // Notes the label and then switches to the coarse graph, so the active label has changed
          // by the time any of the four endings is taken.
          std::optional<std::string> began_on = manager.active_graph_label();
          if (!manager.switch_active_graph_label(routing::kCoarseLabel)) return common::fail("no coarse graph");
          // An error carries no outcome and therefore no `began_on`, so the label has to come back
          // without the planner's help.
          if (end == End::PlanError) return common::fail("boom");
          EvRouteFastResult plan = along_given_route({1, 2}, 100, 1, 1);
          if (end == End::NoRoute) plan.incomplete = velmora_routing::EvPlanIncomplete{2'500.0, "no road"};
          // Cancelled after the switch and with the plan already made, so the caller meets the
          // cancellation when it takes the outcome.
          if (end == End::CancelledAfterThePlan) cancel.cancel();
          auto failure = routing::plan_failure(plan);
          return routing::EvRouteOutcome{std::move(plan), std::move(began_on), "coarse", std::move(failure)};
        });
    // Calls the service directly instead of through the fixture's helper, which passes a default
    // context and no token of its own.
    const auto answer = impl.calculate(request(2), cancel);
    EXPECT_EQ(answer.has_value(), end == End::Answer) << static_cast<int>(end);
    // Checked after the successful ending as well: an answer must not leave the coarse graph
    // active either.
    EXPECT_EQ(manager.active_graph_label(), std::string("P")) << static_cast<int>(end);
  }
}

// ---- estimates ----

TEST_F(RouteV2Test, EstimatesAnswerEveryOutcomeWithAMessage) {
  fixtures::ScratchDir dir;
  // Made before any graph is loaded and kept for all cases, so the load further down also shows
  // that the graph is looked up on each call.
  RoutingRuntimeServiceImpl impl = service();
  const auto estimate = [&impl](std::vector<std::int64_t> ids) {
    ::routing::EstimateRouteTimesV2Request r;
    r.mutable_route_node_ids()->Add(ids.begin(), ids.end());
    return impl.estimate(r);
  };
  EXPECT_EQ(estimate({1000, 1001}).message(), "No binary graph loaded. Call LoadGraphFile first.");
  ASSERT_TRUE(state_.graph_manager->load_mapped_graph(
      routing::test::save(dir.path() / "line.bin", routing::test::line_graph(47.0, 8.0, 5))));
  const auto line = state_.graph_manager->active_graph();
  const double t = routing::edge_drive_time_s(line->edge(routing::first_edge_between(*line, 0, 1).value()));

  // A repeated id is a step of no length, not a missing edge: 1000, 1001, 1001, 1002 counts four
  // nodes but two edges, 152 m, printed as 0.2 km. Node 999 does not exist, while 1000 and 1002
  // both do but are not neighbours. Failures report zero distance and time.
  struct Case {
    std::vector<std::int64_t> ids;
    bool success;
    std::string message;
    double distance_m;
    double seconds;
  } cases[] = {
      {{}, false, "At least 2 route_node_ids required", 0, 0},
      {{1000}, false, "At least 2 route_node_ids required", 0, 0},
      {{1000, 1000}, true, "Drive stats along 2 nodes: 0.0 km, 0 min", 0, 0},
      {{1000, 1001, 1001, 1002}, true, "Drive stats along 4 nodes: 0.2 km, 1 min", 152, 2 * t},
      {{1000, 999}, false, "OSM node 999 not found on active routable graph", 0, 0},
      {{1000, 1002}, false, "No directed edge from OSM 1000 to 1002 on active graph", 0, 0},
  };
  for (const auto& c : cases) {
    const auto answer = estimate(c.ids);
    EXPECT_EQ(answer.success(), c.success) << c.message;
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_NEAR(answer.distance_m(), c.distance_m, 1e-3) << c.message;
    EXPECT_NEAR(answer.duration_s(), c.seconds, 1e-9) << c.message;
  }
}

}  // namespace
}  // namespace vantrel::services
