#pragma once
// A setting's text as the service reads it: a variable counts as set when it is
// present and its value is valid UTF-8; the empty value counts as set.

#include <optional>
#include <string>

namespace vantrel::common {

// The value when set, else none (unset, or not valid UTF-8).
std::optional<std::string> env_text(const char* name);

}  // namespace vantrel::common
