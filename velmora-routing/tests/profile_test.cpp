// Edge prices, estimates and profile building, with values computed in 32-bit
// floats in the formulas' own order (compared bit for bit).

#include "velmora_routing/profile.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/graph.hpp"

namespace velmora_routing {
namespace {

using vantrel::common::log::Level;
using vantrel::common::log::ScopedCapture;

// code_of gives this for a name outside kHighwayNames, so the empty highway name in the cost table
// becomes an edge without a class.
constexpr std::uint8_t kNoClass = 255;

// An edge of a class code (255 = none), in the way MappedGraph::edge decodes it.
GraphEdge make_edge(std::uint8_t highway_code, float length_m, std::uint8_t maxspeed = 0) {
  // Fields not set here keep their defaults, so the edge has no elevation or toll unless a helper
  // below adds them. A maxspeed of 0 means no posted limit: a motorway is then priced at the class
  // speed, 130 km/h under car-fast.
  GraphEdge e;
  e.highway_code = highway_code;
  // Code and name are filled from the same value, so code that reads either one sees the same
  // class.
  e.highway = highway_name(highway_code);
  e.length_m = length_m;
  e.maxspeed_kmh = maxspeed;
  return e;
}

// Linear search by name, which keeps the tests free of raw class codes. The counter has 8 bits, so
// the loop relies on the table having fewer than 256 entries.
std::uint8_t code_of(std::string_view name) {
  for (std::uint8_t c = 0; c < kHighwayNames.size(); ++c) {
    if (kHighwayNames[c] == name) return c;
  }
  return kNoClass;
}

// Takes the edge by value and returns the changed copy, so calls can be nested around make_edge.
// Code 0 stands for no country, which toll avoidance must leave alone.
GraphEdge with_country(GraphEdge e, std::uint8_t country_code, bool toll) {
  e.country_code = country_code;
  e.country = country_name(country_code);
  e.toll = toll;
  return e;
}

// The heights are set together with has_elevation; an edge without that flag is priced as flat.
GraphEdge with_elevation(GraphEdge e, float from_m, float to_m) {
  e.has_elevation = true;
  e.elev_from_m = from_m;
  e.elev_to_m = to_m;
  return e;
}

RoutingProfile named(std::string_view name, const EvConfig& config = {}) {
  return RoutingProfile::by_name_with_config(name, config);
}

// These codes must agree with the names country_name returns, because the toll tests avoid or
// allow the countries by the texts DE and FR.
constexpr std::uint8_t kDe = 5;
constexpr std::uint8_t kFr = 9;

// Compares bit patterns, so even a last-digit rounding difference fails, and 0 and -0 count as
// different. Both arguments must be 32-bit floats, since bit_cast rejects a double. They are
// evaluated a second time for the failure message.
#define EXPECT_BITS(actual, expected) EXPECT_EQ(std::bit_cast<std::uint32_t>(actual), std::bit_cast<std::uint32_t>(expected)) << (actual) << " vs " << (expected)

// One row of the price table. from_m and to_m are read only when elevation is true, and a maxspeed
// of 0 leaves the class speed in force.
struct CostCase {
  const char* profile;
  const char* highway;
  float length_m;
  std::uint8_t maxspeed;
  bool elevation;
  float from_m, to_m;
  float cost;
  float energy;  // EV only; NaN = not checked
};

// Car-fast costs are seconds: 1000 m at 130 km/h takes 27.69 s. EV costs are energy plus 4.5 per
// second, times a class factor: a motorway gives 365.19 + 4.5 × 30 = 500.19. On the primary row
// the cost takes its energy at 120 km/h as well, 1.05 × 500.19 = 525.19, while
// compute_energy_inline works at 80 km/h and returns 262.30.
TEST(ProfileTest, EdgeCostsAndEnergyMatchTheFormulas) {
  const float kNan = std::nanf("");
  const CostCase cases[] = {
      {"car-fast", "motorway", 1000, 0, false, 0, 0, 27.6923084f, kNan},
      {"car-fast", "motorway", 1000, 100, false, 0, 0, 36.0f, kNan},
      {"car-short", "motorway", 1000, 0, false, 0, 0, 1000.0f, kNan},
      {"car-fast", "residential", 1000, 0, false, 0, 0, 120.000008f, kNan},
      // An edge without class is priced as unclassified (40 km/h).
      {"car-fast", "", 1000, 0, false, 0, 0, 90.0f, kNan},
      {"ev-default", "motorway", 1000, 0, false, 0, 0, 500.185242f, 365.185242f},
      {"ev-default", "motorway", 1000, 0, true, 100, 110, 560.740784f, kNan},
      {"ev-default", "residential", 1000, 0, false, 0, 0, 1060.78235f, 191.574081f},
      // Cost speed max(130, 80) capped at 120; energy speed min(130, 80).
      {"ev-default", "primary", 1000, 130, false, 0, 0, 525.194458f, 262.304535f},
      // However steep the descent, never below 0.1.
      {"ev-default", "motorway", 100, 0, true, 100, 50, 0.1f, 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.highway + " maxspeed " + std::to_string(c.maxspeed));
    const RoutingProfile p = named(c.profile);
    GraphEdge e = make_edge(code_of(c.highway), c.length_m, c.maxspeed);
    if (c.elevation) e = with_elevation(e, c.from_m, c.to_m);
    EXPECT_BITS(p.compute_cost_inline(e), c.cost);
    // The search's coster has to agree with the profile on every row, including the one without a
    // class, which the exhaustive comparison at the end of the file does not cover.
    EXPECT_BITS(EdgeCoster(p).cost(e), c.cost);
    // ev() is dereferenced without a check, so rows of the car profiles must keep NaN here.
    if (!std::isnan(c.energy)) {
      EXPECT_BITS(p.ev()->compute_energy_inline(e), c.energy);
    }
  }
}

// Comparisons with NaN are false, so whether a minimum survives a 0/0 depends on how it is
// written. A NaN cost would also break the ordering a search relies on.
TEST(ProfileTest, ZeroSpeedNeverMakesTheCostNaN) {
  EvConfig config;
  config.speed_table["residential"] = 0.0f;
  const RoutingProfile p = named("ev-default", config);
  // 0 m at 0 km/h: the time term is 0/0; the floor still holds.
  EXPECT_BITS(p.compute_cost_inline(make_edge(code_of("residential"), 0.0f)), 0.1f);
  // A real length at 0 km/h is impassable.
  EXPECT_GE(p.compute_cost_inline(make_edge(code_of("residential"), 10.0f)), kImpassableCost);
}

TEST(ProfileTest, EnergyMultipliersAndSpeedCap) {
  // One profile is changed step by step, so settings carry over between the checks. The slope
  // multipliers stay changed, which does no harm because the later edges are flat.
  EvProfile p = EvProfile::from_config({});
  const GraphEdge climb = with_elevation(make_edge(code_of("motorway"), 1000), 100, 110);
  const GraphEdge descent = with_elevation(make_edge(code_of("motorway"), 1000), 110, 100);
  const float base_climb = p.compute_energy_inline(climb);
  const float base_descent = p.compute_energy_inline(descent);
  // On the flat 365.185242 Wh; climbing 10 m costs 2000 × 9.81 × 10 / (0.9 × 3600) Wh.
  const float potential_up = 10.0f * (2000.0f * 9.81f) / (0.9f * 3600.0f);
  // Doubling the uphill share adds the climbing energy once more, 10 × 19620 / 3240 = 60.56 Wh,
  // which is the difference checked below. A downhill multiplier of 0 removes the recovered
  // energy, so the descent costs exactly as much as a flat road.
  p.uphill_multiplier = 2.0;
  p.downhill_multiplier = 0.0;
  EXPECT_NEAR(p.compute_energy_inline(climb) - base_climb, potential_up, 1e-3);
  EXPECT_BITS(p.compute_energy_inline(descent), 365.185242f);
  EXPECT_LT(base_descent, 365.185242f);
  p.energy_multiplier = 0.5;
  EXPECT_BITS(p.compute_energy_inline(make_edge(code_of("motorway"), 1000)), 365.185242f * 0.5f);
  p.energy_multiplier = 1.0;
  // The cap lowers the energy speed; the top speed does not clamp it.
  p.speed_cap_kmh = 80.0f;
  // Capped at 80 km/h, a motorway uses the same energy as a primary road at its class speed of 80.
  // The match also shows that the road class factor is not part of the energy, only of the cost.
  EXPECT_BITS(p.compute_energy_inline(make_edge(code_of("motorway"), 1000)),
              EvProfile::from_config({}).compute_energy_inline(make_edge(code_of("primary"), 1000)));
  p.speed_cap_kmh = 0.0f;  // not positive: no cap
  p.top_speed_kmh = 50.0f;
  EXPECT_BITS(p.compute_energy_inline(make_edge(code_of("motorway"), 1000)), 365.185242f);
}

// with_toll_overrides takes the countries to avoid, then those to allow, then a flag that clears
// the map. Car and EV profiles must all follow the same rule.
TEST(ProfileTest, TollAvoidance) {
  const GraphEdge toll_de = with_country(make_edge(code_of("motorway"), 1000), kDe, true);
  const GraphEdge free_de = with_country(make_edge(code_of("motorway"), 1000), kDe, false);
  const GraphEdge toll_nowhere = with_country(make_edge(code_of("motorway"), 1000), 0, true);
  const std::vector<std::string> de{"de"};
  for (const char* name : {"car-fast", "car-short", "ev-default"}) {
    SCOPED_TRACE(name);
    const RoutingProfile plain = named(name);
    const RoutingProfile avoid = RoutingProfile::with_toll_overrides(named(name), de, std::nullopt, false);
    EXPECT_TRUE(avoid.toll_avoidance().at("DE"));
    // Compared with the exact constant, because a route search takes an edge as usable only when
    // its cost is below kImpassableCost.
    EXPECT_EQ(avoid.compute_cost_inline(toll_de), kImpassableCost);
    EXPECT_EQ(EdgeCoster(avoid).cost(toll_de), kImpassableCost);
    // Priced normally: no toll flag, no country, or the country allowed.
    EXPECT_EQ(avoid.compute_cost_inline(free_de), plain.compute_cost_inline(free_de));
    EXPECT_EQ(avoid.compute_cost_inline(toll_nowhere), plain.compute_cost_inline(toll_nowhere));
    EXPECT_EQ(EdgeCoster(avoid).cost(toll_nowhere), plain.compute_cost_inline(toll_nowhere));
    // Overrides build on the map already in the profile: allowing DE turns the earlier true into
    // false, and the toll edge gets its plain price back.
    const RoutingProfile allowed =
        RoutingProfile::with_toll_overrides(avoid, std::nullopt, std::vector<std::string>{"DE"}, false);
    EXPECT_EQ(allowed.compute_cost_inline(toll_de), plain.compute_cost_inline(toll_de));
    // Clearing wins over the lists passed in the same call, so FR is not entered either.
    const RoutingProfile cleared =
        RoutingProfile::with_toll_overrides(avoid, std::vector<std::string>{"FR"}, std::nullopt, true);
    EXPECT_TRUE(cleared.toll_avoidance().empty());
  }
}

// The second code is a single ligature character whose Unicode upper case is the two letters FI;
// converting only ASCII letters would leave it unchanged. FR stands in both lists and ends as
// false, yet it keeps its entry, hence a size of 3.
TEST(ProfileTest, TollOverridesUpperCaseAndAllowWins) {
  const auto p = RoutingProfile::with_toll_overrides(
      named("car-fast"), std::vector<std::string>{"fr", "\xEF\xAC\x81" /* ﬁ */, "at"},
      std::vector<std::string>{"FR"}, false);
  const auto& map = p.toll_avoidance();
  EXPECT_FALSE(map.at("FR"));
  EXPECT_TRUE(map.at("FI"));
  EXPECT_TRUE(map.at("AT"));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_NE(p.compute_cost_inline(with_country(make_edge(0, 1000), kFr, true)), kImpassableCost);
  // Absent lists change nothing.
  const auto same = RoutingProfile::with_toll_overrides(p, std::nullopt, std::nullopt, false);
  EXPECT_EQ(same.toll_avoidance(), map);
}

// One degree along the equator is 111194.93 m. Car-fast divides it by 130 km/h and gets 3079.24 s.
// The EV adds 14.4 Wh per km, 1601.21, to 4.5 × 3335.85 s at 120 km/h, which gives 16612.52.
// Car-short returns the distance itself, whatever its max_speed_ms.
TEST(ProfileTest, RemainingCostEstimates) {
  const double d = vantrel::common::haversine_m(0, 0, 0, 1);
  EXPECT_NEAR(d, 111194.9266, 1e-4);
  EXPECT_NEAR(named("car-fast").remaining_cost_estimate(d), 3079.244122, 1e-6);
  EXPECT_NEAR(named("ev-default").remaining_cost_estimate(d), 16612.52204, 1e-5);
  EXPECT_EQ(named("car-short").remaining_cost_estimate(d), d);
  EXPECT_EQ(named("car-short").car()->max_speed_ms(), 30.0 / 3.6);
  for (const char* name : {"car-fast", "car-short", "ev-default", "ev-efficient"}) {
    const RoutingProfile p = named(name);
    EXPECT_EQ(EdgeCoster(p).estimate(d), p.remaining_cost_estimate(d)) << name;
  }
  // time_weight 0 or below drops the time term from the cost, not from the estimate.
  EvConfig config;
  config.time_weight = -1.0f;
  const RoutingProfile negative = named("ev-default", config);
  // With a weight of -1 the estimate is 1601.21 - 3335.85, about -1734.64, while the edge cost
  // below is the bare energy.
  EXPECT_NEAR(negative.remaining_cost_estimate(d), d * (180.0 * 0.08) / 1000.0 - d / (120.0 / 3.6), 1e-6);
  EXPECT_BITS(negative.compute_cost_inline(make_edge(0, 1000)), 365.185242f);
}

// Values out of range are moved to the nearest limit rather than rejected: class factors to at
// least 1, the drive speed factor into 0.3 to 1, the out-degree to at least 2 and the delay to at
// least 0. Speeds and the time weight pass through as given.
TEST(ProfileTest, BuildingFromConfig) {
  EvConfig config;
  config.road_class_factors = {{"primary", 0.7f}, {"service", 2.0f}};
  config.speed_table = {{"foo", 150.0f}, {"motorway", -5.0f}};
  config.forecast_drive_speed_factor = 0.1f;
  config.forecast_intersection_min_out_degree = 1;
  config.forecast_intersection_delay_s = -2.0f;
  config.time_weight = 7.0f;
  EvProfile p = EvProfile::from_config(config);
  EXPECT_EQ(p.name, "ev-default");
  EXPECT_EQ(p.road_class_factor("primary"), 1.0f);
  EXPECT_EQ(p.road_class_factor("service"), 2.0f);
  EXPECT_EQ(p.speeds_kmh.at("motorway"), -5.0f);  // config speeds pass unchanged
  EXPECT_EQ(p.top_speed_kmh, 150.0f);             // any key counts, even one that is not a class
  EXPECT_EQ(p.time_weight, 7.0f);
  EXPECT_EQ(p.forecast_drive_speed_factor, 0.3f);
  EXPECT_EQ(p.forecast_intersection_min_out_degree, 2u);
  EXPECT_EQ(p.forecast_intersection_delay_s, 0.0f);

  // The config still holds the settings from above; only the upper limit of the speed factor and
  // an out-degree of 0 are new.
  config.forecast_drive_speed_factor = 1.4f;
  config.forecast_intersection_min_out_degree = 0;
  EXPECT_EQ(EvProfile::from_config(config).forecast_drive_speed_factor, 1.0f);
  EXPECT_EQ(EvProfile::from_config(config).forecast_intersection_min_out_degree, 2u);

  const EvProfile defaults = EvProfile::from_config({});
  EXPECT_EQ(defaults.time_weight, 4.5f);
  EXPECT_EQ(defaults.top_speed_kmh, 120.0f);
  EXPECT_EQ(defaults.forecast_drive_speed_factor, 0.88f);
  EXPECT_EQ(defaults.forecast_intersection_delay_s, 3.0f);
  EXPECT_EQ(defaults.forecast_intersection_min_out_degree, 3u);
  EXPECT_EQ(defaults.road_class_factors.size(), 16u);
  EXPECT_EQ(defaults.road_class_factor("primary_link"), 1.06f);

  // The efficient variant scales consumption by 0.833 but not below 100, so 110 gives 91.63 and is
  // raised to 100. It adds 0.05 to the recovery share up to 1, so 0.98 becomes 1.
  EvConfig lean;
  lean.base_consumption_wh_per_km = 110.0f;
  lean.regen_efficiency = 0.98f;
  const EvProfile efficient = EvProfile::from_config_efficient(lean);
  EXPECT_EQ(efficient.name, "ev-efficient");
  EXPECT_EQ(efficient.base_consumption_wh_per_km, 100.0f);
  EXPECT_EQ(efficient.regen_efficiency, 1.0f);
  const EvProfile efficient_default = EvProfile::from_config_efficient({});
  // The expected values are written as float expressions because the rounded results need not
  // equal literals such as 0.7f.
  EXPECT_EQ(efficient_default.base_consumption_wh_per_km, 0.833f * 180.0f);
  EXPECT_EQ(efficient_default.regen_efficiency, 0.65f + 0.05f);
}

TEST(ProfileTest, RoadClassFactorFallback) {
  EvProfile p = EvProfile::from_config({});
  // Emptying the map forces the fallback values: a known class has its own, an unknown name gets
  // 1.18 and a missing class 1.15.
  p.road_class_factors.clear();
  EXPECT_EQ(p.road_class_factor("primary_link"), 1.05f);  // the fallback differs from the built-in 1.06
  EXPECT_EQ(p.road_class_factor("tertiary_link"), 1.22f);
  EXPECT_EQ(p.road_class_factor("foo"), 1.18f);
  EXPECT_EQ(p.road_class_factor(std::nullopt), 1.15f);
  // Writing to the map directly bypasses the limit applied by from_config, so the lookup has to
  // enforce the minimum of 1 itself.
  p.road_class_factors["track"] = 0.5f;
  EXPECT_EQ(p.road_class_factor("track"), 1.0f);
}

TEST(ProfileTest, NamesAreExact) {
  // Captures from trace level up, so the single event counted at the end proves that the four
  // exact names logged nothing at any level.
  ScopedCapture capture("trace");
  for (const char* name : {"car-fast", "car-short", "ev-default", "ev-efficient"}) {
    EXPECT_EQ(named(name).name(), name);
  }
  EXPECT_TRUE(capture.messages(Level::Warn).empty());
  // Differs from a valid name only in case. Unlike toll country codes, profile names are not
  // converted, so this takes the fallback with a warning.
  const RoutingProfile p = named("Car-Fast");
  EXPECT_EQ(p.name(), "car-fast");
  EXPECT_EQ(capture.messages(Level::Warn),
            std::vector<std::string>{"Unknown profile 'Car-Fast', falling back to car-fast"});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "velmora_routing::profile");
}

// The search's table form gives the same bits as the profile over every class,
// speed limit, slope and toll case.
TEST(ProfileTest, EdgeCosterMatchesProfile) {
  // The settings are picked for awkward arithmetic: a speed of 0 for service roads, which together
  // with a length of 0 gives 0/0, and a time weight other than the default.
  EvConfig config;
  config.speed_table = {{"service", 0.0f}, {"residential", 45.0f}};
  config.road_class_factors = {{"tertiary", 1.3f}};
  config.time_weight = 2.0f;
  const std::vector<std::string> avoid{"DE", "at"};
  const std::vector<std::string> allow{"FR"};
  for (const char* name : {"car-fast", "car-short", "ev-default", "ev-efficient"}) {
    RoutingProfile p = RoutingProfile::with_toll_overrides(named(name, config), avoid, allow, false);
    // car() is null for the EV profiles. The factor is set before the coster is built from the
    // profile, so that both price with it.
    if (auto* car = p.car()) car->cost_factors["primary"] = 1.5f;
    const EdgeCoster coster(p);
    for (int code = 0; code < 16; ++code) {
      for (std::uint8_t maxspeed : {0, 30, 130, 255}) {
        // 6553.5 m is the longest length a 16-bit count of decimetres can hold.
        for (float length : {0.0f, 0.9f, 37.5f, 6553.5f}) {
          for (std::uint8_t country : {std::uint8_t{0}, std::uint8_t{1}, kDe, kFr, std::uint8_t{47}}) {
            // Variant 0 is a flat toll road, 1 the same without toll, and 2 a toll road falling
            // 32.3 m. On the 0.9 m edge that fall outweighs the EV's energy use and reaches the
            // lower limit of the cost.
            for (int variant = 0; variant < 3; ++variant) {
              GraphEdge e = with_country(make_edge(static_cast<std::uint8_t>(code), length, maxspeed), country, variant != 1);
              if (variant == 2) e = with_elevation(e, 412.3f, 380.0f);
              const float expected = p.compute_cost_inline(e);
              // Stops at the first mismatch, since the loops make 15360 comparisons and one wrong
              // table entry could fail a great many of them.
              ASSERT_EQ(std::bit_cast<std::uint32_t>(coster.cost(e)), std::bit_cast<std::uint32_t>(expected))
                  << name << " code " << code << " maxspeed " << int(maxspeed) << " length " << length;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora_routing
