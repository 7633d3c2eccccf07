#pragma once
// Reading settings from environment variables.

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::common {

// The variable's value, or none when it is unset.
std::optional<std::string> env_string(const char* name);

// The variable's value trimmed of white space; none when unset or empty after trimming.
std::optional<std::string> env_trimmed(const char* name);

// "1", "true", "yes", "on" (any ASCII case) are true; "0", "false", "no", "off" are false;
// anything else, or unset, gives none.
std::optional<bool> env_bool(const char* name);

// A decimal number after trimming; none when unset or unparsable.
std::optional<std::int64_t> env_i64(const char* name);
std::optional<std::uint64_t> env_u64(const char* name);
std::optional<double> env_f64(const char* name);

}  // namespace vantrel::common
