// The EV planner on the mapped graph: single legs, charge amounts and times,
// leg repair by top-up and by an earlier station, and early ends.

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
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

constexpr std::size_t kSteps = 1'000'000;

std::vector<std::int64_t> osm_ids(const MappedGraph& g, const std::vector<std::uint32_t>& path) {
  std::vector<std::int64_t> ids;
  for (const std::uint32_t v : path) ids.push_back(g.node_osm_id(v));
  return ids;
}

double spur_kwh(const Profiles& p, double length_m) {
  GraphEdge edge;
  edge.length_m = static_cast<float>(length_m);
  return static_cast<double>(p.ev().compute_energy_inline(edge)) / 1000.0;
}

TEST(EvStationCharge, AmountsAndTimes) {
  struct Case {
    std::optional<float> station_kw;
    std::optional<double> vehicle_max_kw;
    double arrival;
    double charged, charge_to, minutes;
    float power;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // reserve 7.5 + next leg 20 + 1 = 28.5 kWh
      {50.0f, std::nullopt, 10.0, 18.5, 28.5, 18.5 / 50.0 * 60.0, 50.0f},
      {std::nullopt, std::nullopt, 10.0, 18.5, 28.5, 18.5 / 50.0 * 60.0, 50.0f},  // unknown power: 50 kW
      {150.0f, 11.0, 10.0, 18.5, 28.5, 18.5 / 11.0 * 60.0, 11.0f},
      {50.0f, std::nullopt, 40.0, 0.0, 40.0, 0.0, 50.0f},  // arriving above the target: nothing charged
      // Powers that would make the time infinite: the station counts as unknown, the vehicle as uncapped.
      {0.0f, std::nullopt, 10.0, 18.5, 28.5, 18.5 / 50.0 * 60.0, 50.0f},
      {-3.0f, std::nullopt, 10.0, 18.5, 28.5, 18.5 / 50.0 * 60.0, 50.0f},
      {std::numeric_limits<float>::quiet_NaN(), std::nullopt, 10.0, 18.5, 28.5, 18.5 / 50.0 * 60.0, 50.0f},
      {std::numeric_limits<float>::infinity(), std::nullopt, 10.0, 18.5, 28.5, 18.5 / 50.0 * 60.0, 50.0f},
      {22.0f, 0.0, 10.0, 18.5, 28.5, 18.5 / 22.0 * 60.0, 22.0f},
      {22.0f, -1.0, 10.0, 18.5, 28.5, 18.5 / 22.0 * 60.0, 22.0f},
      {22.0f, nan, 10.0, 18.5, 28.5, 18.5 / 22.0 * 60.0, 22.0f},
  };
  for (const Case& c : cases) {
    EvPlanParams params = ev_test::params(60.0, 60.0, 7.5, 48.0);
    params.max_charge_power_kw = c.vehicle_max_kw;
    ChargingStation station = station_at(3, 0.0, 0.0, c.station_kw);
    const LegChargeStop stop = station_charge(station, 20.0, c.arrival, params);
    SCOPED_TRACE(testing::Message() << c.station_kw.value_or(-99.0f) << " kW, max " << c.vehicle_max_kw.value_or(-99.0));
    EXPECT_DOUBLE_EQ(stop.charged_kwh, c.charged);
    EXPECT_DOUBLE_EQ(stop.charge_to_kwh, c.charge_to);
    EXPECT_DOUBLE_EQ(stop.charge_minutes, c.minutes);
    EXPECT_TRUE(std::isfinite(stop.charge_minutes));
    EXPECT_EQ(stop.charge_power_kw, c.power);
    EXPECT_EQ(stop.station_name, "Station #3");
    EXPECT_EQ(stop.station_id, 3);
  }
  // Never beyond the capacity.
  const LegChargeStop capped = station_charge(station_at(3, 0, 0), 80.0, 10.0, ev_test::params(60.0, 60.0, 7.5, 48.0));
  EXPECT_EQ(capped.charge_to_kwh, 60.0);
}

TEST(EvPlanMapped, TripTheBatteryCovers) {
  LineGraph line(11);
  const MappedGraph g = line.open();
  const Profiles p;
  const auto result = plan_ev_route(g, 0, 10, p.routing, p.ev(), ev_test::params(10.0, 10.0, 1.0, 9.0), {}, kSteps);
  ASSERT_TRUE(result);
  const EvRouteResult& route = result->route;
  ASSERT_EQ(route.legs.size(), 1u);
  const RouteLeg& leg = route.legs[0];
  EXPECT_EQ(leg.osm_node_ids, osm_ids(g, line_path(0, 10)));
  EXPECT_FALSE(leg.charge_stop);
  EXPECT_EQ(leg.distance_m, 10'000.0);
  EXPECT_EQ(leg.energy_wh, 10 * kWh1000m);
  EXPECT_EQ(leg.battery_start_kwh, 10.0);
  EXPECT_EQ(leg.battery_end_kwh, level_after(10.0, 10));
  EXPECT_EQ(route.total_distance_m, 10'000.0);
  EXPECT_EQ(route.total_energy_wh, 10 * kWh1000m);
  EXPECT_EQ(route.total_charge_minutes, 0.0);
  EXPECT_EQ(route.charge_stop_count, 0u);
  EXPECT_EQ(route.final_battery_kwh, leg.battery_end_kwh);
  EXPECT_THAT(result->leg_paths, ElementsAre(line_path(0, 10)));
  EXPECT_FALSE(result->geometry);
  EXPECT_FALSE(result->detour_graph);
}

TEST(EvPlanMapped, SameStartAndEnd) {
  LineGraph line(3);
  const MappedGraph g = line.open();
  const Profiles p;
  const auto result = plan_ev_route(g, 1, 1, p.routing, p.ev(), ev_test::params(10.0, 10.0, 1.0, 9.0), {}, kSteps);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->route.legs.size(), 1u);
  EXPECT_EQ(result->route.legs[0].distance_m, 0.0);
  EXPECT_THAT(result->leg_paths, ElementsAre(ElementsAre(1u)));
}

TEST(EvPlanMapped, UnreachableDestinationIsTheSearchError) {
  LineGraph line(3);
  const std::uint32_t island = line.add_node(kLat0 + 0.05, kLon0 + 0.05);
  const std::uint32_t other = line.add_node(kLat0 + 0.051, kLon0 + 0.05);
  line.road(island, other, 200.0);
  line.road(other, island, 200.0);
  const MappedGraph g = line.open();
  const Profiles p;
  const auto result =
      plan_ev_route(g, 0, island, p.routing, p.ev(), ev_test::params(10.0, 10.0, 1.0, 9.0), {}, kSteps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), RouteFindError::unreachable());
}

// The placement puts the stop near junction 9, but the station stands at
// junction 4: the car charges for 31 km and has 36 km left, so the second leg
// falls short of the reserve.
struct ShortLegFixture {
  LineGraph line{41};
  std::uint32_t spur_a = line.spur(4);
  std::uint32_t spur_b = line.spur(34);
  std::vector<ChargingStation> stations = {station_on(line, spur_a, 101), station_on(line, spur_b, 102, 25.0f)};
  MappedGraph g = line.open();
  Profiles p;
};

TEST(EvPlanMapped, ShortLegRepairedByAnEarlierStation) {
  // With an 8 kWh battery the first stop charges full, so it cannot top up.
  ShortLegFixture f;
  const double spur = spur_kwh(f.p, 100.0);
  ScopedCapture capture;
  const auto result = plan_ev_route(f.g, 0, 40, f.p.routing, f.p.ev(), ev_test::params(8.0, 4.0, 1.0, 7.5),
                                    f.stations, kSteps);
  ASSERT_TRUE(result);
  const EvRouteResult& route = result->route;
  ASSERT_EQ(route.legs.size(), 3u);

  const RouteLeg& first = route.legs[0];
  ASSERT_TRUE(first.charge_stop);
  const double arrival_a = level_after(4.0, 4) - spur;
  EXPECT_NEAR(first.battery_end_kwh, arrival_a, 1e-12);
  EXPECT_EQ(first.charge_stop->station_name, "Station #101");  // a planned stop: display name
  EXPECT_EQ(first.charge_stop->charge_to_kwh, 8.0);           // 1 + 6.2 + 1 capped by the capacity
  EXPECT_NEAR(first.charge_stop->charged_kwh, 8.0 - arrival_a, 1e-12);

  // The replacement: station B, reached from A over 30.2 km, charged to the plan's 7.5 kWh.
  const RouteLeg& second = route.legs[1];
  ASSERT_TRUE(second.charge_stop);
  EXPECT_EQ(second.charge_stop->station_id, 102);
  EXPECT_EQ(second.charge_stop->station_name, "?");
  EXPECT_EQ(second.battery_start_kwh, 8.0);
  EXPECT_NEAR(second.distance_m, 30'200.0, 1e-6);
  const double arrival_b = 8.0 - 30 * kWh1000m / 1000.0 - 2 * spur;
  EXPECT_NEAR(second.battery_end_kwh, arrival_b, 1e-9);
  EXPECT_EQ(second.charge_stop->charge_to_kwh, 7.5);
  EXPECT_NEAR(second.charge_stop->charged_kwh, 7.5 - arrival_b, 1e-9);
  EXPECT_NEAR(second.charge_stop->charge_minutes, (7.5 - arrival_b) / 25.0 * 60.0, 1e-9);
  EXPECT_EQ(second.charge_stop->charge_power_kw, 25.0f);

  const RouteLeg& last = route.legs[2];
  EXPECT_FALSE(last.charge_stop);
  EXPECT_EQ(last.battery_start_kwh, 7.5);
  EXPECT_NEAR(last.distance_m, 6'100.0, 1e-6);
  EXPECT_EQ(route.charge_stop_count, 2u);
  EXPECT_DOUBLE_EQ(route.total_charge_minutes,
                   first.charge_stop->charge_minutes + second.charge_stop->charge_minutes);
  EXPECT_DOUBLE_EQ(route.total_distance_m, first.distance_m + second.distance_m + last.distance_m);
  EXPECT_EQ(route.final_battery_kwh, last.battery_end_kwh);
  ASSERT_EQ(result->leg_paths.size(), 3u);
  EXPECT_EQ(result->leg_paths[1].front(), f.spur_a);
  EXPECT_EQ(result->leg_paths[1].back(), f.spur_b);
  EXPECT_EQ(result->leg_paths[2].back(), 40u);
  // Every leg after a stop starts at that stop's station.
  for (std::size_t i = 1; i < route.legs.size(); ++i) {
    EXPECT_EQ(result->leg_paths[i].front(), result->leg_paths[i - 1].back()) << i;
    EXPECT_EQ(route.legs[i].osm_node_ids.front(), route.legs[i - 1].osm_node_ids.back()) << i;
  }
  EXPECT_FALSE(result->incomplete);

  const auto warns = capture.messages(Level::Warn);
  EXPECT_THAT(warns, Contains(fmt::format("  Leg {} -> 40: infeasible (battery 8.0 -> 0.8 kWh, short 0.2 kWh)",
                                          f.spur_a)));
  const auto infos = capture.messages(Level::Info);
  EXPECT_THAT(infos, Contains("    Replaced with ? (#102, snap 0m), 30.2 km, battery 8.0 -> 1.9, charge to 7.5 "
                              "(+5.6, 13 min)"));
  EXPECT_THAT(infos, Contains("    Remainder on original path feasible (6.0 km), no more stops"));
  EXPECT_THAT(infos, Contains("  Leg (final): 6.1 km, 1.2 kWh, battery 7.5 -> 6.3"));
}

// A top-up charges exactly the shortfall, so the re-simulated arrival equals the
// reserve in exact arithmetic and rounding decides whether the leg is feasible.
// The two fixtures below are pinned to one outcome each.
TEST(EvPlanMapped, ShortLegToppedUpAtThePreviousStop) {
  // Reserve 0.5, start at 5 kWh: the stop is planned near junction 13 and charges
  // to 0.5 + 27 km + 1 = 6.9 kWh, 0.8 kWh short of the 36.1 km to the destination.
  ShortLegFixture f;
  ScopedCapture capture;
  const auto result = plan_ev_route(f.g, 0, 40, f.p.routing, f.p.ev(), ev_test::params(10.0, 5.0, 0.5, 9.0),
                                    f.stations, kSteps);
  ASSERT_TRUE(result);
  const EvRouteResult& route = result->route;
  ASSERT_EQ(route.legs.size(), 2u);
  const double planned = 0.5 + 27 * kWh1000m / 1000.0 + 1.0;
  const double arrival_short = planned - spur_kwh(f.p, 100.0) - 36 * kWh1000m / 1000.0;
  const double shortfall = 0.5 - arrival_short;
  const LegChargeStop& stop = *route.legs[0].charge_stop;
  const double arrival_a = route.legs[0].battery_end_kwh;
  EXPECT_NEAR(stop.charge_to_kwh, planned + shortfall, 1e-9);
  EXPECT_NEAR(stop.charged_kwh, planned - arrival_a + shortfall, 1e-9);
  EXPECT_NEAR(stop.charge_minutes, (planned - arrival_a) / 50.0 * 60.0 + shortfall / 50.0 * 60.0, 1e-9);
  EXPECT_EQ(route.legs[1].battery_start_kwh, stop.charge_to_kwh);
  EXPECT_NEAR(route.legs[1].battery_end_kwh, 0.5, 1e-9);
  EXPECT_THAT(capture.messages(Level::Info),
              Contains("    Fix: charge 0.8 kWh more at Station #101 (was 6.9, now 7.7, +1 min)"));
  EXPECT_THAT(capture.messages(Level::Info), Contains("  Leg (fixed, final): 36.1 km, battery 7.7 -> 0.5"));
}

TEST(EvPlanMapped, TopUpThatMissesIsUndone) {
  // Reserve 1, start at 4 kWh: 0.02 kWh short, and after the top-up the arrival
  // rounds just below the reserve. The stop keeps its planned charge and the
  // leg is repaired by station B instead.
  ShortLegFixture f;
  ScopedCapture capture;
  const auto result = plan_ev_route(f.g, 0, 40, f.p.routing, f.p.ev(), ev_test::params(10.0, 4.0, 1.0, 9.0),
                                    f.stations, kSteps);
  ASSERT_TRUE(result);
  const EvRouteResult& route = result->route;
  ASSERT_EQ(route.legs.size(), 3u);
  const double planned = 1.0 + 31 * kWh1000m / 1000.0 + 1.0;
  const LegChargeStop& stop = *route.legs[0].charge_stop;
  EXPECT_DOUBLE_EQ(stop.charge_to_kwh, planned);
  EXPECT_DOUBLE_EQ(stop.charged_kwh, planned - route.legs[0].battery_end_kwh);
  EXPECT_DOUBLE_EQ(stop.charge_minutes, stop.charged_kwh / 50.0 * 60.0);
  EXPECT_EQ(route.legs[1].battery_start_kwh, planned);
  EXPECT_EQ(route.legs[1].charge_stop->station_id, 102);
  EXPECT_THAT(capture.messages(Level::Warn), Contains("    Fix: still infeasible after top-up; will try earlier stop"));
}

TEST(EvPlanMapped, RepairsAreBoundedByTheStopLimit) {
  // A limit of 0: the placement still places one stop, and no repair is allowed.
  ShortLegFixture f;
  ScopedCapture capture;
  const auto result = plan_ev_route(f.g, 0, 40, f.p.routing, f.p.ev(), ev_test::params(8.0, 4.0, 1.0, 7.5, 0),
                                    f.stations, kSteps);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->route.legs.size(), 2u);
  EXPECT_LT(result->route.final_battery_kwh, 1.0);  // emitted as it is
  EXPECT_THAT(capture.messages(Level::Warn), Contains("    All fixes failed; emitting infeasible leg"));
}

TEST(EvPlanMapped, LegThatCannotBeRoutedEndsThePlan) {
  // A one-way road with a loop of side roads at junction 4 that has no way back:
  // the station there is reachable, the destination is not reachable from it.
  LineGraph line(21, /*one_way=*/true);
  const std::uint32_t k1 = line.add_node(line.lat(4), kLon0 + 0.001);
  const std::uint32_t k2 = line.add_node(line.lat(4), kLon0 + 0.002);
  const std::uint32_t k3 = line.add_node(line.lat(4) + 0.001, kLon0 + 0.0015);
  line.road(4, k1, 100.0);
  for (const auto& [a, b] : {std::pair{k1, k2}, std::pair{k2, k3}, std::pair{k3, k1}}) {
    line.road(a, b, 150.0);
    line.road(b, a, 150.0);
  }
  const std::vector<ChargingStation> stations = {station_on(line, k2, 7)};
  const MappedGraph g = line.open();
  const Profiles p;
  ScopedCapture capture;
  const auto result =
      plan_ev_route(g, 0, 20, p.routing, p.ev(), ev_test::params(10.0, 4.0, 1.0, 9.0), stations, kSteps);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->route.legs.size(), 1u);
  EXPECT_EQ(result->route.legs[0].charge_stop->station_id, 7);
  EXPECT_EQ(result->leg_paths[0].back(), k2);
  // The plan says how much of the route it leaves undriven (from junction 4, the
  // route point nearest the station) and why.
  ASSERT_TRUE(result->incomplete);
  EXPECT_DOUBLE_EQ(result->incomplete->remaining_m, 16'000.0);
  EXPECT_EQ(result->incomplete->reason,
            "leg 2 to the destination could not be routed: No drivable route found between these points on the "
            "loaded map (disconnected network or impassable roads).");
  EXPECT_THAT(capture.messages(Level::Warn),
              Contains(fmt::format("Cannot route {} -> 20: No drivable route found between these points on the "
                                   "loaded map (disconnected network or impassable roads).",
                                   k2)));
}

TEST(EvPlanMapped, NoLegAtAllIsTheSearchError) {
  // A one-way road; the side road at junction 4 may be entered from junction 4
  // itself but not when coming from junction 3. The stop is planned at 4, yet
  // from the start the station cannot be reached: a plan without a single leg.
  LineGraph line(41, /*one_way=*/true);
  const std::uint32_t spur = line.spur(4);
  line.ban_turn(3, 4, spur);
  const std::vector<ChargingStation> stations = {station_on(line, spur, 7)};
  const MappedGraph g = line.open();
  const Profiles p;
  ScopedCapture capture;
  const auto result =
      plan_ev_route(g, 0, 40, p.routing, p.ev(), ev_test::params(10.0, 4.0, 1.0, 9.0), stations, kSteps);
  EXPECT_THAT(capture.messages(Level::Info), Contains("  Place stop #1: ? (#7) near path[4], snap 0m"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), RouteFindError::unreachable());
  EXPECT_THAT(capture.messages(Level::Warn),
              Contains(fmt::format("Cannot route 0 -> {}: No drivable route found between these points on the loaded "
                                   "map (disconnected network or impassable roads).",
                                   spur)));
}

}  // namespace
