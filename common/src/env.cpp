/*
 * Reads environment variables and strictly parses text as numbers, with nullopt for an unset
 * variable and for malformed or out-of-range input. The parsers take any text and do not touch the
 * environment themselves. Each accepts one leading plus, which std::from_chars does not, and must
 * consume the whole text.
 */
#include "vantrel/common/env.hpp"

#include <charconv>
#include <cstdlib>

#include "vantrel/common/decimal.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::common {

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied because a later setenv may invalidate the pointer. A variable set to nothing gives an
  // empty string, not nullopt.
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_string(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  // from_chars takes neither white space nor a sign for an unsigned type.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes a minus for signed types, so "+-5" would otherwise read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars, beneath, takes no "+" of its own.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  return decimal_to_f64(text);
}

}  // namespace vantrel::common
