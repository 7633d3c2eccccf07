#include "vantrel/common/env.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "vantrel/common/unicode.hpp"

namespace vantrel::common {

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_trimmed(const char* name) {
  auto value = env_string(name);
  if (!value) return std::nullopt;
  std::string trimmed(trim_unicode(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<bool> env_bool(const char* name) {
  auto value = env_trimmed(name);
  if (!value) return std::nullopt;
  std::string lower = *value;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

namespace {

template <class T>
std::optional<T> parse_number(const char* name) {
  auto value = env_trimmed(name);
  if (!value) return std::nullopt;
  T out{};
  const char* first = value->data();
  const char* last = first + value->size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> env_i64(const char* name) { return parse_number<std::int64_t>(name); }
std::optional<std::uint64_t> env_u64(const char* name) { return parse_number<std::uint64_t>(name); }
std::optional<double> env_f64(const char* name) { return parse_number<double>(name); }

}  // namespace vantrel::common
