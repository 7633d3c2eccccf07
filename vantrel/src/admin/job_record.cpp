/*
 * Shortens log text by bytes and reads the clock for job timestamps.
 */
#include "admin/job_record.hpp"

#include <algorithm>

#include "vantrel/common/time.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::admin {

std::string truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(common::truncate_utf8(text, limit));
  out += "...";
  return out;
}

// The clamp comes before the cast: a reading of -5 gives 0 instead of a huge unsigned value.
std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, common::unix_time_s())); }

}  // namespace vantrel::admin
