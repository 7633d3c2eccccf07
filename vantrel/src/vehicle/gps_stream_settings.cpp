/*
 * Interprets a stream's settings: the position source from the environment and the period from the
 * client's request, and renders a period as short text.
 */
#include "vehicle/gps_stream_settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "vantrel/common/env.hpp"

namespace vantrel::vehicle {
namespace {

// `whole` and a fraction of `scale` units, trailing zeros dropped: (2, 500'000'000, 1e9) → "2.5".
std::string decimal(std::int64_t whole, std::int64_t fraction, int digits) {
  // No fraction, no point: 1 s reads "1s", not "1.".
  if (fraction == 0) return fmt::format("{}", whole);
  // Padding keeps leading zeros, so 12 and 500 with 6 digits give "12.000500", then "12.0005". The
  // non-zero fraction guarantees that the trimming loop stops at a digit.
  std::string text = fmt::format("{}.{:0{}}", whole, fraction, digits);
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

bool use_gpsd() { return common::env_text("USE_GPSD") != "false"; }

double stream_interval_s(double requested_s) {
  // Tested first because std::clamp would hand NaN back unchanged.
  if (std::isnan(requested_s)) return 0.1;
  return std::clamp(requested_s, 0.1, 10.0);
}

std::string interval_text(double seconds) {
  // Rounding to whole nanoseconds hides binary fractions: 0.1 becomes 100'000'000 and prints as
  // "100ms".
  const auto nanos = static_cast<std::int64_t>(std::llround(seconds * 1e9));
  if (nanos >= 1'000'000'000) return decimal(nanos / 1'000'000'000, nanos % 1'000'000'000, 9) + "s";
  return decimal(nanos / 1'000'000, nanos % 1'000'000, 6) + "ms";
}

}  // namespace vantrel::vehicle
