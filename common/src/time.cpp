/*
 * Gives the wall-clock time as Unix counts and formats times in UTC.
 */
#include "vantrel/common/time.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vantrel::common {

std::int64_t unix_time_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_time_s() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_utc(std::int64_t unix_seconds, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[256];
  // strftime returns 0 when the result does not fit in buf, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  // Cutting to microseconds keeps the output independent of the clock's own tick.
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(time);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", micros);
}

}  // namespace vantrel::common
