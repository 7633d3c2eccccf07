// The routing service's own rules, without a server: profile names, highway
// codes, step budgets, EV plan parameters, and the answers built from route
// outcomes and scripted EV plans (corridor or mapped graph, stops with loaded
// and unknown stations, no legs, an empty start, damaged node paths).

#include "services/routing_service_impl.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "velmora_routing/corridor_graph.hpp"

namespace vantrel::services {
namespace {

using velmora_routing::ChargingStation;
using velmora_routing::EvRouteFastResult;
using velmora_routing::LegChargeStop;
using velmora_routing::RouteLeg;

// Checks the functions that turn routing requests and planner results into protobuf answers,
// calling them directly with hand-built values. The first tests cover input rules: profile names,
// highway codes, step budgets and battery defaults. The rest cover the answers. For EV routes,
// two_leg_plan() supplies a plan whose leg paths are node indices into the graph from corridor(),
// stations() turns a map into the station lookup, and most tests change one part of that plan
// before they call ev_route_response.
TEST(ResolveEvProfileTest, TrimsDefaultsAndRefusesCarProfiles) {
  // Compared as a whole Status below, so both the code and this exact text are part of what
  // clients see.
  const std::string refused = "Car profiles are disabled. Use ev-default or ev-efficient.";
  struct Case {
    std::string name;
    std::optional<std::string> resolved;  // none: refused
  } cases[] = {
      {"", "ev-default"},
      {"   ", "ev-default"},
      {"\u00a0\u3000", "ev-default"},  // Unicode white space only
      {"  ev-efficient  ", "ev-efficient"},
      {"\u00a0ev-efficient\u2003", "ev-efficient"},
      {"ev-default", "ev-default"},
      {"Car-fast", "Car-fast"},  // case-sensitive: the profile lookup decides
      {"mystery", "mystery"},
      {"car-fast", std::nullopt},
      {" car-short", std::nullopt},
      {"car-", std::nullopt},
  };
  for (const auto& c : cases) {
    // " car-short" is refused although it starts with a blank, so trimming comes before the prefix
    // check. "car-" alone is refused too: the prefix is enough, whatever follows it.
    const auto got = resolve_ev_profile(c.name);
    if (c.resolved) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.resolved) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), rpc::Status::invalid_argument(refused)) << c.name;
    }
  }
}

TEST(HighwayCodeTest, ExactClassNamesOnly) {
  // The position in this array is the expected code: motorway is 0, trunk is 2, living_street is
  // 13. Reordering the names changes what the test demands.
  const char* classes[] = {"motorway",       "motorway_link", "trunk",         "trunk_link",   "primary",
                           "primary_link",   "secondary",     "secondary_link", "tertiary",     "tertiary_link",
                           "unclassified",   "residential",   "service",        "living_street"};
  for (std::uint32_t code = 0; code < 14; ++code) EXPECT_EQ(highway_type_str_to_code(classes[code]), code);
  // Unlike the profile names above, these are neither trimmed nor accepted as free text: "motorway
  // " with its trailing blank gets 255, the code for anything unknown.
  for (const char* other : {"road", "Motorway", "motorway ", "", "track"}) {
    EXPECT_EQ(highway_type_str_to_code(other), 255u) << other;
  }
  // A missing highway tag shares the code of an unknown one, so callers cannot tell the two apart
  // by the code.
  EXPECT_EQ(highway_type_str_to_code(std::nullopt), 255u);
}

TEST(RouteStepBudgetTest, ZeroOrLessSelectsTheDefault) {
  EXPECT_EQ(route_step_budget(0), 50'000'000u);
  EXPECT_EQ(route_step_budget(-5), 50'000'000u);
  // The sign has to be checked before the value becomes unsigned: converted first, this minimum
  // would turn into a budget of 2147483648 steps.
  EXPECT_EQ(route_step_budget(std::numeric_limits<std::int32_t>::min()), 50'000'000u);
  EXPECT_EQ(route_step_budget(1), 1u);
  // The largest request passes through unchanged; there is no upper cap below it.
  EXPECT_EQ(route_step_budget(std::numeric_limits<std::int32_t>::max()), 2'147'483'647u);
}

TEST(EvPlanParamsTest, BuiltInBatteryFillsWhatIsNotGiven) {
  ::routing::EvParams zero;
  // Nothing is set in the message, so its numbers read as 0, and 0 counts as not given.
  const auto defaults = ev_plan_params_from_request(zero);
  EXPECT_EQ(defaults.battery_capacity_kwh, 75.0);
  EXPECT_EQ(defaults.initial_kwh, 75.0);
  // With the 75 kWh battery, the 7.5 kWh reserve is 10 % and the 60 kWh charge target below is 80
  // %.
  EXPECT_EQ(defaults.min_kwh, 7.5);
  EXPECT_EQ(defaults.charge_to_kwh, 60.0);
  // A power that is not given stays empty instead of becoming 0.
  EXPECT_EQ(defaults.max_charge_power_kw, std::nullopt);
  EXPECT_EQ(defaults.max_charge_stops, 20u);

  ::routing::EvParams given;
  given.set_initial_charge_kwh(30);
  given.set_min_charge_kwh(5);
  given.set_charge_target_kwh(70);
  given.set_max_charge_power_kw(120);
  const auto taken = ev_plan_params_from_request(given);
  // The four values set above arrive unchanged; the capacity of 75 and the 20 stops are still the
  // built-in ones.
  EXPECT_EQ(taken, (velmora_routing::EvPlanParams{120.0, 75.0, 30.0, 5.0, 70.0, 20}));

  ::routing::EvParams negative;
  negative.set_initial_charge_kwh(-1);
  // NaN fails every ordered comparison, so a "greater than zero" test drops it, while a "zero or
  // less" test would let it through as a real limit.
  negative.set_max_charge_power_kw(std::numeric_limits<double>::quiet_NaN());
  // Full equality with the defaults: a negative charge and a NaN power count as not given, just
  // like 0.
  EXPECT_EQ(ev_plan_params_from_request(negative), defaults);
}

TEST(RouteResponseTest, GeometryIsLongitudeFirstAndCountsKeepTheirLowBits) {
  routing::RouteFastOutcome outcome;
  outcome.osm_node_ids = {7, 9};
  // The outcome holds latitude first, as (47.0, 8.0). The answer is one flat list with each pair
  // swapped, so it starts 8.0, 47.0.
  outcome.geometry = {{47.0, 8.0}, {47.1, 8.2}};
  // 0.25 is exact in binary, so one decimal is a true tie and goes to the even digit.
  outcome.distance_m = 250.0;  // 0.25 km: printf rounding gives 0.2
  outcome.cost = 31.5;
  // 2^32 + 5 is 4294967301. The message prints it in full, while the 32-bit field keeps only the
  // low bits, which are 5.
  outcome.explored = (std::size_t{1} << 32) + 5;
  outcome.ascent_m = 3.0;
  outcome.descent_m = 4.0;
  const auto response = route_by_coordinates_response(outcome, "ev-default");
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.message(), "Route: 0.2 km, 2 nodes, 4294967301 explored");
  EXPECT_EQ(response.distance_m(), 250.0);
  EXPECT_EQ(response.cost(), 31.5);
  EXPECT_EQ(response.explored(), 5);
  EXPECT_EQ(response.profile(), "ev-default");
  EXPECT_EQ(std::vector<double>(response.geometry().begin(), response.geometry().end()),
            (std::vector<double>{8.0, 47.0, 8.2, 47.1}));
  EXPECT_EQ(std::vector<std::int64_t>(response.osm_node_ids().begin(), response.osm_node_ids().end()),
            (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(response.ascent_m(), 3.0);
  EXPECT_EQ(response.descent_m(), 4.0);

  // Only the top bit of the low 32 is set, so the signed field wraps to its minimum instead of
  // stopping at its maximum.
  outcome.explored = 0x80000000u;
  EXPECT_EQ(route_by_coordinates_response(outcome, "p").explored(), std::numeric_limits<std::int32_t>::min());
}

ChargingStation station(std::int64_t id, double lat, double lon, std::optional<std::string> operator_name = std::nullopt,
                        std::optional<std::string> network = std::nullopt) {
  ChargingStation s;
  s.id = id;
  // Fixed for each test station; it is the first half of the fallback name that map_station_name
  // builds.
  s.source = "osm";
  s.lat = lat;
  s.lon = lon;
  s.operator_name = std::move(operator_name);
  s.network = std::move(network);
  return s;
}

TEST(MapStationNameTest, OperatorThenSourceAndId) {
  ChargingStation s = station(42, 0, 0);
  // Without an operator the name is the source and the id, joined by a middle dot.
  EXPECT_EQ(map_station_name(s), "osm \u00b7 42");
  s.network = "Net";  // the planners' stand-in, not the map's
  EXPECT_EQ(map_station_name(s), "osm \u00b7 42");
  s.operator_name = "Op";
  EXPECT_EQ(map_station_name(s), "Op");
}

// ---- EV answers from scripted plans ----

// Three corridor nodes: OSM ids 501..503 at (48.0 + i/100, 11.0 + i/100).
std::shared_ptr<const velmora_routing::CorridorGraph> corridor() {
  // The coordinates are floats, so expected values are written as static_cast<double>(11.01f),
  // which differs from the double 11.01. Each node has an empty edge list: building an answer
  // needs only ids and positions.
  return std::make_shared<const velmora_routing::CorridorGraph>(
      std::vector<std::int64_t>{501, 502, 503}, std::vector<float>{48.0f, 48.01f, 48.02f},
      std::vector<float>{11.0f, 11.01f, 11.02f}, std::vector<std::vector<velmora_routing::GraphEdge>>(3),
      std::vector<std::uint32_t>(3, 0), std::vector<velmora_routing::RestrictionTriple>{});
}

LegChargeStop stop(std::int64_t station_id, double charged, double charge_to) {
  // This name differs from each station name used in the tests, so an answer shows whether it came
  // from the plan or from the lookup. The power 50.5 is exact as a float and compares equal as a
  // double.
  return {.station_name = "Planner name",
          .station_id = station_id,
          .charged_kwh = charged,
          .charge_minutes = 12.5,
          .charge_to_kwh = charge_to,
          .charge_power_kw = 50.5f};
}

EvRouteFastResult two_leg_plan() {
  EvRouteFastResult plan;
  // Each leg lists its OSM ids, stop, distance in metres, energy in Wh, and battery at start and
  // end in kWh. The levels join up: the first leg ends at 25, the stop adds 20, and the second
  // starts at 45.
  plan.route.legs = {RouteLeg{{501, 502}, stop(7, 20.0, 45.0), 1500.0, 300.0, 30.0, 25.0},
                     RouteLeg{{502, 503}, std::nullopt, 1600.0, 320.0, 45.0, 40.0}};
  // The legs add up to 3100 m, not 3150, so a test that sees 3150 knows the total was taken from
  // the plan and not summed again.
  plan.route.total_distance_m = 3150.0;
  plan.route.total_energy_wh = 620.0;
  plan.route.total_charge_minutes = 12.5;
  plan.route.charge_stop_count = 1;
  plan.route.final_battery_kwh = 40.0;
  // One path per leg, in leg order, given as node indices and not OSM ids: {0, 1} stands for nodes
  // 501 and 502 of the corridor.
  plan.leg_paths = {{0, 1}, {1, 2}};
  plan.detour_graph = corridor();
  return plan;
}

std::vector<double> doubles(const google::protobuf::RepeatedField<double>& field) { return {field.begin(), field.end()}; }
std::vector<std::int64_t> ids(const google::protobuf::RepeatedField<std::int64_t>& field) {
  return {field.begin(), field.end()};
}

StationLookup stations(std::map<std::int64_t, ChargingStation> loaded) {
  // The lambda owns the map, so the lookup stays valid after the caller's temporary is gone. It
  // returns a copy of the station, or nothing for an id that is not in the map.
  return [loaded = std::move(loaded)](std::int64_t id) -> std::optional<ChargingStation> {
    const auto it = loaded.find(id);
    if (it == loaded.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EvRouteResponseTest, LegsFromTheCorridorWithALoadedStation) {
  const ChargingStation loaded = station(7, 48.5, 11.5, "Op");
  const auto response = ev_route_response(two_leg_plan(), "ev-default", stations({{7, loaded}}));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_TRUE(response->success());
  EXPECT_EQ(response->message(), "EV route: 3.1 km, 2 legs, 1 charge stops");  // 3.15 is below 3.15 in binary
  EXPECT_EQ(response->total_distance_m(), 3150.0);
  // 620 Wh in the plan, divided by 1000 for the answer.
  EXPECT_EQ(response->total_energy_kwh(), 0.62);
  EXPECT_EQ(response->total_charge_minutes(), 12.5);
  EXPECT_EQ(response->charge_stop_count(), 1);
  EXPECT_EQ(response->final_battery_kwh(), 40.0);
  // The plan has no total for this; it is the battery level at the start of the first leg.
  EXPECT_EQ(response->start_battery_kwh(), 30.0);
  EXPECT_EQ(response->profile(), "ev-default");
  ASSERT_EQ(response->legs_size(), 2);

  const auto& first = response->legs(0);
  EXPECT_EQ(first.leg_index(), 0);
  EXPECT_EQ(first.distance_m(), 1500.0);
  EXPECT_EQ(first.energy_wh(), 300.0);
  EXPECT_EQ(first.battery_start_kwh(), 30.0);
  EXPECT_EQ(first.battery_end_kwh(), 25.0);
  EXPECT_EQ(doubles(first.geometry()),
            (std::vector<double>{static_cast<double>(11.0f), static_cast<double>(48.0f), static_cast<double>(11.01f),
                                 static_cast<double>(48.01f)}));
  EXPECT_EQ(ids(first.osm_node_ids()), (std::vector<std::int64_t>{501, 502}));
  ASSERT_TRUE(first.has_charge_stop());
  const auto& charge = first.charge_stop();
  EXPECT_EQ(charge.station_id(), 7);
  EXPECT_EQ(charge.name(), "Op");
  // The position is the loaded station's own, not that of corridor node 502, where the leg ends.
  EXPECT_EQ(charge.latitude(), 48.5);
  EXPECT_EQ(charge.longitude(), 11.5);
  EXPECT_EQ(charge.charge_power_kw(), 50.5);
  EXPECT_EQ(charge.charged_kwh(), 20.0);
  EXPECT_EQ(charge.charge_minutes(), 12.5);
  EXPECT_EQ(charge.charge_to_kwh(), 45.0);
  // Of R = 30, the first leg's start: 25 kWh is 83.3 %, 45 kWh reads 100.
  EXPECT_DOUBLE_EQ(charge.arrival_soc_percent(), 25.0 / 30.0 * 100.0);
  // 45 of 30 would be 150 %, so the value is capped at 100.
  EXPECT_EQ(charge.departure_soc_percent(), 100.0);

  const auto& second = response->legs(1);
  EXPECT_EQ(second.leg_index(), 1);
  EXPECT_FALSE(second.has_charge_stop());
  EXPECT_EQ(ids(second.osm_node_ids()), (std::vector<std::int64_t>{502, 503}));
}

// A plan that is no route is answered with its legs and levels, but not as a success.
TEST(EvRouteResponseTest, APlanThatIsNoRouteKeepsItsLegs) {
  // The caller passes this text as the last argument. Giving it turns success off and replaces the
  // usual summary line.
  const std::string failure =
      "EV route is not feasible: the battery runs out on leg 2 (-1.3 kWh); no reachable charging station can fix it";
  const auto response = ev_route_response(two_leg_plan(), "ev-default", stations({}), failure);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_FALSE(response->success());
  EXPECT_EQ(response->message(), failure);
  EXPECT_EQ(response->legs_size(), 2);
  EXPECT_EQ(response->total_distance_m(), 3150.0);
  EXPECT_EQ(response->final_battery_kwh(), 40.0);
  // The lookup is empty here, yet the stop is still reported: an unknown station does not remove
  // it.
  EXPECT_TRUE(response->legs(0).has_charge_stop());
}

// Only an operator name replaces the planner's name. With no operator the planner's name stays,
// unlike map_station_name, which falls back to source and id.
TEST(EvRouteResponseTest, StationNamesAndUnknownStations) {
  struct Case {
    const char* name;
    std::map<std::int64_t, ChargingStation> loaded;
    std::string shown;
    double lat;
    double lon;
  } cases[] = {
      {"not loaded", {}, "Planner name", 0.0, 0.0},
      {"network only", {{7, station(7, 1.5, 2.5, std::nullopt, "Net")}}, "Planner name", 1.5, 2.5},
      {"neither", {{7, station(7, 1.5, 2.5)}}, "Planner name", 1.5, 2.5},
  };
  for (const auto& c : cases) {
    const auto response = ev_route_response(two_leg_plan(), "p", stations(c.loaded));
    ASSERT_TRUE(response.has_value()) << c.name;
    const auto& charge = response->legs(0).charge_stop();
    EXPECT_EQ(charge.name(), c.shown) << c.name;
    // The position follows its own rule: a loaded station supplies it even when its name is not
    // used, and only an unknown station leaves 0, 0.
    EXPECT_EQ(charge.latitude(), c.lat) << c.name;
    EXPECT_EQ(charge.longitude(), c.lon) << c.name;
  }
}

TEST(EvRouteResponseTest, NoLegsReportsSeventyFiveAndNoLegs) {
  EvRouteFastResult plan;
  plan.detour_graph = corridor();
  const auto response = ev_route_response(plan, "ev-default", stations({}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->legs_size(), 0);
  // With no first leg to read a start level from, the answer falls back to 75, the same figure as
  // the built-in battery.
  EXPECT_EQ(response->start_battery_kwh(), 75.0);
  EXPECT_EQ(response->message(), "EV route: 0.0 km, 0 legs, 0 charge stops");
}

TEST(EvRouteResponseTest, AnEmptyStartKeepsRAndFloorsThePercentBase) {
  EvRouteFastResult plan = two_leg_plan();
  plan.route.legs[0].battery_start_kwh = 0.0;
  // The arrival level is worked out from the stop, as 0.05 - 0.02 = 0.03 kWh. The leg's own end
  // level is still 25 here and plays no part. Both percentages divide by 0.1 instead of the empty
  // start, which avoids a division by zero.
  plan.route.legs[0].charge_stop = stop(7, 0.02, 0.05);
  const auto response = ev_route_response(plan, "p", stations({}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->start_battery_kwh(), 0.0);
  const auto& charge = response->legs(0).charge_stop();
  EXPECT_DOUBLE_EQ(charge.arrival_soc_percent(), 30.0);   // 0.03 of 0.1
  EXPECT_DOUBLE_EQ(charge.departure_soc_percent(), 50.0);  // 0.05 of 0.1
}

TEST(EvRouteResponseTest, PairsLegsWithPathsByPosition) {
  EvRouteFastResult plan = two_leg_plan();
  // Two legs but one path: pairing ends with the shorter list, so the second leg is left out and
  // the answer still succeeds.
  plan.leg_paths.pop_back();
  const auto response = ev_route_response(plan, "p", stations({}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->legs_size(), 1);
  EXPECT_EQ(response->message(), "EV route: 3.1 km, 2 legs, 1 charge stops");  // the plan's counts
}

TEST(EvRouteResponseTest, NodeIndicesOutsideTheGraphFail) {
  EvRouteFastResult plan = two_leg_plan();
  // The corridor has nodes 0 to 2, so 3 is the first index past the end.
  plan.leg_paths[1] = {1, 3};
  const auto response = ev_route_response(plan, "p", stations({}));
  ASSERT_FALSE(response.has_value());
  // The leg number counts from 0, so leg 1 is the second. One bad index fails the whole answer;
  // the sound first leg is not returned alone.
  EXPECT_EQ(response.error().message(), "EV route leg 1 names node 3 outside its graph (3 nodes)");
}

TEST(EvRouteResponseTest, APlanWithoutItsGraphFails) {
  EvRouteFastResult plan = two_leg_plan();
  // two_leg_plan() sets no path_graph either, so nothing is left to resolve the node indices
  // against.
  plan.detour_graph.reset();
  const auto response = ev_route_response(plan, "p", stations({}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "No binary graph loaded. Call LoadGraphFile first.");
}

TEST(EvRouteResponseTest, LegsOnTheMappedGraphItCarries) {
  fixtures::ScratchDir dir;
  // Four nodes in a line with OSM ids from 2000 and longitudes 0.001 apart, so index 3 is node
  // 2003 at longitude 8.003.
  const auto path = routing::test::save(dir.path() / "g.bin", routing::test::line_graph(47.0, 8.0, 4, 2000));
  EvRouteFastResult plan;
  // The leg names only 2003 and 2001, while its path also passes 2002. The answer lists all three,
  // so ids come from the path whenever there is one.
  plan.route.legs = {RouteLeg{{2003, 2001}, std::nullopt, 150.0, 30.0, 70.0, 69.0}};
  plan.leg_paths = {{3, 2, 1}};
  // Only path_graph is set, which is enough on its own. The directory is declared before the plan
  // and so outlives it: the plan lets go of the graph before the directory object is destroyed.
  plan.path_graph = std::make_shared<const velmora_routing::MappedGraph>(velmora_routing::MappedGraph::open(path).value());
  const auto response = ev_route_response(plan, "p", stations({}));
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->legs_size(), 1);
  EXPECT_EQ(ids(response->legs(0).osm_node_ids()), (std::vector<std::int64_t>{2003, 2002, 2001}));
  // The graph stores floats, so the expected value is rounded to float first and then widened.
  EXPECT_EQ(response->legs(0).geometry(0), static_cast<double>(static_cast<float>(8.0 + 0.003)));
  EXPECT_EQ(response->legs(0).geometry(1), static_cast<double>(47.0f));
}

TEST(EvRouteResponseTest, LegsWithoutNodePathsTakeThePlansCoordinates) {
  // As the planner along a given route answers: a detour leg with a path, then
  // the rest of the route as a leg without one; the coordinate list holds both.
  EvRouteFastResult plan = two_leg_plan();
  plan.route.legs[1].osm_node_ids = {502, 900, 901};
  // An empty path, not a missing one: the entry must stay so that the pairing by position still
  // reaches this leg.
  plan.leg_paths[1].clear();
  // Five longitude-latitude pairs. The first two belong to the detour leg and the last three to
  // the rest, matching its three ids. The point where the legs meet is listed twice, once for
  // each.
  plan.geometry = std::vector<double>{11.0, 48.0, 11.01, 48.01, 11.01, 48.01, 12.0, 49.0, 12.5, 49.5};
  const auto response = ev_route_response(plan, "p", stations({}));
  ASSERT_TRUE(response.has_value());
  const auto& rest = response->legs(1);
  // Without a path the leg's own ids are used, and 900 and 901 need not exist in the corridor
  // graph.
  EXPECT_EQ(ids(rest.osm_node_ids()), (std::vector<std::int64_t>{502, 900, 901}));
  EXPECT_EQ(doubles(rest.geometry()), (std::vector<double>{11.01, 48.01, 12.0, 49.0, 12.5, 49.5}));

  // A trip that needs no stop: one leg, no path, the whole list.
  EvRouteFastResult feasible;
  feasible.route.legs = {RouteLeg{{1, 2}, std::nullopt, 100.0, 20.0, 75.0, 74.0}};
  feasible.leg_paths = {{}};
  feasible.geometry = std::vector<double>{8.0, 47.0, 8.1, 47.1};
  feasible.detour_graph = corridor();
  const auto one = ev_route_response(feasible, "p", stations({}));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(doubles(one->legs(0).geometry()), (std::vector<double>{8.0, 47.0, 8.1, 47.1}));
  EXPECT_EQ(ids(one->legs(0).osm_node_ids()), (std::vector<std::int64_t>{1, 2}));

  // A list shorter than the legs claim is read only as far as it goes.
  feasible.geometry = std::vector<double>{8.0, 47.0};
  const auto short_list = ev_route_response(feasible, "p", stations({}));
  ASSERT_TRUE(short_list.has_value());
  EXPECT_EQ(doubles(short_list->legs(0).geometry()), (std::vector<double>{8.0, 47.0}));
}

}  // namespace
}  // namespace vantrel::services
