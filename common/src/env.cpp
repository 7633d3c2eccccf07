#include "vantrel/common/env.hpp"

#include <cstdlib>

#include "vantrel/common/unicode.hpp"

namespace vantrel::common {

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_string(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace vantrel::common
