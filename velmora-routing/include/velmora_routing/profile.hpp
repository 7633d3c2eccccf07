#pragma once
// Routing profiles: how an edge is priced (seconds, metres or an EV energy-and-time
// cost) and how the remaining cost of a search is estimated.
//
// All profile arithmetic is in 32-bit floats, in the order the formulas are
// written; estimates are in 64-bit floats. The library is compiled without
// floating-point contraction so that costs are the same bits on every target.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velmora_routing/ev_config.hpp"

namespace velmora_routing {

struct GraphEdge;

// A cost at or above this marks an edge that must not be used.
inline constexpr float kImpassableCost = std::numeric_limits<float>::max();

// Hash of text keys that also accepts string_view, so lookups allocate nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Prices edges in seconds of driving, or in metres when `shortest` is set.
struct CarProfile {
  std::string name;
  TextMap<float> speeds_kmh;    // class name → km/h
  TextMap<float> cost_factors;  // class name → multiplier
  TextMap<bool> toll_avoidance;  // country code → toll edges there are impassable
  bool shortest = false;

  static CarProfile car_fast();
  static CarProfile car_short();

  // The largest of 30 and every speed, in m/s.
  double max_speed_ms() const;
  float compute_cost_inline(const GraphEdge& edge) const;
};

// Prices edges by an energy-and-time cost from a vehicle energy model, and
// computes the plain energy in Wh for battery simulation.
struct EvProfile {
  std::string name;
  std::optional<float> speed_cap_kmh;  // caps the speed of the energy calculation when set and positive
  TextMap<float> speeds_kmh;
  TextMap<bool> toll_avoidance;
  TextMap<float> road_class_factors;  // each at least 1.0
  double energy_multiplier = 1.0;
  double uphill_multiplier = 1.0;
  double downhill_multiplier = 1.0;
  float vehicle_mass_kg = 0.0f;
  float battery_capacity_kwh = 0.0f;
  float base_consumption_wh_per_km = 0.0f;
  float regen_efficiency = 0.0f;
  float motor_efficiency = 0.0f;
  float aero_factor = 0.0f;
  float time_weight = 0.0f;
  float top_speed_kmh = 0.0f;  // the largest speed of speeds_kmh, never below 30
  float forecast_drive_speed_factor = 0.0f;
  float forecast_intersection_delay_s = 0.0f;
  std::uint32_t forecast_intersection_min_out_degree = 0;

  // "ev-default".
  static EvProfile from_config(const EvConfig& config);
  // "ev-efficient": lower consumption and better regeneration than the vehicle file says.
  static EvProfile from_config_efficient(const EvConfig& config);

  float compute_cost_inline(const GraphEdge& edge) const;
  // Energy in Wh to drive the edge; tolls do not matter here.
  float compute_energy_inline(const GraphEdge& edge) const;
  // The cost factor of a class (none = "unclassified"), at least 1.0.
  float road_class_factor(std::optional<std::string_view> highway) const;
};

// Exactly one of a car or an EV profile. A plain value: copied per request.
class RoutingProfile {
public:
  RoutingProfile(CarProfile car) : kind_(std::move(car)) {}  // NOLINT: implicit on purpose
  RoutingProfile(EvProfile ev) : kind_(std::move(ev)) {}     // NOLINT: implicit on purpose

  // "car-fast", "car-short", "ev-default" or "ev-efficient" (exact case); any
  // other name warns and gives "car-fast".
  static RoutingProfile by_name_with_config(std::string_view name, const EvConfig& config);

  // Country-level toll avoidance laid over the profile: with `clear` the map is
  // emptied and the lists ignored; otherwise each avoid code is stored upper-cased
  // as true, then each allow code as false.
  static RoutingProfile with_toll_overrides(RoutingProfile profile,
                                            const std::optional<std::vector<std::string>>& avoid,
                                            const std::optional<std::vector<std::string>>& allow, bool clear);

  const std::string& name() const;
  bool is_car() const { return std::holds_alternative<CarProfile>(kind_); }
  bool is_ev() const { return std::holds_alternative<EvProfile>(kind_); }
  const CarProfile* car() const { return std::get_if<CarProfile>(&kind_); }
  CarProfile* car() { return std::get_if<CarProfile>(&kind_); }
  const EvProfile* ev() const { return std::get_if<EvProfile>(&kind_); }
  EvProfile* ev() { return std::get_if<EvProfile>(&kind_); }
  const TextMap<bool>& toll_avoidance() const;

  float compute_cost_inline(const GraphEdge& edge) const;
  // Optimistic cost of the rest of a path, from a great-circle distance in metres.
  double remaining_cost_estimate(double distance_m) const;

private:
  std::variant<CarProfile, EvProfile> kind_;
};

// A profile's edge cost and estimate with its tables resolved by highway code
// and country code, for the inner loops of searches: no hashing per edge. It
// reads the profile as it is when built, so build it after every adjustment
// (toll overrides, time weight), and keep the profile alive while using it. It
// reads the edge's raw codes, which MappedGraph::edge fills; its results are
// bit for bit those of the profile's own functions.
class EdgeCoster {
public:
  explicit EdgeCoster(const RoutingProfile& profile);

  float cost(const GraphEdge& edge) const;
  double estimate(double distance_m) const;

  // Everything cost() reads besides the edge, as bits: two costers with equal
  // keys price every edge the same, so their costs may be tabulated together.
  static constexpr std::size_t kPriceKeyWords = 38;
  using PriceKey = std::array<std::uint32_t, kPriceKeyWords>;
  PriceKey price_key() const;
  // The price key and what estimate() reads besides: searches by two costers
  // with equal search keys give the same answers.
  using SearchKey = std::array<std::uint32_t, kPriceKeyWords + 2>;
  SearchKey search_key() const;

private:
  static constexpr std::size_t kClasses = 14;    // codes 0–13; no class → "unclassified"
  static constexpr std::size_t kCountries = 47;  // codes 1–46; 0 = no country

  const CarProfile* car_ = nullptr;
  const EvProfile* ev_ = nullptr;
  double max_speed_ms_ = 0.0;  // car only
  std::array<float, kClasses> speed_{};
  std::array<float, kClasses> factor_{};  // car cost factor or EV road-class factor
  std::array<bool, kCountries> avoid_toll_{};
};

}  // namespace velmora_routing
