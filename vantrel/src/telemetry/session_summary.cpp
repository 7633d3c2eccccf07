/*
 * Gathers the figures of a session summary in one pass over raw records. SessionSummaryBuilder
 * keeps its minima, maxima and sums between calls of add(), so a file can be fed in chunks as long
 * as they come in order. summarize_records() feeds it bytes already in memory,
 * compute_summary_stats() a file through RecordChunks.
 */
#include "telemetry/session_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "telemetry/record_chunks.hpp"
#include "telemetry/session_record.hpp"
#include "vantrel/common/bytes.hpp"

namespace vantrel::telemetry {

void SessionSummaryBuilder::add(std::span<const std::uint8_t> records) {
  using common::read_le;
  for (std::size_t at = 0; at + kRecordSize <= records.size(); at += kRecordSize) {
    // Fields are read at their offsets in the record table without decoding the whole record.
    const auto* record = reinterpret_cast<const char*>(records.data() + at);
    // Zero is also what a record holds without a vehicle, so it is not taken as a reading. NaN
    // fails the comparison too.
    if (const double soc = read_le<float>(record + 40); soc > 0) {
      if (!soc_seen_) stats_.soc_first = soc;
      stats_.soc_last = soc;
      // The first reading replaces the initial 0, which would otherwise stay the minimum.
      stats_.soc_min = soc_seen_ ? std::min(stats_.soc_min, soc) : soc;
      stats_.soc_max = soc_seen_ ? std::max(stats_.soc_max, soc) : soc;
      soc_seen_ = true;
    }
    if (const double power = read_le<float>(record + 56); power > 0) {
      // A record at 50 kW adds 50 / 10 / 1000 = 0.005, so ten of them add 0.05.
      stats_.energy += power / 10.0 / 1000.0;
    } else if (power < 0) {
      // -30 kW counts as 30, and 0 stays if power was never negative.
      stats_.max_regen_kw = std::max(stats_.max_regen_kw, -power);
    }
    if (const double speed = read_le<float>(record + 36); speed > 0) {
      speed_sum_ += speed;
      ++speed_count_;
    }
    if ((static_cast<std::uint8_t>(record[92]) & kFlagNewFix) != 0) {
      if (const double alt = read_le<float>(record + 24); std::isfinite(alt)) {
        stats_.alt_min_m = altitude_seen_ ? std::min(stats_.alt_min_m, alt) : alt;
        stats_.alt_max_m = altitude_seen_ ? std::max(stats_.alt_max_m, alt) : alt;
        altitude_seen_ = true;
      }
    }
  }
}

SessionSummaryStats SessionSummaryBuilder::stats() const {
  // The average goes into a copy, so the builder can take more records afterwards.
  SessionSummaryStats stats = stats_;
  if (speed_count_ > 0) stats.avg_speed_kmh = speed_sum_ / static_cast<double>(speed_count_);
  return stats;
}

SessionSummaryStats summarize_records(std::string_view bytes) {
  SessionSummaryBuilder builder;
  builder.add({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() - bytes.size() % kRecordSize});
  return builder.stats();
}

std::optional<SessionSummaryStats> compute_summary_stats(const std::filesystem::path& path) {
  auto chunks = RecordChunks::open(path);
  // Just a file of 0 bytes is refused here: one of 95 bytes holds no whole record and yields
  // statistics that are all 0.
  if (!chunks || chunks->file_bytes() == 0) return std::nullopt;
  SessionSummaryBuilder builder;
  for (;;) {
    auto chunk = chunks->next();
    if (!chunk) return std::nullopt;
    if (chunk->empty()) break;
    builder.add(*chunk);
  }
  return builder.stats();
}

}  // namespace vantrel::telemetry
