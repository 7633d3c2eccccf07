#include "vantrel/common/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vantrel::common {
namespace {

template <class F>
std::optional<F> decimal_to(std::string_view text) {
  F value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset on underflow; the C reader gives the nearest
    // zero or subnormal, and infinity on overflow (the text is plain "C"-locale decimal).
    const std::string copy(text);
    value = std::is_same_v<F, float> ? static_cast<F>(std::strtof(copy.c_str(), nullptr))
                                     : static_cast<F>(std::strtod(copy.c_str(), nullptr));
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<float> decimal_to_f32(std::string_view text) { return decimal_to<float>(text); }
std::optional<double> decimal_to_f64(std::string_view text) { return decimal_to<double>(text); }

}  // namespace vantrel::common
