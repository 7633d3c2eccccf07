// The EV planner along a given route, with charger detours on a corridor graph
// or on the mapped graph.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ev_test_support.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/ev_routing_fast.hpp"

using namespace velmora_routing;
using namespace velmora_routing::ev_test;
using vantrel::common::log::Level;
using vantrel::common::log::ScopedCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Runs the reference-path EV planner on small synthetic graphs and checks its legs, battery
// levels, geometry, errors and log lines. Trip builds a graph, a corridor copy of it and a
// reference path from one line of junctions. Its plan() sends the same inputs to either planner
// entry point, so a test can loop over both forms with one set of expectations. Each 1 km edge
// costs about 0.2006 kWh, so stops and levels can be worked out by hand. A ScopedCapture must
// exist before the plan runs.
constexpr std::size_t kSteps = 1'000'000;

enum class Form { Mapped, Corridor };

std::string form_name(Form form) { return form == Form::Mapped ? "mapped" : "corridor"; }

// The graph, its corridor twin and a reference along junctions 0 … last.
struct Trip {
  // Members are initialised in declaration order: line must come before g, which is opened from
  // it, and g before corridor, which copies it. corridor_of keeps the node indices, so a path of
  // indices means the same in both graphs.
  explicit Trip(LineGraph l, std::uint32_t last) : line(std::move(l)), g(line.open()), corridor(corridor_of(g)) {
    reference = reference_along(g, line_path(0, last));
  }
  std::expected<EvRouteFastResult, RouteFindError> plan(Form form, const EvPlanParams& params,
                                                        const std::vector<ChargingStation>& stations,
                                                        std::size_t max_steps = kSteps) const {
    if (form == Form::Mapped) {
      return plan_ev_route_from_reference_path(g, reference, p.routing, p.ev(), params, stations, max_steps);
    }
    return plan_ev_route_from_reference_path_corridor(corridor, reference, p.routing, p.ev(), params, stations,
                                                      max_steps);
  }

  LineGraph line;
  MappedGraph g;
  std::shared_ptr<const CorridorGraph> corridor;
  EvReferencePath reference;
  Profiles p;
};

// A 40 km trip with one station on a side road at junction 20.
struct StationTrip {
  LineGraph line{41};
  // The member order matters: spur() adds a node and two edges to line, so it must run before the
  // station is placed on that node and before trip copies line. After junctions 0 to 40 the new
  // node gets index 41.
  std::uint32_t spur = line.spur(20);
  std::vector<ChargingStation> stations = {station_on(line, spur, 1)};
  Trip trip{line, 40};
};

// Points are stored as (lat, lon) but the result's geometry is a flat list of lon, lat: {47.0,
// 10.0} becomes 10.0, 47.0.
std::vector<double> lon_lat(std::span<const std::pair<double, double>> points) {
  std::vector<double> out;
  for (const auto& [lat, lon] : points) {
    out.push_back(lon);
    out.push_back(lat);
  }
  return out;
}

TEST(EvReferencePath, FromPolyline) {
  EXPECT_FALSE(ev_reference_from_polyline({}, {}));
  EXPECT_FALSE(ev_reference_from_polyline({1}, {{47.0, 10.0}}));
  EXPECT_FALSE(ev_reference_from_polyline({1, 2, 3}, {{47.0, 10.0}, {47.009, 10.0}}));

  const auto r = ev_reference_from_polyline({1, 2}, {{47.0, 10.0}, {47.009, 10.0}});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->node_ids, ElementsAre(1, 2));
  ASSERT_EQ(r->edges.size(), 1u);
  const GraphEdge& e = r->edges[0];
  // The length is the great-circle distance, about 1,000.75 m for 0.009° of latitude, compared
  // exactly after the same narrowing to float.
  EXPECT_EQ(e.length_m, static_cast<float>(vantrel::common::haversine_m(47.0, 10.0, 47.009, 10.0)));
  EXPECT_NEAR(e.length_m, 1000.75f, 0.01f);
  EXPECT_EQ(e.maxspeed_kmh, 80);
  EXPECT_FALSE(e.highway);
  EXPECT_FALSE(e.country);
  EXPECT_EQ(e.target, 0u);
  EXPECT_EQ(e.elev_from_m, 0.0f);
  EXPECT_FALSE(e.toll || e.has_elevation || e.flag1 || e.flag2);
}

TEST(EvReferencePath, PlacementBudget) {
  // The budget stays between 10,000 and 48,000 steps: 1,000 is raised, 20,000 passes unchanged and
  // 5,000,000 is cut.
  EXPECT_EQ(reference_placement_budget(0), 10'000u);
  EXPECT_EQ(reference_placement_budget(1'000), 10'000u);
  EXPECT_EQ(reference_placement_budget(20'000), 20'000u);
  EXPECT_EQ(reference_placement_budget(5'000'000), 48'000u);
}

TEST(EvPlanReference, TripTheBatteryCovers) {
  const Trip trip(LineGraph(11), 10);
  for (const Form form : {Form::Mapped, Form::Corridor}) {
    SCOPED_TRACE(form_name(form));
    const auto result = trip.plan(form, ev_test::params(10.0, 10.0, 1.0, 9.0), {});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->route.legs.size(), 1u);
    const RouteLeg& leg = result->route.legs[0];
    EXPECT_EQ(leg.osm_node_ids, trip.reference.node_ids);
    EXPECT_FALSE(leg.charge_stop);
    EXPECT_EQ(leg.distance_m, 10'000.0);
    EXPECT_EQ(leg.battery_start_kwh, 10.0);
    EXPECT_EQ(leg.battery_end_kwh, level_after(10.0, 10));
    EXPECT_EQ(result->route.final_battery_kwh, leg.battery_end_kwh);
    // A leg that follows the reference has no searched node path, so its entry is present but
    // empty.
    EXPECT_THAT(result->leg_paths, ElementsAre(IsEmpty()));
    ASSERT_TRUE(result->geometry);
    EXPECT_EQ(*result->geometry, lon_lat(trip.reference.points));
    EXPECT_EQ(result->detour_graph, form == Form::Corridor ? trip.corridor : nullptr);
  }
}

TEST(EvPlanReference, InvalidReferencesAndEndsThatDoNotSnap) {
  const EvPlanParams params = ev_test::params(10.0, 10.0, 1.0, 9.0);
  for (const Form form : {Form::Mapped, Form::Corridor}) {
    SCOPED_TRACE(form_name(form));
    // Each defect starts from a fresh Trip, so the planner meets one at a time: first 9 edges for
    // 11 points, then 10 node ids for 11 points.
    Trip bad = Trip(LineGraph(11), 10);
    bad.reference.edges.pop_back();
    EXPECT_EQ(bad.plan(form, params, {}).error(), RouteFindError::unreachable());
    bad = Trip(LineGraph(11), 10);
    bad.reference.node_ids.pop_back();
    EXPECT_EQ(bad.plan(form, params, {}).error(), RouteFindError::unreachable());
    // The first point 5.5 km west of every road; the trip itself would be covered.
    bad = Trip(LineGraph(11), 10);
    bad.reference.points.front().second -= 0.072;
    EXPECT_EQ(bad.plan(form, params, {}).error(), RouteFindError::unreachable());
  }
}

TEST(EvPlanReference, InfeasibleWithoutStations) {
  const Trip trip(LineGraph(41), 40);
  for (const Form form : {Form::Mapped, Form::Corridor}) {
    ScopedCapture capture;
    // The 40 km cost about 8.02 kWh, twice the 4 kWh on board. With no stations at all the plan
    // ends in an error, not in a leg below the reserve.
    const auto result = trip.plan(form, ev_test::params(10.0, 4.0, 1.0, 9.0), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RouteFindError::unreachable());
    EXPECT_THAT(capture.messages(Level::Warn),
                ElementsAre("Reference EV: trip infeasible on initial charge and no compatible charging stations "
                            "loaded"));
  }
}

TEST(EvPlanReference, StopThenRemainderAlongTheReference) {
  // 6 kWh, reserve 1: the battery runs low at point 25. Points 24 (1.19 kWh)
  // and 8 are examined; from 8 the station at junction 20 is 12 km away.
  const StationTrip f;
  const Trip& trip = f.trip;
  const std::uint32_t spur = f.spur;
  const std::vector<ChargingStation>& stations = f.stations;
  for (const Form form : {Form::Mapped, Form::Corridor}) {
    SCOPED_TRACE(form_name(form));
    ScopedCapture capture;
    // 24 edges leave 6 − 4.81 = 1.19 kWh and the 25th would leave 0.99, under the reserve. Point 8
    // still has about 4.40 kWh, enough for the 12 km to junction 20 (2.41 kWh) and the side road.
    const auto result = trip.plan(form, ev_test::params(10.0, 6.0, 1.0, 9.0), stations);
    ASSERT_TRUE(result);
    const EvRouteResult& route = result->route;
    ASSERT_EQ(route.legs.size(), 2u);

    const RouteLeg& detour = route.legs[0];
    ASSERT_TRUE(detour.charge_stop);
    EXPECT_EQ(detour.charge_stop->station_name, "Station #1");
    // The leg runs from point 0, not from point 8 where the stop was planned: 20 edges of 1 km
    // plus the 100 m side road.
    EXPECT_NEAR(detour.distance_m, 20'100.0, 1e-6);
    EXPECT_EQ(detour.battery_start_kwh, 6.0);
    // Charged for the 32 km from point 8, where the stop was planned.
    double leg_wh = 0.0;
    // 32 edges cost 6.42 kWh, so the target is 1.0 + 6.42 + 1.0 = 8.42 kWh, below the 9 kWh passed
    // as charge_to.
    for (int e = 8; e < 40; ++e) leg_wh += kWh1000m;
    EXPECT_DOUBLE_EQ(detour.charge_stop->charge_to_kwh, 1.0 + leg_wh / 1000.0 + 1.0);
    std::vector<std::uint32_t> detour_path = line_path(0, 20);
    detour_path.push_back(spur);
    EXPECT_EQ(result->leg_paths[0], detour_path);

    // The rest starts at the station, drives back to point 20 of the reference and follows it.
    const RouteLeg& rest = route.legs[1];
    EXPECT_FALSE(rest.charge_stop);
    std::vector<std::int64_t> rest_ids = {trip.g.node_osm_id(spur)};
    rest_ids.insert(rest_ids.end(), trip.reference.node_ids.begin() + 20, trip.reference.node_ids.end());
    EXPECT_EQ(rest.osm_node_ids, rest_ids);
    EXPECT_EQ(rest.osm_node_ids.front(), detour.osm_node_ids.back());
    EXPECT_DOUBLE_EQ(rest.distance_m, 20'100.0);
    double back_wh = 0.0;  // the side road from the station back to junction 20
    const EdgeRange back = trip.g.out_edge_range(spur);
    // The return edge is found by its target. If there were none, back_wh would stay 0 and the
    // assertion after the loop would stop the test.
    for (std::uint32_t e = back.first; e < back.end; ++e) {
      if (trip.g.edge(e).target == 20) back_wh = trip.p.ev().compute_energy_inline(trip.g.edge(e));
    }
    ASSERT_GT(back_wh, 0.0);
    EXPECT_NEAR(rest.energy_wh, back_wh + 20 * kWh1000m, 1e-9);
    EXPECT_EQ(rest.battery_start_kwh, detour.charge_stop->charge_to_kwh);
    // This is an exact comparison, so the subtractions must follow the planner's order: first the
    // side road, then the 20 edges one by one.
    EXPECT_EQ(rest.battery_end_kwh, level_after(detour.charge_stop->charge_to_kwh - back_wh / 1000.0, 20));
    EXPECT_TRUE(result->leg_paths[1].empty());
    EXPECT_EQ(route.charge_stop_count, 1u);
    EXPECT_DOUBLE_EQ(route.total_distance_m, 40'200.0);
    EXPECT_FALSE(result->incomplete);

    std::vector<double> geometry;
    for (const std::uint32_t v : detour_path) {
      geometry.push_back(trip.g.node_lon(v));
      geometry.push_back(trip.g.node_lat(v));
    }
    // The station appears twice, as the end of the detour and the start of the rest, and so does
    // junction 20, passed on both legs: 22 + 1 + 21 = 44 points, or 88 numbers.
    geometry.push_back(trip.g.node_lon(spur));
    geometry.push_back(trip.g.node_lat(spur));
    const auto tail = lon_lat(std::span(trip.reference.points).subspan(20));
    geometry.insert(geometry.end(), tail.begin(), tail.end());
    EXPECT_EQ(result->geometry, geometry);

    const auto infos = capture.messages(Level::Info);
    EXPECT_THAT(infos, Contains("  [ref] Place stop #1: ? (#1) near ref[8], snap 0m"));
    EXPECT_THAT(infos, Contains(fmt::format("EV (reference geometry): 40 spine edges, detour={}, snap 0 -> 40",
                                            form == Form::Mapped ? "coarse-mmap" : "fine-corridor")));
    if (form == Form::Corridor) {
      EXPECT_THAT(infos, Contains(fmt::format("EV detour: fine corridor union ({} nodes), reference spine 41 nodes",
                                              trip.g.node_count())));
    }
  }
}

TEST(EvPlanReference, StraightLineEstimateDecides) {
  // From point 8 (4.4 kWh) the station's side road is only 1 km long, but the
  // estimate counts the straight line: 15 km passes, 18 km would leave less than the reserve.
  for (const double east_deg : {0.2, 0.24}) {
    // The 1 km road is far shorter than the straight line to its end, which separates the driving
    // cost from the estimate. At 0.2006 kWh per km, 15.1 km would leave about 4.40 − 3.04 = 1.36
    // kWh, but 18.2 km only 0.75.
    LineGraph line(41);
    const std::uint32_t spur = line.spur(8, 1000.0, east_deg);
    // The station takes its position from line, so this must come before line is moved into the
    // trip.
    const std::vector<ChargingStation> stations = {station_on(line, spur, 3)};
    const Trip trip(std::move(line), 40);
    ScopedCapture capture;
    const auto result = trip.plan(Form::Mapped, ev_test::params(10.0, 6.0, 1.0, 9.0), stations);
    ASSERT_TRUE(result);
    if (east_deg == 0.2) {
      EXPECT_EQ(result->route.charge_stop_count, 1u);
    } else {
      // Finding no station in reach ends the placement with warnings, not with an error, unlike a
      // plan with an empty station list.
      EXPECT_EQ(result->route.charge_stop_count, 0u);
      ASSERT_EQ(result->route.legs.size(), 1u);  // straight to the destination, below the reserve
      EXPECT_LT(result->route.final_battery_kwh, 1.0);
      EXPECT_THAT(capture.messages(Level::Warn),
                  ElementsAre("No reachable station near reference path[0..25]; aborting",
                              "No reachable station found during forward placement (reference path)"));
    }
  }
}

TEST(EvPlanReference, DetourThatExhaustsItsBudget) {
  // Placement searches with at least 10,000 steps, the legs with the 5 given.
  // The first leg already fails: a plan without any leg is the search's error.
  const StationTrip f;
  for (const Form form : {Form::Mapped, Form::Corridor}) {
    SCOPED_TRACE(form_name(form));
    ScopedCapture capture;
    // The error carries 5, the budget of the leg search, so it was not the placement that ran out;
    // the captured placement message shows that a stop had already been chosen.
    const auto result = f.trip.plan(form, ev_test::params(10.0, 6.0, 1.0, 9.0), f.stations, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RouteFindError::steps_exhausted(5));
    EXPECT_THAT(capture.messages(Level::Info), Contains("  [ref] Place stop #1: ? (#1) near ref[8], snap 0m"));
    EXPECT_THAT(capture.messages(Level::Warn),
                ElementsAre(fmt::format("Reference EV: cannot route detour 0 -> {}: StepsExhausted {{ max_steps: 5 }}",
                                        f.spur)));
  }
}

TEST(EvPlanReference, ReplanNeverReturnsToAVisitedStation) {
  // The only station is at junction 12. After charging there (to the 6.5 kWh
  // capacity) the rest from point 12 is still short, and the re-plan — whose walk
  // starts from the 6 kWh initial level — would pick the same station again.
  LineGraph line(41);
  const std::uint32_t spur = line.spur(12);
  const std::vector<ChargingStation> stations = {station_on(line, spur, 9)};
  const Trip trip(std::move(line), 40);
  // After the stop, the 28 km from junction 12 cost about 5.62 kWh and leave at most 0.88 of 6.5,
  // under the reserve. The outcome must be the same with stops to spare and with the limit used up
  // by the first one.
  for (const std::size_t limit : {std::size_t{20}, std::size_t{1}}) {
    SCOPED_TRACE(limit);
    ScopedCapture capture;
    const auto result = trip.plan(Form::Corridor, ev_test::params(6.5, 6.0, 1.0, 6.5, limit), stations);
    ASSERT_TRUE(result);
    const EvRouteResult& route = result->route;
    ASSERT_EQ(route.legs.size(), 2u);
    EXPECT_EQ(route.legs[0].charge_stop->station_id, 9);
    EXPECT_EQ(route.legs[0].charge_stop->charge_to_kwh, 6.5);
    EXPECT_FALSE(route.legs[1].charge_stop);
    // This last leg has a node path of its own, ending at junction 40, whereas a leg along the
    // reference has an empty one.
    EXPECT_EQ(result->leg_paths[1].back(), 40u);
    EXPECT_LT(route.final_battery_kwh, 1.0);
  }
}

TEST(EvPlanReference, StopLimitOfZero) {
  const StationTrip f;
  ScopedCapture capture;
  // The trip needs a stop, and a limit of 0 does not rule out the first one: the plan keeps it and
  // placement ends with the warning.
  const auto result = f.trip.plan(Form::Mapped, ev_test::params(10.0, 6.0, 1.0, 9.0, 0), f.stations);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->route.charge_stop_count, 1u);
  EXPECT_THAT(capture.messages(Level::Warn), Contains("Reached max charge stops (0) during reference placement"));
}

}  // namespace
