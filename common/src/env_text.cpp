/*
 * Reads an environment variable as text, with nullopt both when unset and when not valid UTF-8.
 */
#include "vantrel/common/env_text.hpp"

#include "vantrel/common/env.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::common {

std::optional<std::string> env_text(const char* name) {
  auto value = env_string(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace vantrel::common
