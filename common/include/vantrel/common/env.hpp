#pragma once
// Reading settings from environment variables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::common {

// The variable's value, or none when it is unset.
std::optional<std::string> env_string(const char* name);

// A setting's text as the service reads it: the value when the variable is
// present and valid UTF-8 (the empty value counts), else none.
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
