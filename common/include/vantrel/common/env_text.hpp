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

}  // namespace vantrel::common
