#include "telemetry/session_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "telemetry/session_record.hpp"
#include "vantrel/common/bytes.hpp"
#include "vantrel/common/fs.hpp"

namespace vantrel::telemetry {
namespace {

// A minimum and a maximum that stay 0 until the first value.
struct Range {
  double min = 0.0;
  double max = 0.0;
  bool seen = false;

  void add(double value) {
    min = seen ? std::min(min, value) : value;
    max = seen ? std::max(max, value) : value;
    seen = true;
  }
};

}  // namespace

SessionSummaryStats summarize_records(std::string_view bytes) {
  using common::read_le;
  SessionSummaryStats stats;
  Range soc;
  Range altitude;
  double speed_sum = 0.0;
  std::int64_t speed_count = 0;
  const std::size_t count = bytes.size() / kRecordSize;
  for (std::size_t i = 0; i < count; ++i) {
    const char* record = bytes.data() + i * kRecordSize;
    if (const double value = read_le<float>(record + 40); value > 0) {
      if (!soc.seen) stats.soc_first = value;
      stats.soc_last = value;
      soc.add(value);
    }
    if (const double power = read_le<float>(record + 56); power > 0) {
      stats.energy += power / 10.0 / 1000.0;
    } else if (power < 0) {
      stats.max_regen_kw = std::max(stats.max_regen_kw, -power);
    }
    if (const double speed = read_le<float>(record + 36); speed > 0) {
      speed_sum += speed;
      ++speed_count;
    }
    if ((static_cast<std::uint8_t>(record[92]) & kFlagNewFix) != 0) {
      if (const double alt = read_le<float>(record + 24); std::isfinite(alt)) altitude.add(alt);
    }
  }
  stats.soc_min = soc.min;
  stats.soc_max = soc.max;
  stats.alt_min_m = altitude.min;
  stats.alt_max_m = altitude.max;
  if (speed_count > 0) stats.avg_speed_kmh = speed_sum / static_cast<double>(speed_count);
  return stats;
}

std::optional<SessionSummaryStats> compute_summary_stats(const std::filesystem::path& path) {
  const auto bytes = common::read_file(path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return summarize_records(*bytes);
}

}  // namespace vantrel::telemetry
