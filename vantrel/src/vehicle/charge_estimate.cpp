/*
 * Walks the remaining charge in small percentage steps and adds up the time each step takes at the
 * power assumed for it. Inputs that allow no estimate return early with both fields 0; otherwise
 * the summed hours also give the finish time.
 */
#include "vehicle/charge_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::vehicle {
namespace {

constexpr double kMinPowerKw = 0.08;
constexpr double kStepPercent = 0.15;
constexpr double kTaperFromPercent = 90.0;
constexpr double kFullAtPercent = 99.98;
constexpr double kNoEstimateFromPercent = 99.95;

}  // namespace

ChargeEstimate estimate_charge_to_full(double usable_kwh, double soc_percent, double pack_voltage_v,
                                       double pack_current_a, double max_charge_power_kw, bool charging, bool fresh,
                                       std::int64_t now_ms) {
  const double soc = std::isnan(soc_percent) ? soc_percent : std::clamp(soc_percent, 0.0, 100.0);
  const double power_kw = pack_voltage_v * pack_current_a / 1000.0;
  // The negated conjunction also catches NaN: a NaN state of charge fails its comparison and
  // returns here, whereas in the loop below it would never reach the exit condition.
  if (!(pack_voltage_v > 0.0 && pack_current_a > 0.0 && power_kw >= kMinPowerKw && soc < kNoEstimateFromPercent &&
        fresh && charging)) {
    return {};
  }
  // NaN in the reported maximum leaves the present power (std::max keeps its first argument).
  const double tapered_from_kw = std::clamp(std::max(power_kw, max_charge_power_kw), 0.25, 25.0);
  const double floor_kw = std::max(power_kw, kMinPowerKw);
  const double bulk_kw = std::max(power_kw, 0.25);
  // For 80 usable kWh a step is 80 / 100 × 0.15 = 0.12 kWh, which takes 0.01 h at 12 kW.
  const double step_kwh = usable_kwh / 100.0 * kStepPercent;

  double hours = 0.0;
  // At most (99.98 / 0.15) + 1 steps, from an empty pack.
  for (double g = soc;;) {
    double step_power_kw = bulk_kw;
    if (g >= kTaperFromPercent) {
      // The factor is 1 at 90 % and 1 - 0.82 × 0.5 = 0.59 at 95 %.
      const double taper = 1.0 - 0.82 * std::clamp((g - kTaperFromPercent) / 10.0, 0.0, 1.0);
      step_power_kw = std::max(tapered_from_kw * taper, floor_kw);
    }
    hours += step_kwh / std::max(step_power_kw, kMinPowerKw);
    g += kStepPercent;
    if (g >= kFullAtPercent) break;
  }
  ChargeEstimate estimate{.hours = hours};
  // With a pack size of 0 the sum is 0 hours, so the finish time stays 0.
  if (std::isfinite(hours) && hours > 0.0) estimate.full_unix_ms = now_ms + std::llround(hours * 3'600'000.0);
  return estimate;
}

}  // namespace vantrel::vehicle
