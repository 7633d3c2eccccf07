#pragma once
// UTC clock and formatting.

#include <chrono>
#include <cstdint>
#include <string>

namespace vantrel::common {

std::int64_t unix_time_ms();
std::int64_t unix_time_s();

// strftime-style pattern applied to a UTC time given in whole seconds.
std::string format_utc(std::int64_t unix_seconds, const char* pattern);

// RFC 3339 with microseconds and "Z", e.g. "2026-12-17T03:26:32.123456Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace vantrel::common
