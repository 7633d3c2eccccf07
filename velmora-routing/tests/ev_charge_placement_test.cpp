// Battery simulation, candidate scores, station snapping and the forward
// placement of charging stops on the mapped graph.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ev_test_support.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/ev_routing_fast.hpp"

using namespace velmora_routing;
using namespace velmora_routing::ev_test;
using vantrel::common::log::Level;
using vantrel::common::log::ScopedCapture;
using ::testing::ElementsAre;

namespace {

constexpr double kE = kWh1000m / 1000.0;  // kWh of one 1 km junction-to-junction edge

TEST(EvBatterySim, EnergyCalibration) {
  const Profiles p;
  GraphEdge edge;
  edge.length_m = 1000.0f;
  EXPECT_EQ(static_cast<double>(p.ev().compute_energy_inline(edge)), kWh1000m);
  edge.highway = "unclassified";
  edge.highway_code = kUnclassified;
  EXPECT_EQ(static_cast<double>(p.ev().compute_energy_inline(edge)), kWh1000m);
}

TEST(EvBatterySim, LevelsAlongALine) {
  LineGraph line(4);
  const MappedGraph g = line.open();
  const Profiles p;
  const std::vector<std::uint32_t> path = {0, 1, 2, 3};
  const BatterySim sim = simulate_battery(g, path, p.ev(), 1.5, 1.0);
  ASSERT_EQ(sim.soc_kwh.size(), 4u);
  EXPECT_EQ(sim.soc_kwh[0], 1.5);
  EXPECT_NEAR(sim.soc_kwh[1], 1.29942385864257812, 1e-12);
  EXPECT_NEAR(sim.soc_kwh[2], 1.09884771728515625, 1e-12);
  EXPECT_NEAR(sim.soc_kwh[3], 0.89827157592773437, 1e-12);
  EXPECT_EQ(sim.first_below_min, 3u);  // 1.099 at node 2 is above the reserve
  EXPECT_FALSE(sim.feasible);
  EXPECT_THAT(sim.edge_energy_wh, ElementsAre(kWh1000m, kWh1000m, kWh1000m));
  EXPECT_THAT(sim.edge_length_m, ElementsAre(1000.0, 1000.0, 1000.0));
  EXPECT_EQ(sim.total_energy_wh, 3 * kWh1000m);
  EXPECT_EQ(sim.total_length_m, 3000.0);
}

TEST(EvBatterySim, ShortPathsAndMissingEdges) {
  LineGraph line(3);
  const MappedGraph g = line.open();
  const Profiles p;
  for (const std::vector<std::uint32_t>& path : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{1}}) {
    const BatterySim sim = simulate_battery(g, path, p.ev(), 50.0, 7.5);
    EXPECT_THAT(sim.soc_kwh, ElementsAre(50.0));
    EXPECT_TRUE(sim.feasible);
    EXPECT_FALSE(sim.first_below_min);
    EXPECT_EQ(sim.total_energy_wh, 0.0);
    EXPECT_EQ(sim.total_length_m, 0.0);
  }

  // No road joins 0 and 2: nothing is counted, and a level equal to the reserve is not below it.
  ScopedCapture capture;
  const std::vector<std::uint32_t> gap = {0, 2};
  const BatterySim sim = simulate_battery(g, gap, p.ev(), 5.0, 5.0);
  EXPECT_THAT(sim.soc_kwh, ElementsAre(5.0, 5.0));
  EXPECT_THAT(sim.edge_length_m, ElementsAre(0.0));
  EXPECT_TRUE(sim.feasible);
  EXPECT_THAT(capture.messages(Level::Warn), ElementsAre("Edge not found in graph: node 0 -> node 2"));
}

TEST(EvCandidateScore, Table) {
  struct Case {
    double distance_m;
    std::optional<float> power_kw;
    std::optional<double> vehicle_max;
    double score;
  };
  const Case cases[] = {
      {250.0, 50.0f, std::nullopt, 0.1},
      {0.0, 25.0f, std::nullopt, 0.1},
      {0.0, std::nullopt, std::nullopt, 7.0 / 250.0},  // unknown power scores as 7 kW
      {0.0, 0.2f, std::nullopt, 0.5 / 250.0},          // floored at 0.5 kW
      {0.0, 0.0f, std::nullopt, 0.5 / 250.0},
      {0.0, 150.0f, 11.0, 11.0 / 250.0},               // capped by the vehicle
      {750.0, std::nullopt, 3.0, 3.0 / 1000.0},
      // A NaN power or cap is ignored, as fmax and fmin ignore it.
      {0.0, std::nanf(""), std::nullopt, 0.5 / 250.0},
      {0.0, std::nanf(""), 11.0, 0.5 / 250.0},
      {0.0, 25.0f, std::nan(""), 25.0 / 250.0},
      {0.0, std::numeric_limits<float>::infinity(), 11.0, 11.0 / 250.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(candidate_score(c.distance_m, c.power_kw, c.vehicle_max), c.score)
        << c.distance_m << " m, " << c.power_kw.value_or(-1.0f) << " kW";
  }
}

TEST(EvStationSnap, NonMainlineAccess) {
  LineGraph net(0);
  const std::uint32_t a = net.add_node(kLat0, kLon0);
  const std::uint32_t b = net.add_node(kLat0 + 0.001, kLon0);
  const std::uint32_t c = net.add_node(kLat0 + 0.002, kLon0);
  const std::uint32_t lone = net.add_node(kLat0 + 0.003, kLon0);
  net.road(a, b, 120.0, kMotorwayLink);
  net.road(b, a, 120.0, kMotorwayLink);
  {
    const MappedGraph g = net.open();
    EXPECT_FALSE(node_has_non_mainline_access(g, a));
    EXPECT_FALSE(node_has_non_mainline_access(g, lone));
  }
  net.road(c, a, 120.0, kUnclassified);  // one entering side road is enough
  {
    const MappedGraph g = net.open();
    EXPECT_TRUE(node_has_non_mainline_access(g, a));
    EXPECT_TRUE(node_has_non_mainline_access(g, c));  // by its own out-edge
    EXPECT_FALSE(node_has_non_mainline_access(g, b));
  }
  net.road(b, c, 120.0, 255);  // no class counts as off the mainline
  EXPECT_TRUE(node_has_non_mainline_access(net.open(), b));
}

TEST(EvStationSnap, PrefersNodesOffTheMainline) {
  // A motorway junction right at the station and a side road 300 m away.
  LineGraph net(0);
  const std::uint32_t j = net.add_node(kLat0, kLon0);
  const std::uint32_t k = net.add_node(kLat0 + 0.003, kLon0);
  const std::uint32_t side = net.add_node(kLat0 - 0.0027, kLon0);
  net.road(j, k, 400.0, 0);
  net.road(k, j, 400.0, 0);
  net.road(k, side, 800.0, kUnclassified);
  net.road(side, k, 800.0, kUnclassified);
  const MappedGraph g = net.open();
  const auto snap = snap_station_to_graph(g, station_at(1, kLat0, kLon0));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->node, side);
  EXPECT_NEAR(snap->distance_m, 300.0, 1.0);
  // k touches a side road as well; j alone does not.
  EXPECT_FALSE(node_has_non_mainline_access(g, j));
}

// A 40 km line, a station on a side road at junction 4; the battery (4 kWh,
// reserve 1) first drops below the reserve at junction 15.
struct PlacementFixture {
  LineGraph line{41};
  std::uint32_t spur_a = line.spur(4);
  std::vector<ChargingStation> stations = {station_on(line, spur_a, 101, 50.0f, "OpA")};
  MappedGraph g = line.open();
  Profiles p;
  std::vector<std::uint32_t> path = line_path(0, 40);
};

TEST(EvChargePlacement, ChoosesTheLatestPointTheStationCanBeReachedFrom) {
  PlacementFixture f;
  const EvPlanParams params = ev_test::params(10.0, 4.0, 1.0, 9.0);
  const std::span<const std::uint32_t> segment = std::span(f.path).first(16);
  const BatterySim sim = simulate_battery(f.g, segment, f.p.ev(), 4.0, 1.0);
  ASSERT_EQ(sim.first_below_min, 15u);  // 4 − 15 × 0.2006 = 0.991

  // Index 14 (1.19 kWh) is too close to the reserve, index 4 accepts the station,
  // and the look-ahead moves on while the detour back stays feasible: from 9 it
  // costs 5.1 km (1.17 kWh left), from 10 it would cost 6.1 km (0.77 kWh).
  const auto point = find_best_charge_point(f.g, segment, sim, params, f.p.ev(), f.p.routing, f.stations, {},
                                            1'000'000);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->index, 9u);
  EXPECT_EQ(point->station, &f.stations[0]);

  const std::int64_t excluded[] = {101};
  EXPECT_FALSE(find_best_charge_point(f.g, segment, sim, params, f.p.ev(), f.p.routing, f.stations, excluded,
                                      1'000'000));

  ScopedCapture capture;
  const std::vector<Waypoint> plan =
      build_charge_plan(f.g, f.path, params, f.p.ev(), f.p.routing, f.stations, 40, 1'000'000);
  ASSERT_EQ(plan.size(), 2u);
  ASSERT_TRUE(plan[0].station);
  EXPECT_EQ(plan[0].station->id, 101);
  EXPECT_EQ(plan[0].node, f.spur_a);
  double leg_wh = 0.0;
  for (int i = 9; i < 40; ++i) leg_wh += kWh1000m;
  EXPECT_DOUBLE_EQ(plan[0].leg_energy_kwh, leg_wh / 1000.0);  // from junction 9, where the walk resumed
  EXPECT_FALSE(plan[1].station);
  EXPECT_EQ(plan[1].node, 40u);
  EXPECT_EQ(plan[1].leg_energy_kwh, 0.0);
  EXPECT_THAT(capture.messages(Level::Info), ElementsAre("  Place stop #1: OpA (#101) near path[9], snap 0m"));
  EXPECT_TRUE(capture.messages(Level::Warn).empty());
}

TEST(EvChargePlacement, FarPhaseWithoutLookAhead) {
  // The battery first drops below the reserve at junction 25: both phases
  // examine 24, 14 and 4. The station is 12 km east of junction 14 (2 km of road):
  // only the 20 km radius finds it, and no later point is tried after it.
  LineGraph line(41);
  const std::uint32_t far = line.spur(14, 2000.0, 0.16);
  const std::vector<ChargingStation> stations = {station_on(line, far, 7)};
  const MappedGraph g = line.open();
  const Profiles p;
  const std::vector<std::uint32_t> path = line_path(0, 25);
  const EvPlanParams params = ev_test::params(10.0, 6.0, 1.0, 9.0);
  const BatterySim sim = simulate_battery(g, path, p.ev(), 6.0, 1.0);
  ASSERT_EQ(sim.first_below_min, 25u);
  const auto point = find_best_charge_point(g, path, sim, params, p.ev(), p.routing, stations, {}, 1'000'000);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->index, 14u);
}

TEST(EvChargePlacement, OnlyTheBest48CandidatesAreTried) {
  // Strong stations whose side road is 15 km long (never reachable with this
  // battery) outscore a weak one on a short side road.
  for (const int blockers : {47, 48}) {
    LineGraph line(41);
    const std::uint32_t unreachable = line.spur(4, 15'000.0, 0.002);
    const std::uint32_t near = line.spur(4);
    std::vector<ChargingStation> stations;
    for (int i = 0; i < blockers; ++i) stations.push_back(station_on(line, unreachable, 200 + i, 150.0f));
    stations.push_back(station_on(line, near, 9, 1.0f));
    const MappedGraph g = line.open();
    const Profiles p;
    const std::vector<Waypoint> plan = build_charge_plan(g, line_path(0, 40), ev_test::params(10.0, 4.0, 1.0, 9.0),
                                                         p.ev(), p.routing, stations, 40, 1'000'000);
    if (blockers == 47) {
      ASSERT_EQ(plan.size(), 2u);
      EXPECT_EQ(plan[0].station->id, 9);
    } else {
      ASSERT_EQ(plan.size(), 1u) << "the 49th candidate must not be tried";
    }
  }
}

TEST(EvChargePlacement, AStationIsUsedOnlyOnce) {
  // The station stands at junction 12. The first stop uses it (near junction 12);
  // the second segment (12..32, from 5 kWh) could reach it again from junction 21.
  LineGraph line(41);
  const std::uint32_t spur = line.spur(12);
  const std::vector<ChargingStation> stations = {station_on(line, spur, 5)};
  const MappedGraph g = line.open();
  const Profiles p;
  ScopedCapture capture;
  const std::vector<Waypoint> plan = build_charge_plan(g, line_path(0, 40), ev_test::params(10.0, 4.0, 1.0, 5.0),
                                                       p.ev(), p.routing, stations, 40, 1'000'000);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].station->id, 5);
  // Placement lines name a station without operator or network "?".
  EXPECT_THAT(capture.messages(Level::Info), ElementsAre("  Place stop #1: ? (#5) near path[12], snap 0m"));
  EXPECT_THAT(capture.messages(Level::Warn), ElementsAre("No reachable station found near path[12..32]; aborting"));
}

TEST(EvChargePlacement, StartBelowTheReserve) {
  PlacementFixture f;
  ScopedCapture capture;
  const std::vector<Waypoint> plan = build_charge_plan(f.g, f.path, ev_test::params(10.0, 0.5, 1.0, 9.0), f.p.ev(),
                                                       f.p.routing, f.stations, 40, 1'000'000);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_FALSE(plan[0].station);
  EXPECT_EQ(plan[0].node, 40u);
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre("No reachable station found near path[0..1]; aborting",
                          "No reachable station found during forward placement"));
}

TEST(EvChargePlacement, AStopLimitOfZeroStillPlacesOneStop) {
  PlacementFixture f;
  ScopedCapture capture;
  const std::vector<Waypoint> plan = build_charge_plan(f.g, f.path, ev_test::params(10.0, 4.0, 1.0, 9.0, 0),
                                                       f.p.ev(), f.p.routing, f.stations, 40, 1'000'000);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].station->id, 101);
  EXPECT_THAT(capture.messages(Level::Warn), ElementsAre("Reached max charge stops (0) during planning"));
}

TEST(EvChargePlacement, RouteTheBatteryCoversGetsNoStop) {
  PlacementFixture f;
  ScopedCapture capture;
  const std::vector<Waypoint> plan = build_charge_plan(f.g, f.path, ev_test::params(10.0, 10.0, 1.0, 9.0), f.p.ev(),
                                                       f.p.routing, f.stations, 40, 1'000'000);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_THAT(capture.messages(Level::Warn), ElementsAre("No reachable station found during forward placement"));
}

}  // namespace
