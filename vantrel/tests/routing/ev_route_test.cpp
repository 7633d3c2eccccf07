// EV routes end to end on the small partitioned region: the reference route
// from the pipeline, the corridor and mapped-graph planners, the fallback and
// its errors, plug filtering, and the active label left for the caller.

#include "routing/ev_route.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/partitioned_region.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/route_pipeline.hpp"
#include "small_region_test_support.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {
namespace {

using common::log::Level;
using common::log::ScopedCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::lerp;
using velmora_routing::EvPlanParams;

constexpr std::size_t kSteps = 2'000'000;

EvPlanParams params(double capacity, double initial, double min, double charge_to) {
  EvPlanParams p;
  p.battery_capacity_kwh = capacity;
  p.initial_kwh = initial;
  p.min_kwh = min;
  p.charge_to_kwh = charge_to;
  return p;
}

const EvPlanParams kFullBattery = params(75.0, 75.0, 7.5, 60.0);
const EvPlanParams kLowBattery = params(10.0, 4.0, 1.0, 9.0);  // some 15 km before the reserve
// The same start with a pack large enough for one stop to cover a trip across the region.
const EvPlanParams kLowBatteryLargePack = params(20.0, 4.0, 1.0, 18.0);

TEST(EvRouteParams, DefaultsFromTheVehicle) {
  const velmora_routing::EvConfig config;
  const EvPlanParams p = default_ev_params(config, std::nullopt);
  EXPECT_EQ(p.battery_capacity_kwh, 75.0);
  EXPECT_EQ(p.initial_kwh, 75.0);
  EXPECT_EQ(p.min_kwh, 7.5);
  EXPECT_NEAR(p.charge_to_kwh, 60.0, 1e-6);
  EXPECT_FALSE(p.max_charge_power_kw);
  EXPECT_EQ(p.max_charge_stops, 20u);
  EXPECT_EQ(default_ev_params(config, 30.0).initial_kwh, 30.0);

  velmora_routing::EvConfig set;
  set.battery_capacity_kwh = 50.0f;
  set.initial_charge_kwh = 40.0f;
  set.min_charge_kwh = 4.0f;
  set.charge_target_pct = 0.5f;
  set.max_charge_power_kw = 11.0f;
  GraphManager manager;
  manager.set_ev_config(set);
  const EvPlanParams q = default_ev_params(manager, std::nullopt);
  EXPECT_EQ(q.battery_capacity_kwh, 50.0);
  EXPECT_EQ(q.initial_kwh, 40.0);
  EXPECT_EQ(q.min_kwh, 4.0);
  EXPECT_EQ(q.charge_to_kwh, 25.0);
  EXPECT_EQ(q.max_charge_power_kw, 11.0);
  EXPECT_EQ(default_ev_params(manager, 12.5).initial_kwh, 12.5);
}

// Three nodes in a row (0 → 1 → 2) and a node 3 that 1 reaches; no edge 0 → 2.
MergedCorridorGraph small_merged_graph() {
  std::vector<MergedNode> nodes = {{10, 47.0f, 10.0f}, {11, 47.01f, 10.0f}, {12, 47.02f, 10.0f}, {13, 47.01f, 10.01f}};
  auto edge = [](std::uint32_t target, std::uint8_t highway, float length) {
    MergedEdge e;
    e.target = target;
    e.highway_code = highway;
    e.length_m = length;
    e.maxspeed_kmh = 50;
    return e;
  };
  std::vector<std::vector<MergedEdge>> out = {
      {edge(1, 4, 1100.0f), edge(1, 11, 1500.0f)},  // the first stored edge to 1 counts
      {edge(2, 0, 1200.0f), edge(3, 12, 800.0f)},
      {edge(1, 0, 1200.0f)},
      {},
  };
  return MergedCorridorGraph(std::move(nodes), out, {{10, 11, 12}});
}

TEST(EvRouteMerged, ReferenceAlongAMergedPath) {
  const MergedCorridorGraph merged = small_merged_graph();
  const std::uint32_t path[] = {0, 1, 2};
  const auto reference = ev_reference_from_merged(merged, path);
  ASSERT_TRUE(reference) << reference.error().message();
  EXPECT_THAT(reference->node_ids, ElementsAre(10, 11, 12));
  EXPECT_EQ(reference->points[1], (std::pair<double, double>{47.01f, 10.0f}));
  ASSERT_EQ(reference->edges.size(), 2u);
  EXPECT_EQ(reference->edges[0].highway, "primary");
  EXPECT_EQ(reference->edges[0].length_m, 1100.0f);
  EXPECT_EQ(reference->edges[0].target, 0u);
  EXPECT_EQ(reference->edges[1].highway, "motorway");

  // A pair no edge joins is an error of the request, not the end of the process.
  const std::uint32_t broken[] = {0, 2};
  EXPECT_EQ(ev_reference_from_merged(merged, broken).error().message(),
            "EV routing: merged corridor path has no edge between consecutive nodes");
}

TEST(EvRouteMerged, TheMergedGraphServesAsTheCorridor) {
  const auto merged = std::make_shared<const MergedCorridorGraph>(small_merged_graph());
  const std::shared_ptr<const velmora_routing::CorridorGraph> corridor = merged;  // shared, not copied
  EXPECT_EQ(corridor->osm_ids()[3], 13);
  EXPECT_EQ(corridor->lat()[1], 47.01f);
  EXPECT_EQ(corridor->in_degree(), (std::vector<std::uint32_t>{0, 3, 1, 1}));
  EXPECT_EQ(corridor->turn_restrictions(), (std::vector<velmora_routing::RestrictionTriple>{{10, 11, 12}}));
  const auto edge = corridor->find_out_edge(1, 3);
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, merged->out_edges(1)[1].to_graph_edge());
  EXPECT_EQ(edge->highway, "service");
  EXPECT_EQ(edge->target, 3u);
}

TEST(EvRoutePlanFailure, LegsBelowEmptyOrAPlanThatStopsShort) {
  using velmora_routing::RouteLeg;
  const auto plan = [](std::vector<double> ends, std::optional<velmora_routing::EvPlanIncomplete> incomplete) {
    velmora_routing::EvRouteFastResult p;
    for (const double end : ends) p.route.legs.push_back(RouteLeg{{}, std::nullopt, 1000.0, 200.0, 5.0, end});
    p.incomplete = std::move(incomplete);
    return p;
  };
  const velmora_routing::EvPlanIncomplete short_by{152'345.0, "leg 3 to the destination could not be routed: why"};
  struct Case {
    velmora_routing::EvRouteFastResult plan;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {plan({3.0, 0.0}, std::nullopt), std::nullopt},  // empty on arrival is still a route
      {plan({3.0, -1.26, 2.0}, std::nullopt),
       "EV route is not feasible: the battery runs out on leg 2 (-1.3 kWh); no reachable charging station can fix it"},
      {plan({-0.04}, std::nullopt),
       "EV route is not feasible: the battery runs out on leg 1 (-0.0 kWh); no reachable charging station can fix it"},
      {plan({3.0, 2.0}, short_by),
       "EV route is incomplete: it ends 152.3 km short of the destination (leg 3 to the destination could not be "
       "routed: why)"},
      // Running out comes first: the car would not even get to where the plan ends.
      {plan({-2.0, 2.0}, short_by),
       "EV route is not feasible: the battery runs out on leg 1 (-2.0 kWh); no reachable charging station can fix it"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_failure(c.plan), c.failure);
}

// ---------------------------------------------------------------------------

class EvRouteRegionTest : public test::SmallRegionTest {
protected:
  void TearDown() override { ::unsetenv("CHARGER_OVERLAY_MANIFEST"); }

  // Loads the stations as the service does: from a charger overlay.
  void load_stations(const std::vector<fixtures::ChargerEntry>& stations) {
    const auto manifest = dir_->path() / fmt::format("overlay-{}.json", overlay_count_++);
    fixtures::write_charger_overlay(manifest, stations, manifest.stem().string() + "-records.json");
    ::setenv("CHARGER_OVERLAY_MANIFEST", manifest.c_str(), 1);
    ASSERT_EQ(manager_.load_charging_stations(), stations.size());
  }

  common::Result<EvRouteOutcome> ev_route(LatLon a, LatLon b, const std::optional<EvPlanParams>& p,
                                          std::string_view profile = "ev-default") {
    return calculate_ev_route(manager_, a, b, profile, std::nullopt, kSteps, p, std::nullopt);
  }

  static inline int overlay_count_ = 0;
};

fixtures::ChargerEntry charger(std::int64_t id, LatLon at, float power_kw, std::string plugs) {
  fixtures::ChargerEntry c;
  c.id = id;
  c.lat = at.lat;
  c.lon = at.lon;
  c.power_kw = power_kw;
  c.plug_types = std::move(plugs);
  return c;
}

TEST_F(EvRouteRegionTest, ErrorsOfTheRouteAndTheProfile) {
  const LatLon a = lerp(part("p0-0"), 0.3, 0.3);
  const LatLon b = lerp(part("p0-0"), 0.7, 0.6);
  EXPECT_EQ(ev_route(a, b, std::nullopt).error().message(), "No binary graph loaded. Call LoadGraphFile first.");

  ASSERT_TRUE(manager_.load_mapped_graph(region_->whole));
  EXPECT_EQ(ev_route(a, b, std::nullopt, "car-fast").error().message(),
            "Car profiles are disabled for EV routing. Use ev-default or ev-efficient.");
  ScopedCapture capture("warn");
  EXPECT_EQ(ev_route(a, b, std::nullopt, "Ev-default").error().message(),
            "Car profiles are disabled for EV routing. Use ev-default or ev-efficient.");
  EXPECT_THAT(capture.messages(Level::Warn), Contains("Unknown profile 'Ev-default', falling back to car-fast"));

  // Both ends on one node: a route of one point is no reference.
  const LatLon near_a = {a.lat + 0.0001, a.lon};
  EXPECT_EQ(ev_route(a, near_a, std::nullopt).error().message(),
            "EV routing: non-EV route produced insufficient geometry for a reference path");
}

TEST_F(EvRouteRegionTest, TripTheBatteryCoversOnOneGraphFile) {
  ASSERT_TRUE(manager_.load_mapped_graph(region_->whole));
  const auto outcome = ev_route(lerp(part("p0-0"), 0.3, 0.3), lerp(part("p1-1"), 0.6, 0.6), kFullBattery);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->plan.route.legs.size(), 1u);
  EXPECT_EQ(outcome->plan.route.charge_stop_count, 0u);
  EXPECT_THAT(outcome->plan.leg_paths, ElementsAre(IsEmpty()));
  ASSERT_TRUE(outcome->plan.geometry);
  EXPECT_EQ(outcome->plan.geometry->size(), 2 * outcome->plan.route.legs[0].osm_node_ids.size());
  EXPECT_FALSE(outcome->plan.detour_graph);
  EXPECT_EQ(outcome->plan.path_graph, manager_.active_graph());
  EXPECT_EQ(outcome->detour_label, "coarse");
  EXPECT_FALSE(outcome->label_to_restore);
}

TEST_F(EvRouteRegionTest, FallbackWithoutCompatibleStations) {
  ASSERT_TRUE(manager_.load_mapped_graph(region_->whole));
  const LatLon a = lerp(part("p0-0"), 0.3, 0.3);
  const LatLon b = lerp(part("p2-2"), 0.7, 0.7);
  {
    ScopedCapture capture("warn");
    EXPECT_EQ(ev_route(a, b, kLowBattery).error().message(),
              "No charging stations available for the configured plug types (loaded 0 stations, 0 compatible). Load "
              "charger data or adjust EV plug filter.");
    EXPECT_THAT(capture.messages(Level::Warn),
                Contains("Reference-aligned EV plan failed (No drivable route found between these points on the "
                         "loaded map (disconnected network or impassable roads).); falling back to coarse graph-only "
                         "EV"));
  }
  load_stations({charger(1, a, 50.0f, "Type2"), charger(2, b, 50.0f, "Type2")});
  velmora_routing::EvConfig config;
  config.plug_types = {"CCS"};
  manager_.set_ev_config(config);
  EXPECT_EQ(ev_route(a, b, kLowBattery).error().message(),
            "No charging stations available for the configured plug types (loaded 2 stations, 0 compatible). Load "
            "charger data or adjust EV plug filter.");
}

TEST_F(EvRouteRegionTest, StopsOnlyAtStationsWithTheVehiclesPlugs) {
  // Across the region: the route comes from a merged corridor, and a 4 kWh start
  // needs a stop. Two stations stand a sixth of the way: a strong one with the
  // wrong plug right on the route, a weaker one with the right plug beside it.
  ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(region_->manifest));
  const LatLon a = lerp(part("p0-0"), 0.3, 0.3);
  const LatLon b = lerp(part("p2-2"), 0.7, 0.7);
  const LatLon waypoints[] = {a, b};
  const auto route = calculate_route_fast_outcome(manager_, waypoints, "ev-default", kSteps, std::nullopt, std::nullopt);
  ASSERT_TRUE(route && route->merged_corridor);
  const LatLon sixth = route->geometry[route->geometry.size() / 6];
  load_stations({charger(1, sixth, 150.0f, "Type2"), charger(2, {sixth.lat + 0.0005, sixth.lon}, 50.0f, "CCS, Type2")});

  for (const auto& [plugs, expected] : {std::pair{std::vector<std::string>{"ccs"}, 2}, std::pair{std::vector<std::string>{}, 1}}) {
    velmora_routing::EvConfig config;
    config.plug_types = plugs;
    manager_.set_ev_config(config);
    const auto outcome = ev_route(a, b, kLowBatteryLargePack);
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto& legs = outcome->plan.route.legs;
    ASSERT_GE(legs.size(), 2u);
    ASSERT_TRUE(legs[0].charge_stop);
    EXPECT_EQ(legs[0].charge_stop->station_id, expected);
    EXPECT_EQ(outcome->detour_label, "merged-corridor");
    ASSERT_TRUE(outcome->plan.detour_graph);
    // Leg paths index the corridor.
    EXPECT_EQ(outcome->plan.detour_graph->osm_ids()[outcome->plan.leg_paths[0].back()],
              legs[0].osm_node_ids.back());
  }
}

// The totals, charges and levels of a plan agree with its legs, and every leg
// after a stop starts at that stop's station.
void expect_consistent_legs(const velmora_routing::EvRouteFastResult& plan, const EvPlanParams& p) {
  const auto& route = plan.route;
  double distance = 0.0;
  double energy = 0.0;
  double minutes = 0.0;
  std::size_t stops = 0;
  for (std::size_t i = 0; i < route.legs.size(); ++i) {
    const auto& leg = route.legs[i];
    distance += leg.distance_m;
    energy += leg.energy_wh;
    if (i == 0) {
      EXPECT_EQ(leg.battery_start_kwh, p.initial_kwh);
    } else {
      const auto& before = route.legs[i - 1];
      ASSERT_TRUE(before.charge_stop) << i;
      EXPECT_EQ(leg.osm_node_ids.front(), before.osm_node_ids.back()) << "leg " << i << " starts elsewhere";
      EXPECT_EQ(leg.battery_start_kwh, before.charge_stop->charge_to_kwh) << i;
    }
    if (leg.charge_stop) {
      ++stops;
      minutes += leg.charge_stop->charge_minutes;
      EXPECT_NEAR(leg.charge_stop->charged_kwh, leg.charge_stop->charge_to_kwh - leg.battery_end_kwh, 1e-9) << i;
      EXPECT_NEAR(leg.charge_stop->charge_minutes,
                  leg.charge_stop->charged_kwh / static_cast<double>(leg.charge_stop->charge_power_kw) * 60.0, 1e-9);
    }
    EXPECT_GE(leg.battery_end_kwh, 0.0) << i;
  }
  EXPECT_NEAR(route.total_distance_m, distance, 1e-6);
  EXPECT_NEAR(route.total_energy_wh, energy, 1e-6);
  EXPECT_NEAR(route.total_charge_minutes, minutes, 1e-9);
  EXPECT_EQ(route.charge_stop_count, stops);
  EXPECT_EQ(route.final_battery_kwh, route.legs.back().battery_end_kwh);
}

// A low battery and one station beside the route, a road off it, shortly before
// the battery runs low: one stop, and the leg after it drives from the station
// back to the route, on the mapped graph and on the fine corridor alike.
TEST_F(EvRouteRegionTest, TheLegAfterAStopStartsAtTheStation) {
  const LatLon a = lerp(part("p0-0"), 0.3, 0.3);
  const LatLon b = lerp(part("p2-2"), 0.7, 0.7);
  const LatLon ends[] = {a, b};
  const velmora_routing::MappedGraph whole = velmora_routing::MappedGraph::open(region_->whole).value();
  struct Case {
    bool manifest;
    std::string detour;
  };
  for (const Case& c : {Case{false, "coarse"}, Case{true, "merged-corridor"}}) {
    SCOPED_TRACE(c.detour);
    ASSERT_TRUE(c.manifest ? manager_.load_mapped_graph_from_manifest(region_->manifest)
                           : manager_.load_mapped_graph(region_->whole));
    // Where the battery of the reference runs low, as the planner will see it.
    auto route = calculate_route_fast_outcome(manager_, ends, "ev-default", kSteps, std::nullopt, std::nullopt);
    ASSERT_TRUE(route) << route.error().message();
    ASSERT_EQ(route->merged_corridor.has_value(), c.manifest);
    const std::vector<std::int64_t> ids = route->osm_node_ids;
    std::vector<std::pair<double, double>> points;
    for (const LatLon& q : route->geometry) points.emplace_back(q.lat, q.lon);
    const auto reference = c.manifest ? ev_reference_from_merged(*route->merged_corridor->graph, route->merged_corridor->path)
                                      : common::Result<velmora_routing::EvReferencePath>(
                                            *velmora_routing::ev_reference_from_polyline(ids, points));
    ASSERT_TRUE(reference);
    const auto profile = velmora_routing::RoutingProfile::by_name_with_config("ev-default", manager_.ev_config());
    const auto sim = velmora_routing::simulate_battery_reference(*reference, *profile.ev(), kLowBatteryLargePack.initial_kwh,
                                                                 kLowBatteryLargePack.min_kwh);
    ASSERT_TRUE(sim.first_below_min);
    const std::size_t k = *sim.first_below_min;
    ASSERT_GT(k, 4u);
    // The station stands on a junction next to route point k − 3 that the route does not pass.
    const auto on_route = whole.find_routable_node_by_osm_id(ids[k - 3]);
    ASSERT_TRUE(on_route);
    std::optional<std::uint32_t> beside;
    const auto range = whole.out_edge_range(*on_route);
    for (std::uint32_t e = range.first; e < range.end && !beside; ++e) {
      const std::uint32_t t = whole.edge(e).target;
      if (std::ranges::find(ids, whole.node_osm_id(t)) == ids.end() && whole.is_routable_both_directions(t) &&
          velmora_routing::node_has_non_mainline_access(whole, t)) {
        beside = t;
      }
    }
    ASSERT_TRUE(beside);
    load_stations({charger(1, {whole.node_lat(*beside), whole.node_lon(*beside)}, 50.0f, "CCS")});

    const auto outcome = ev_route(a, b, kLowBatteryLargePack);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_FALSE(outcome->failure) << *outcome->failure;
    EXPECT_EQ(outcome->detour_label, c.detour);
    const auto& legs = outcome->plan.route.legs;
    ASSERT_EQ(legs.size(), 2u);
    ASSERT_TRUE(legs[0].charge_stop);
    EXPECT_EQ(legs[0].charge_stop->station_id, 1);
    EXPECT_EQ(legs[0].osm_node_ids.back(), whole.node_osm_id(*beside));
    expect_consistent_legs(outcome->plan, kLowBatteryLargePack);
    // The second leg ends where the route ends; its points are the plan's, after the first leg's.
    EXPECT_EQ(legs[1].osm_node_ids.back(), ids.back());
    ASSERT_TRUE(outcome->plan.geometry);
    EXPECT_EQ(outcome->plan.geometry->size(), 2 * (legs[0].osm_node_ids.size() + legs[1].osm_node_ids.size()));
  }
}

// A low battery and no station within reach: the plan on the route, and the
// whole-trip plan after it, run out of battery. The answer keeps the plan but
// is no route.
TEST_F(EvRouteRegionTest, ATripThatRunsOutOfBatteryIsNoRoute) {
  ASSERT_TRUE(manager_.load_mapped_graph(region_->whole));
  const LatLon a = lerp(part("p0-0"), 0.3, 0.3);
  const LatLon b = lerp(part("p2-2"), 0.7, 0.7);
  load_stations({charger(1, {a.lat + 1.0, a.lon}, 50.0f, "CCS")});  // 110 km north
  ScopedCapture capture("warn");
  const auto outcome = ev_route(a, b, kLowBattery);
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto& legs = outcome->plan.route.legs;
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_LT(legs[0].battery_end_kwh, 0.0);
  EXPECT_EQ(outcome->failure,
            fmt::format("EV route is not feasible: the battery runs out on leg 1 ({:.1f} kWh); no reachable charging "
                        "station can fix it",
                        legs[0].battery_end_kwh));
  EXPECT_EQ(outcome->plan.route.total_distance_m, legs[0].distance_m);
  EXPECT_EQ(test::count_containing(capture.messages(Level::Warn),
                                   "Reference-aligned EV plan failed (EV route is not feasible: the battery runs out "
                                   "on leg 1 ("),
            1u);
}

TEST_F(EvRouteRegionTest, PlanOnTheCoarseGraphLeavesItActive) {
  // Both ends in one partition: the pipeline answers there, the charger detours
  // are searched on the coarse graph, and "coarse" stays active until restored.
  ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(region_->manifest));
  const LatLon a = lerp(part("p0-0"), 0.2, 0.2);
  const LatLon b = lerp(part("p0-0"), 0.7, 0.6);
  const auto outcome = ev_route(a, b, kFullBattery);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->detour_label, "coarse");
  EXPECT_FALSE(outcome->plan.detour_graph);
  EXPECT_EQ(outcome->label_to_restore, "coarse");
  EXPECT_EQ(manager_.active_graph_label(), "coarse");
  EXPECT_EQ(outcome->plan.path_graph, manager_.active_graph());

  // Restoring goes back to the partition of the trip.
  ASSERT_TRUE(manager_.switch_active_graph_label("p0-0"));
  const auto again = ev_route(a, b, kFullBattery);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->label_to_restore, "p0-0");
  EXPECT_EQ(manager_.active_graph_label(), "coarse");
  manager_.restore_graph_label_after_ev_route(again->label_to_restore, a, b);
  EXPECT_EQ(manager_.active_graph_label(), "p0-0");
}

TEST_F(EvRouteRegionTest, CoarseGraphFarFromTheTrip) {
  // A manifest whose coarse graph lies 100 km away: the partition answers the
  // route, but neither the reference planner nor the fallback can snap to the coarse graph.
  const auto far = test::save(dir_->path() / "far-coarse.vlmr", test::line_graph(48.0, 11.5, 5));
  const auto manifest = dir_->path() / "far-manifest.json";
  fixtures::write_routing_manifest(manifest, far.filename().string(), region_->partitions);
  ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(manifest));
  const LatLon a = lerp(part("p0-0"), 0.2, 0.2);
  ScopedCapture capture("warn");
  const auto outcome = ev_route(a, lerp(part("p0-0"), 0.7, 0.6), kFullBattery);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            fmt::format("No routable node within 5km of start ({}, {})", common::log::plain(a.lat),
                        common::log::plain(a.lon)));
  EXPECT_EQ(test::count_containing(capture.messages(Level::Warn), "Reference-aligned EV plan failed (No drivable"),
            1u);
}

}  // namespace
}  // namespace vantrel::routing
