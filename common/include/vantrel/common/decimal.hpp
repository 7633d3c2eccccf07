#pragma once
// Decimal number text to floating point, rounded once to the nearest value.

#include <optional>
#include <string_view>

namespace vantrel::common {

// Reads text as std::from_chars does (optional "-", digits, optional fraction and
// exponent; no "+", no hexadecimal) into the nearest float or double, rounded directly
// from the decimal digits. A value too small for the type becomes zero or a subnormal.
// None when the text is not such a number, is infinity or NaN, or lies beyond the
// type's range.
std::optional<float> decimal_to_f32(std::string_view text);
std::optional<double> decimal_to_f64(std::string_view text);

}  // namespace vantrel::common
