// Edge prices and remaining-cost estimates of the car and EV profiles.
//
// max/min go through fmax/fmin so that a NaN operand (a zero-length edge with a
// configured speed of 0, say) never wins over the floors and caps.

#include "velmora_routing/profile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"
#include "velmora_routing/graph.hpp"

namespace velmora_routing {
namespace {

// Prices road edges for car and EV routing and turns a remaining distance into a cost estimate in
// the same unit as those prices. The profiles keep tables keyed by name, and their methods look up
// a class speed and factor and pass them to the shared formulas at the top. EdgeCoster copies the
// same lookups into arrays indexed by highway and country code when it is built, so pricing an
// edge in a search needs no string lookup. It also keeps the pointers that the profile's car() and
// ev() return and reads through them later, so what they point to must outlive it. A change to the
// lookup rules has to be made on both paths.
constexpr vantrel::common::log::Logger log("velmora_routing::profile");

constexpr std::string_view kUnclassified = "unclassified";
// EdgeCoster::cost falls back to this code where class_key falls back to the name; the assertion
// below keeps the two fallbacks on the same class.
constexpr std::size_t kUnclassifiedCode = 10;
constexpr float kAbsentClassSpeedKmh = 30.0f;
static_assert(kHighwayNames[kUnclassifiedCode] == kUnclassified);

// Speeds in the order of the highway codes (kHighwayNames).
constexpr std::array<float, 14> kCarFastSpeedsKmh = {130, 80, 110, 60, 80, 50, 70, 40, 60, 30, 40, 30, 20, 10};
// Differs from the car table at codes 0 and 2 only, each 10 km/h lower; from_config lets the
// configuration override the entries by name.
constexpr std::array<float, 14> kEvDefaultSpeedsKmh = {120, 80, 100, 60, 80, 50, 70, 40, 60, 30, 40, 30, 20, 10};

struct ClassFactor {
  std::string_view name;
  float factor;
};
// What an EV profile starts from; "road" and "track" are accepted though no edge carries them.
constexpr std::array<ClassFactor, 16> kEvClassFactors = {{{"motorway", 1.0f},
                                                          {"motorway_link", 1.0f},
                                                          {"trunk", 1.0f},
                                                          {"trunk_link", 1.0f},
                                                          {"primary", 1.05f},
                                                          {"primary_link", 1.06f},
                                                          {"secondary", 1.12f},
                                                          {"secondary_link", 1.14f},
                                                          {"tertiary", 1.22f},
                                                          {"tertiary_link", 1.24f},
                                                          {"unclassified", 1.15f},
                                                          {"road", 1.15f},
                                                          {"residential", 1.45f},
                                                          {"living_street", 1.55f},
                                                          {"service", 1.5f},
                                                          {"track", 1.6f}}};
// For keys missing from a profile's own table; link classes take their main class's factor here.
constexpr std::array<ClassFactor, 16> kFallbackClassFactors = {{{"road", 1.15f},
                                                                {"trunk", 1.0f},
                                                                {"track", 1.6f},
                                                                {"primary", 1.05f},
                                                                {"service", 1.5f},
                                                                {"motorway", 1.0f},
                                                                {"tertiary", 1.22f},
                                                                {"secondary", 1.12f},
                                                                {"trunk_link", 1.0f},
                                                                {"residential", 1.45f},
                                                                {"primary_link", 1.05f},
                                                                {"unclassified", 1.15f},
                                                                {"motorway_link", 1.0f},
                                                                {"tertiary_link", 1.22f},
                                                                {"living_street", 1.55f},
                                                                {"secondary_link", 1.12f}}};
constexpr float kOtherClassFactor = 1.18f;

// Null means the key is absent, which lets callers tell a missing entry from a stored 0 or false.
// The pointer refers into the map and lasts no longer than the entry.
template <class V>
const V* lookup(const TextMap<V>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

TextMap<float> speed_table(const std::array<float, 14>& speeds) {
  TextMap<float> table;
  for (std::size_t code = 0; code < speeds.size(); ++code) table.emplace(kHighwayNames[code], speeds[code]);
  return table;
}

std::string_view class_key(const GraphEdge& edge) { return edge.highway.value_or(kUnclassified); }

float class_speed(const TextMap<float>& speeds, std::string_view key) {
  const float* v = lookup(speeds, key);
  return v != nullptr ? *v : kAbsentClassSpeedKmh;
}

// An edge without a country is not avoided, and an entry of false counts the same as no entry. The
// country is compared as it stands, while with_toll_overrides stores its keys in upper case.
bool toll_avoided(const TextMap<bool>& avoidance, const GraphEdge& edge) {
  if (!edge.toll || !edge.country || avoidance.empty()) return false;
  const bool* avoid = lookup(avoidance, *edge.country);
  return avoid != nullptr && *avoid;
}

float fallback_class_factor(std::string_view key) {
  for (const auto& f : kFallbackClassFactors) {
    if (f.name == key) return f.factor;
  }
  return kOtherClassFactor;
}

// The formulas below run after the toll test, with the class values already looked up.

float car_cost(bool shortest, float speed_kmh, float factor, const GraphEdge& edge) {
  const float length = edge.length_m;
  // The price is then in metres, not seconds, and speed and factor play no part; car_estimate
  // makes the same switch.
  if (shortest) return length;
  float v = speed_kmh;
  // A limit of 0 means none is recorded. Otherwise the lower speed counts: 500 m with a limit of
  // 50 and a class speed of 80 gives 0.5 / 50 * 3600 = 36 s before the factor.
  if (edge.maxspeed_kmh != 0) v = std::fmin(static_cast<float>(edge.maxspeed_kmh), speed_kmh);
  const float seconds = ((length / 1000.0f) / v) * 3600.0f;
  return seconds * factor;
}

// Wh spent climbing (positive) or regained descending (zero or negative).
float potential_wh(const EvProfile& p, const GraphEdge& edge, float uphill_multiplier, float downhill_multiplier) {
  if (!edge.has_elevation) return 0.0f;
  const float dz = edge.elev_to_m - edge.elev_from_m;
  // Joules; the 3600 in both returns converts them to Wh. For 1800 kg and 10 m this is 176580 J:
  // at a motor efficiency of 0.9 the climb costs 54.5 Wh, and at a regen efficiency of 0.6 the
  // descent gives -29.4 Wh.
  const float work = dz * (p.vehicle_mass_kg * 9.81f);
  // Climbing divides by the efficiency because the motor draws more than the work done; descending
  // multiplies because just a share comes back.
  if (dz > 0.0f) return work / (p.motor_efficiency * 3600.0f) * uphill_multiplier;
  return work * p.regen_efficiency / 3600.0f * downhill_multiplier;
}

float ev_cost(const EvProfile& p, float speed_kmh, float class_factor, const GraphEdge& edge) {
  const float length = edge.length_m;
  const float base = (length / 1000.0f) * p.base_consumption_wh_per_km;
  // The slope multipliers are fixed at 1 here, so a profile's own uphill, downhill and energy
  // multipliers change ev_energy but not the route choice.
  const float potential = potential_wh(p, edge, 1.0f, 1.0f);
  float v_kmh = speed_kmh;
  // The cost takes the higher of limit and class speed (the energy takes the lower).
  if (edge.maxspeed_kmh != 0) v_kmh = std::fmax(static_cast<float>(edge.maxspeed_kmh), speed_kmh);
  v_kmh = std::fmin(v_kmh, p.top_speed_kmh);
  const float v = v_kmh / 3.6f;
  // Drag grows with the square of the speed in m/s: 1000 m at 90 km/h (25 m/s) with an aero factor
  // of 0.4 gives 1000 * 250 / 3600 = 69.4 Wh.
  const float aero = length * (v * (p.aero_factor * v)) / 3600.0f;
  // Each second of driving adds time_weight to the cost: 1000 m at 25 m/s with a weight of 4.5
  // adds 180. A weight of zero or less drops the term.
  const float time = p.time_weight > 0.0f ? length * p.time_weight / v : 0.0f;
  // Regained energy can outweigh the other terms on a steep descent; the floor keeps the edge cost
  // positive. It comes after the class factor, so the floor itself is not scaled.
  return std::fmax(((base + potential) + aero + time) * class_factor, 0.1f);
}

// Estimates consumption alone: no time term and no class factor, since those steer the route
// choice without using energy.
float ev_energy(const EvProfile& p, float speed_kmh, const GraphEdge& edge) {
  const float length = edge.length_m;
  const float potential = potential_wh(p, edge, static_cast<float>(p.uphill_multiplier),
                                       static_cast<float>(p.downhill_multiplier));
  float v_kmh = speed_kmh;
  if (edge.maxspeed_kmh != 0) v_kmh = std::fmin(static_cast<float>(edge.maxspeed_kmh), speed_kmh);
  // An absent cap, or one of zero or less, leaves the speed as it is.
  if (p.speed_cap_kmh && *p.speed_cap_kmh > 0.0f) v_kmh = std::fmin(v_kmh, *p.speed_cap_kmh);
  const float v = v_kmh / 3.6f;
  const float e = ((length / 1000.0f) * p.base_consumption_wh_per_km + potential) +
                  length * (v * (p.aero_factor * v)) / 3600.0f;
  // The inner floor stops the multiplier from scaling a negative sum, and the outer one covers
  // multipliers below 1: -5 Wh with a multiplier of 0.5 becomes 0.1, then 0.05, then 0.1 again.
  return std::fmax(std::fmax(e, 0.1f) * static_cast<float>(p.energy_multiplier), 0.1f);
}

double car_estimate(const CarProfile& p, double max_speed_ms, double distance_m) {
  return p.shortest ? distance_m : distance_m / max_speed_ms;
}

// Leaves out drag and climbing and takes the time at top speed, the cap ev_cost applies. With 150
// Wh/km, a weight of 4.5 and a top speed of 120, 10 km gives 120 + 1350 = 1470.
double ev_estimate(const EvProfile& p, double distance_m) {
  return distance_m * (static_cast<double>(p.base_consumption_wh_per_km) * 0.08) / 1000.0 +
         distance_m * static_cast<double>(p.time_weight) / (static_cast<double>(p.top_speed_kmh) / 3.6);
}

float largest_speed(const TextMap<float>& speeds) {
  // Equals kAbsentClassSpeedKmh, so the result also covers classes missing from the table, and an
  // empty table gives 30 rather than 0, which car_estimate would divide by.
  float top = 30.0f;
  for (const auto& [key, kmh] : speeds) top = std::fmax(top, kmh);
  return top;
}

}  // namespace

// ---- CarProfile ----

CarProfile CarProfile::car_fast() {
  CarProfile p;
  p.name = "car-fast";
  p.speeds_kmh = speed_table(kCarFastSpeedsKmh);
  return p;
}

// The speed table stays empty because the shortest price never reads a speed.
CarProfile CarProfile::car_short() {
  CarProfile p;
  p.name = "car-short";
  p.shortest = true;
  return p;
}

double CarProfile::max_speed_ms() const { return static_cast<double>(largest_speed(speeds_kmh)) / 3.6; }

float CarProfile::compute_cost_inline(const GraphEdge& edge) const {
  if (toll_avoided(toll_avoidance, edge)) return kImpassableCost;
  if (shortest) return edge.length_m;
  const std::string_view key = class_key(edge);
  const float* factor = lookup(cost_factors, key);
  // A class without a cost factor is priced at plain travel time.
  return car_cost(false, class_speed(speeds_kmh, key), factor != nullptr ? *factor : 1.0f, edge);
}

// ---- EvProfile ----

EvProfile EvProfile::from_config(const EvConfig& config) {
  // The speed cap and the uphill, downhill and energy multipliers are not taken from the
  // configuration here; they keep the values an EvProfile starts with.
  EvProfile p;
  p.name = "ev-default";
  p.speeds_kmh = speed_table(kEvDefaultSpeedsKmh);
  for (const auto& [key, kmh] : config.speed_table) p.speeds_kmh.insert_or_assign(key, kmh);
  for (const auto& f : kEvClassFactors) p.road_class_factors.emplace(f.name, f.factor);
  for (const auto& [key, factor] : config.road_class_factors) {
    // Raises configured factors below 1 to 1, so a road class can be made dearer but not cheaper
    // than its energy and time.
    p.road_class_factors.insert_or_assign(key, std::fmax(factor, 1.0f));
  }
  // Has to follow the speed overrides: a configured 140 must raise the cap in ev_cost and the
  // speed in ev_estimate along with it.
  p.top_speed_kmh = largest_speed(p.speeds_kmh);
  p.time_weight = config.time_weight.value_or(4.5f);
  p.forecast_drive_speed_factor =
      config.forecast_drive_speed_factor ? std::clamp(*config.forecast_drive_speed_factor, 0.3f, 1.0f) : 0.88f;
  p.forecast_intersection_delay_s =
      config.forecast_intersection_delay_s ? std::fmax(*config.forecast_intersection_delay_s, 0.0f) : 3.0f;
  p.forecast_intersection_min_out_degree =
      config.forecast_intersection_min_out_degree ? std::max(*config.forecast_intersection_min_out_degree, 2u) : 3u;
  p.vehicle_mass_kg = config.vehicle_mass_kg;
  p.battery_capacity_kwh = config.battery_capacity_kwh;
  p.base_consumption_wh_per_km = config.base_consumption_wh_per_km;
  p.regen_efficiency = config.regen_efficiency;
  p.motor_efficiency = config.motor_efficiency;
  p.aero_factor = config.aero_factor;
  return p;
}

EvProfile EvProfile::from_config_efficient(const EvConfig& config) {
  EvProfile p = from_config(config);
  p.name = "ev-efficient";
  // Works from the configured value: 150 becomes about 125, while 110 would give 91.6 and is held
  // at 100.
  p.base_consumption_wh_per_km = std::fmax(0.833f * config.base_consumption_wh_per_km, 100.0f);
  p.regen_efficiency = std::fmin(config.regen_efficiency + 0.05f, 1.0f);
  return p;
}

float EvProfile::compute_cost_inline(const GraphEdge& edge) const {
  if (toll_avoided(toll_avoidance, edge)) return kImpassableCost;
  const std::string_view key = class_key(edge);
  return ev_cost(*this, class_speed(speeds_kmh, key), road_class_factor(key), edge);
}

// Tolls are not tested, so an edge that compute_cost_inline calls impassable still has an energy
// figure.
float EvProfile::compute_energy_inline(const GraphEdge& edge) const {
  return ev_energy(*this, class_speed(speeds_kmh, class_key(edge)), edge);
}

float EvProfile::road_class_factor(std::optional<std::string_view> highway) const {
  const std::string_view key = highway.value_or(kUnclassified);
  const float* factor = lookup(road_class_factors, key);
  // The floor is repeated here because the fallback and any factor put into the table after
  // from_config pass through this point too.
  return std::fmax(factor != nullptr ? *factor : fallback_class_factor(key), 1.0f);
}

// ---- RoutingProfile ----

RoutingProfile RoutingProfile::by_name_with_config(std::string_view name, const EvConfig& config) {
  if (name == "car-fast") return CarProfile::car_fast();
  if (name == "car-short") return CarProfile::car_short();
  if (name == "ev-default") return EvProfile::from_config(config);
  if (name == "ev-efficient") return EvProfile::from_config_efficient(config);
  // The caller gets a usable profile rather than an error; its name() then reads "car-fast", not
  // the name asked for.
  log.warn("Unknown profile '{}', falling back to car-fast", name);
  return CarProfile::car_fast();
}

RoutingProfile RoutingProfile::with_toll_overrides(RoutingProfile profile,
                                                   const std::optional<std::vector<std::string>>& avoid,
                                                   const std::optional<std::vector<std::string>>& allow,
                                                   bool clear) {
  TextMap<bool>& map = std::visit([](auto& p) -> TextMap<bool>& { return p.toll_avoidance; }, profile.kind_);
  // Clearing wins: both lists are ignored when it is set.
  if (clear) {
    map.clear();
    return profile;
  }
  if (avoid) {
    for (const auto& code : *avoid) map.insert_or_assign(vantrel::common::to_upper_unicode(code), true);
  }
  // Runs after the avoid list, so a code in both lists ends up allowed. Entries named in neither
  // list keep their earlier value.
  if (allow) {
    for (const auto& code : *allow) map.insert_or_assign(vantrel::common::to_upper_unicode(code), false);
  }
  return profile;
}

const std::string& RoutingProfile::name() const {
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, kind_);
}

const TextMap<bool>& RoutingProfile::toll_avoidance() const {
  return std::visit([](const auto& p) -> const TextMap<bool>& { return p.toll_avoidance; }, kind_);
}

float RoutingProfile::compute_cost_inline(const GraphEdge& edge) const {
  if (const auto* c = car()) return c->compute_cost_inline(edge);
  return ev()->compute_cost_inline(edge);
}

double RoutingProfile::remaining_cost_estimate(double distance_m) const {
  // Scans the whole speed table on each call; EdgeCoster stores the top speed once for use inside
  // a search.
  if (const auto* c = car()) return car_estimate(*c, c->max_speed_ms(), distance_m);
  return ev_estimate(*ev(), distance_m);
}

// ---- EdgeCoster ----

EdgeCoster::EdgeCoster(const RoutingProfile& profile) : car_(profile.car()), ev_(profile.ev()) {
  const TextMap<float>& speeds = car_ != nullptr ? car_->speeds_kmh : ev_->speeds_kmh;
  for (std::size_t code = 0; code < kClasses; ++code) {
    const std::string_view key = kHighwayNames[code];
    speed_[code] = class_speed(speeds, key);
    if (car_ != nullptr) {
      const float* factor = lookup(car_->cost_factors, key);
      factor_[code] = factor != nullptr ? *factor : 1.0f;
    } else {
      factor_[code] = ev_->road_class_factor(key);
    }
  }
  const TextMap<bool>& avoidance = profile.toll_avoidance();
  // Slot 0 stands for "no country", so the names are shifted by one: code 1 reads
  // kCountryCodes[0].
  for (std::size_t code = 1; code < kCountries; ++code) {
    const bool* avoid = lookup(avoidance, kCountryCodes[code - 1]);
    avoid_toll_[code] = avoid != nullptr && *avoid;
  }
  if (car_ != nullptr) max_speed_ms_ = car_->max_speed_ms();
}

float EdgeCoster::cost(const GraphEdge& edge) const {
  // Codes beyond the arrays are treated as no country, and below as unclassified, so an unexpected
  // code cannot index out of bounds.
  const std::size_t country = edge.country_code < kCountries ? edge.country_code : 0;
  if (edge.toll && country != 0 && avoid_toll_[country]) return kImpassableCost;
  const std::size_t cls = edge.highway_code < kClasses ? edge.highway_code : kUnclassifiedCode;
  if (car_ != nullptr) return car_cost(car_->shortest, speed_[cls], factor_[cls], edge);
  return ev_cost(*ev_, speed_[cls], factor_[cls], edge);
}

// Holds what cost() depends on besides the edge, as bit patterns, so equal keys mean equal prices
// and a cost table can be shared between profiles. A new input to car_cost or ev_cost must be
// added here too, or tables would be reused for different prices.
EdgeCoster::PriceKey EdgeCoster::price_key() const {
  PriceKey key{};
  std::size_t i = 0;
  const auto put = [&](float v) { key[i++] = std::bit_cast<std::uint32_t>(v); };
  key[i++] = car_ != nullptr ? (car_->shortest ? 1u : 2u) : 3u;
  for (const float v : speed_) put(v);
  for (const float v : factor_) put(v);
  for (std::size_t code = 0; code < kCountries; ++code) {
    // One bit per country across two words: code 37 sets bit 5 of the second word. The index moves
    // past both words only after the loop.
    if (avoid_toll_[code]) key[i + code / 32] |= 1u << (code % 32);
  }
  i += 2;
  // For cars these words stay zero; the leading 1, 2 or 3 keeps the kinds apart.
  if (ev_ != nullptr) {
    for (const float v : {ev_->base_consumption_wh_per_km, ev_->vehicle_mass_kg, ev_->motor_efficiency,
                          ev_->regen_efficiency, ev_->aero_factor, ev_->time_weight, ev_->top_speed_kmh}) {
      put(v);
    }
  }
  return key;
}

// A search also depends on its estimate, so the car's top speed joins the prices. The class speeds
// do not settle it, because largest_speed also reads table entries whose names have no highway
// code. The EV estimate's inputs are already in the price key.
EdgeCoster::SearchKey EdgeCoster::search_key() const {
  SearchKey key{};
  const PriceKey prices = price_key();
  std::copy(prices.begin(), prices.end(), key.begin());
  const auto speed = std::bit_cast<std::uint64_t>(max_speed_ms_);
  key[kPriceKeyWords] = static_cast<std::uint32_t>(speed);
  key[kPriceKeyWords + 1] = static_cast<std::uint32_t>(speed >> 32);
  return key;
}

// Gives what remaining_cost_estimate gives for the same profile, without scanning the speed table
// again.
double EdgeCoster::estimate(double distance_m) const {
  if (car_ != nullptr) return car_estimate(*car_, max_speed_ms_, distance_m);
  return ev_estimate(*ev_, distance_m);
}

}  // namespace velmora_routing
