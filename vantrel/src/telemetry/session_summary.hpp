#pragma once
// The statistics of one recording file, as the summary of a session shows them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::telemetry {

// Every value that saw no record is 0.
struct SessionSummaryStats {
  double soc_min = 0.0;  // over records with a state of charge above 0
  double soc_max = 0.0;
  double energy = 0.0;         // sum of the positive power ÷ 10 ÷ 1000 (kW per record)
  double max_regen_kw = 0.0;   // the largest negated negative power
  double avg_speed_kmh = 0.0;  // over records with a vehicle speed above 0
  double alt_min_m = 0.0;      // over records with a new fix and a finite altitude
  double alt_max_m = 0.0;
  double soc_first = 0.0;
  double soc_last = 0.0;

  bool operator==(const SessionSummaryStats&) const = default;
};

// The statistics of records taken a chunk at a time, in file order.
class SessionSummaryBuilder {
public:
  // `records` holds whole records only.
  void add(std::span<const std::uint8_t> records);
  SessionSummaryStats stats() const;

private:
  SessionSummaryStats stats_;
  // Minimum and maximum of the state of charge and the altitude, once seen.
  bool soc_seen_ = false;
  bool altitude_seen_ = false;
  double speed_sum_ = 0.0;
  std::int64_t speed_count_ = 0;
};

// Over the whole records of `bytes`; a shorter tail is ignored.
SessionSummaryStats summarize_records(std::string_view bytes);

// Blocking. None when the file cannot be read or is empty. The file is read a
// chunk at a time, whatever its length.
std::optional<SessionSummaryStats> compute_summary_stats(const std::filesystem::path& path);

}  // namespace vantrel::telemetry
