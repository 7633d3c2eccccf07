/*
 * Chooses the usable capacity of the pack from a reported value, a confirmed full charge or the
 * configured figure, none of them above the cap. The confirmation builds up in the caller's state
 * over successive calls, which need times from one clock in milliseconds.
 */
#include "vehicle/pack_calibration.hpp"

#include <algorithm>
#include <cmath>

#include "vantrel/common/env.hpp"
#include "vantrel/common/numeric.hpp"

namespace vantrel::vehicle {
namespace {

// Above these the pack is not idle, or not full enough, to keep a confirmation.
constexpr double kClearAboveCurrentA = 3.0;
// Applies only once the pack no longer counts as full and idle: with a full_min_soc of 95, an idle
// pack at 96 % keeps its confirmation.
constexpr double kClearBelowSoc = 98.0;
constexpr double kFullAboveVoltageV = 200.0;

// Absent, unparsable and rejected values all give the fallback. The accept ranges used here are
// comparisons that NaN fails, so NaN falls back too.
template <class Accept>
double decimal_setting(const char* name, double fallback, Accept accept) {
  const auto text = common::env_text(name);
  const auto value = text ? common::parse_decimal(*text) : std::nullopt;
  return value && accept(*value) ? *value : fallback;
}

}  // namespace

PackSettings PackSettings::from_env() {
  PackSettings s;
  const auto capacity = [](double x) { return x > 1.0 && x < 200.0; };
  s.usable_kwh = decimal_setting("PACK_USABLE_KWH", s.usable_kwh, capacity);
  s.usable_kwh_cap = decimal_setting("PACK_USABLE_KWH_CAP", s.usable_kwh_cap, capacity);
  s.full_min_soc = decimal_setting("PACK_FULL_MIN_SOC", s.full_min_soc, [](double x) { return x >= 90.0 && x <= 100.0; });
  s.full_idle_max_current_a = decimal_setting("PACK_FULL_IDLE_MAX_CURRENT_A", s.full_idle_max_current_a,
                                              [](double x) { return x >= 0.0 && x < 50.0; });
  const auto idle_text = common::env_text("PACK_FULL_IDLE_SEC");
  const auto idle_sec = idle_text ? common::parse_unsigned(*idle_text) : std::nullopt;
  // The limits keep the value between one second and just under a day, well inside the signed
  // type.
  if (idle_sec && *idle_sec >= 1 && *idle_sec <= 86399) s.full_idle_sec = static_cast<std::int64_t>(*idle_sec);
  return s;
}

const PackSettings& PackSettings::of_process() {
  // Read once, on the first call; later changes to the environment have no effect on this copy.
  static const PackSettings settings = from_env();
  return settings;
}

double update_effective_usable_kwh(PackCalibrationState& state, const PackSettings& settings, std::int64_t now_ms,
                                   bool fresh, bool reported_valid, double soc_percent, double pack_voltage_v,
                                   double pack_current_a, double reported_usable_kwh) {
  const double cap = settings.usable_kwh_cap;
  // Charging and discharging count alike, whatever the sign.
  const double idle_current_a = std::abs(pack_current_a);
  // NaN stays NaN, and every comparison with it below is false.
  const double soc = std::isnan(soc_percent) ? soc_percent : std::clamp(soc_percent, 0.0, 100.0);

  const bool full_and_idle = fresh && pack_voltage_v > kFullAboveVoltageV && soc >= settings.full_min_soc &&
                             idle_current_a <= settings.full_idle_max_current_a;
  if (full_and_idle) {
    // Only the first full and idle call sets the start; later ones measure from it.
    if (!state.idle_since_ms) state.idle_since_ms = now_ms;
    const std::int64_t idle_ms = common::saturating_sub(now_ms, *state.idle_since_ms);
    // Whole seconds are compared: with a setting of 60, 59'999 ms gives 59 and does not confirm
    // yet.
    if (idle_ms / 1000 >= settings.full_idle_sec) state.full_confirmed = true;
  } else {
    // Any interruption restarts the count, even when the confirmation itself survives.
    state.idle_since_ms.reset();
    // A short spell of stale data, a voltage dip or a current just above the idle
    // limit keeps a confirmation.
    if (idle_current_a > kClearAboveCurrentA || soc < kClearBelowSoc) state.full_confirmed = false;
  }

  // A usable reported value wins over a confirmation, but the state above has been updated first,
  // so the confirmation is ready when reports stop.
  if (reported_valid && std::isfinite(reported_usable_kwh) && reported_usable_kwh > 0.0) {
    return std::min(reported_usable_kwh, cap);
  }
  if (state.full_confirmed) return cap;
  return std::min(settings.usable_kwh, cap);
}

}  // namespace vantrel::vehicle
