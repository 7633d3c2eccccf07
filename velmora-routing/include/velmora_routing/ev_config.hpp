#pragma once
// The vehicle energy model and charging preferences. The EV profiles are built
// from it; the configuration loader fills it from a vehicle file. A
// default-constructed value holds the built-in defaults.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora_routing {

struct EvConfig {
  std::optional<std::string> name;
  float vehicle_mass_kg = 2000.0f;
  float battery_capacity_kwh = 75.0f;
  float base_consumption_wh_per_km = 180.0f;
  float regen_efficiency = 0.65f;
  float motor_efficiency = 0.9f;
  float aero_factor = 0.6f;
  // Weight of travel time in the EV cost; the profiles use 4.5 when unset.
  std::optional<float> time_weight;
  // Per-class cost factors and speeds (km/h) laid over the built-in tables.
  std::map<std::string, float> road_class_factors;
  std::map<std::string, float> speed_table;
  std::optional<float> initial_charge_kwh;
  std::optional<float> min_charge_kwh;
  float charge_target_pct = 0.8f;
  std::optional<float> max_charge_power_kw;
  std::vector<std::string> plug_types;
  // Drive-time forecast settings; the profiles fill in 0.88, 3.0 and 3 when unset.
  std::optional<float> forecast_drive_speed_factor;
  std::optional<float> forecast_intersection_delay_s;
  std::optional<std::uint32_t> forecast_intersection_min_out_degree;

  bool operator==(const EvConfig&) const = default;
};

}  // namespace velmora_routing
