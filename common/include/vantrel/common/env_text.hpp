#pragma once
// A setting's text as the service reads it: a variable counts as set when it is
// present and its value is valid UTF-8; the empty value counts as set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::common {

// The value when set, else none (unset, or not valid UTF-8).
std::optional<std::string> env_text(const char* name);

// An unsigned decimal as a setting is written: an optional "+", then ASCII digits
// only (no white space); none when the text is not one or the value does not fit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// A signed decimal as a setting is written: an optional "+" or "-", then ASCII
// digits only; none when the text is not one or the value does not fit.
std::optional<std::int64_t> parse_signed(std::string_view text);

// A decimal number in the usual float syntax (an optional sign, a fraction, an
// exponent; no white space, no hexadecimal); none when the text is not one, or
// names infinity or NaN, or lies beyond a double's range.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace vantrel::common
