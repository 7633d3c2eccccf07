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

}  // namespace vantrel::common
