/*
 * Folds the bridge's partial records into one vehicle state and copies the energy counters out as
 * a snapshot. Fast, slow and thermal records write separate groups of fields and leave the other
 * groups alone, so a state fed by separate records holds the latest values of each group, possibly
 * of different ages.
 */
#include "esp32can/protocol.hpp"

#include <utility>

namespace esp32can {

namespace {

// Shared by both slow overloads, which differ only in how they take the two cell lists. A new
// scalar in the slow record has to be added here to reach the state by either path.
void apply_slow_scalars(VehicleState& state, const UdpVehicleSlow& slow) {
  state.slow_code_2 = slow.slow_code_2;
  state.slow_flag_1 = slow.slow_flag_1;
  state.slow_flag_2 = slow.slow_flag_2;
  state.slow_flag_3 = slow.slow_flag_3;
  state.slow_flag_4 = slow.slow_flag_4;
  state.slow_code_3 = slow.slow_code_3;
  state.drive_ready = slow.drive_ready;
  state.slow_code_5 = slow.slow_code_5;
  state.slow_flag_5 = slow.slow_flag_5;
  state.slow_flag_6 = slow.slow_flag_6;
  state.slow_value_1 = slow.slow_value_1;
  state.slow_value_2 = slow.slow_value_2;
  state.slow_value_3 = slow.slow_value_3;
  state.slow_value_4 = slow.slow_value_4;
  state.slow_code_1 = slow.slow_code_1;
  state.slow_value_5 = slow.slow_value_5;
  state.slow_code_4 = slow.slow_code_4;
  state.slow_counter_1 = slow.slow_counter_1;
  state.slow_counter_2 = slow.slow_counter_2;
}

}  // namespace

// Starts from a default state, so the thermal fields keep their defaults. The two calls could
// change places, since they write no field in common.
VehicleState VehicleState::from_udp_split(const UdpVehicleFast& fast, const UdpVehicleSlow& slow) {
  VehicleState state;
  state.apply_udp_fast(fast);
  state.apply_udp_slow(slow);
  return state;
}

void VehicleState::apply_udp_fast(const UdpVehicleFast& fast) {
  mode = fast.mode;
  soc_percent = fast.soc_percent;
  fast_value_1 = fast.fast_value_1;
  pack_voltage_v = fast.pack_voltage_v;
  pack_current_a = fast.pack_current_a;
  fast_value_2 = fast.fast_value_2;
  fast_value_3 = fast.fast_value_3;
  fast_value_4 = fast.fast_value_4;
  distance_km = fast.distance_km;
  odometer_km = fast.odometer_km;
  charging = fast.charging;
  speed_kmh = fast.speed_kmh;
  fast_count_1 = fast.fast_count_1;
  fast_count_2 = fast.fast_count_2;
  fast_count_3 = fast.fast_count_3;
  fast_count_4 = fast.fast_count_4;
  fast_value_5 = fast.fast_value_5;
  fast_value_6 = fast.fast_value_6;
  max_charge_power_kw = fast.max_charge_power_kw;
  power_kw = fast.power_kw;
}

// Copies the lists, which leaves the caller's record intact; the overload below is for a record
// the caller is ready to give up.
void VehicleState::apply_udp_slow(const UdpVehicleSlow& slow) {
  cell_values = slow.cell_values;
  cell_capacities = slow.cell_capacities;
  apply_slow_scalars(*this, slow);
}

// Swaps the lists rather than moving them, so that a caller decoding into the same
// record again reuses this state's old buffers.
void VehicleState::apply_udp_slow(UdpVehicleSlow&& slow) {
  // Afterwards the record holds this state's former lists, so its lists must not be read as
  // received data until the next decode has filled them. The scalars are untouched by the swap and
  // can still be copied from it.
  cell_values.swap(slow.cell_values);
  cell_capacities.swap(slow.cell_capacities);
  apply_slow_scalars(*this, slow);
}

void VehicleState::apply_thermal(const ThermalSnapshot& thermal) {
  thermal_value_1 = thermal.thermal_value_1;
  thermal_value_2 = thermal.thermal_value_2;
  thermal_value_3 = thermal.thermal_value_3;
  thermal_value_4 = thermal.thermal_value_4;
  thermal_bytes = thermal.thermal_bytes;
  // A list of another length, an empty one included, is ignored and the previous list stays, while
  // the fields around it are still updated. The list can therefore be older than its neighbours.
  if (thermal.thermal_list.size() == kThermalListLength) {
    thermal_list.assign(thermal.thermal_list.begin(), thermal.thermal_list.end());
  }
  thermal_value_5 = thermal.thermal_value_5;
  thermal_value_6 = thermal.thermal_value_6;
  thermal_value_7 = thermal.thermal_value_7;
  thermal_value_8 = thermal.thermal_value_8;
  thermal_value_9 = thermal.thermal_value_9;
  thermal_value_10 = thermal.thermal_value_10;
  thermal_value_11 = thermal.thermal_value_11;
  thermal_flag = thermal.thermal_flag;
}

EnergySnapshot EnergyState::snapshot() const {
  // Designated initializers must follow the order in which EnergySnapshot declares its members, so
  // reordering them there breaks this code. A member added there but not here would just get its
  // default.
  return EnergySnapshot{
      .energy_out_kwh_1 = energy_out_kwh_1,
      .energy_in_kwh_1 = energy_in_kwh_1,
      .driving_hours_1 = driving_hours_1,
      .energy_out_kwh_2 = energy_out_kwh_2,
      .energy_in_kwh_2 = energy_in_kwh_2,
      .driving_hours_2 = driving_hours_2,
      .trip_starts = trip_starts,
      .usable_kwh = usable_kwh,
  };
}

}  // namespace esp32can
