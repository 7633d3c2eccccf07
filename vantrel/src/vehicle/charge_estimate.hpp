#pragma once
// How long the pack still needs to be full while it charges. Charging runs at
// the present power up to 90 %; above that the charger tapers towards 18 % of
// the larger of the reported maximum and the present power.

#include <cstdint>

namespace vantrel::vehicle {

struct ChargeEstimate {
  double hours = 0.0;             // 0 when not estimated
  std::int64_t full_unix_ms = 0;  // when the pack is full; 0 when not estimated
};

// The estimate for a pack of `usable_kwh` at `soc_percent` (clamped to 0..100),
// charging at `pack_voltage_v` × `pack_current_a`. Made only while the data is
// `fresh`, the pack is `charging` with a positive voltage and current, the power
// is at least 0.08 kW and the state of charge is below 99.95 %.
ChargeEstimate estimate_charge_to_full(double usable_kwh, double soc_percent, double pack_voltage_v,
                                       double pack_current_a, double max_charge_power_kw, bool charging, bool fresh,
                                       std::int64_t now_ms);

}  // namespace vantrel::vehicle
