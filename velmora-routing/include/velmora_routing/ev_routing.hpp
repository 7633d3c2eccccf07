#pragma once
// The summary of an EV trip: its legs, where each leg charges, and the totals.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora_routing {

// The charging at the end of a leg.
struct LegChargeStop {
  std::string station_name;
  std::int64_t station_id = 0;
  double charged_kwh = 0.0;     // >= 0
  double charge_minutes = 0.0;
  double charge_to_kwh = 0.0;   // level on leaving the station
  float charge_power_kw = 0.0f;  // after the vehicle's cap

  bool operator==(const LegChargeStop&) const = default;
};

// One leg, from the trip start or a station to the next station or the destination.
struct RouteLeg {
  std::vector<std::int64_t> osm_node_ids;  // travel order
  std::optional<LegChargeStop> charge_stop;  // none for a leg ending at the destination
  double distance_m = 0.0;
  double energy_wh = 0.0;
  double battery_start_kwh = 0.0;
  // On arrival, before charging; below the reserve (or negative) when the leg could not be repaired.
  double battery_end_kwh = 0.0;

  bool operator==(const RouteLeg&) const = default;
};

struct EvRouteResult {
  std::vector<RouteLeg> legs;
  double total_distance_m = 0.0;
  double total_energy_wh = 0.0;
  double total_charge_minutes = 0.0;
  std::size_t charge_stop_count = 0;
  double final_battery_kwh = 0.0;  // the last leg's end; 0 without legs

  bool operator==(const EvRouteResult&) const = default;
};

}  // namespace velmora_routing
