#pragma once
// Reading settings from environment variables.

#include <optional>
#include <string>

namespace vantrel::common {

// The variable's value, or none when it is unset.
std::optional<std::string> env_string(const char* name);

// A setting's text as the service reads it: the value when the variable is
// present and valid UTF-8 (the empty value counts), else none.
std::optional<std::string> env_text(const char* name);

}  // namespace vantrel::common
