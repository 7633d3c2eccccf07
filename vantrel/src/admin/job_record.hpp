#pragma once
// Admin jobs as the service keeps them in memory: the record of one job with its
// captured log, and the limits on what a log keeps.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace vantrel::admin {

// Job parameters as the request sent them (keys compared exactly).
using JobParams = std::map<std::string, std::string>;

inline constexpr const char* kJobQueued = "queued";
inline constexpr const char* kJobRunning = "running";
inline constexpr const char* kJobSucceeded = "succeeded";
inline constexpr const char* kJobFailed = "failed";
inline constexpr const char* kJobCancelled = "cancelled";

// A captured line keeps at most this many bytes (cut at a character boundary) and "...".
inline constexpr std::size_t kJobLogMessageLimit = 1500;
// A line appended to a longer log drops the oldest entries down to this many.
inline constexpr std::size_t kJobLogEntryLimit = 5000;
// Records of finished jobs kept; the oldest finished beyond this are forgotten.
inline constexpr std::size_t kFinishedJobLimit = 1000;
// What all kept job logs together may hold in memory (see JobTable).
inline constexpr std::size_t kJobLogByteBudget = 32u << 20;

struct JobLogEntry {
  std::uint64_t timestamp = 0;  // Unix seconds
  std::string level;            // "info", "warn" or "error"
  std::string message;
};

struct JobRecord {
  std::string job_id;
  std::string job_type;
  std::string status;
  std::string requested_by;
  std::string message;
  std::deque<JobLogEntry> logs;  // oldest first
  std::uint64_t created_at = 0;
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::int32_t exit_code = -1;

  bool finished() const { return status != kJobQueued && status != kJobRunning; }
};

// What a job listing shows of a record: no message, exit code or log.
struct JobSummary {
  std::string job_id;
  std::string job_type;
  std::string status;
  std::uint64_t created_at = 0;
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::string requested_by;
};

// The text unchanged when it has at most `limit` bytes, else its longest prefix of at most
// `limit` bytes ending on a character boundary, followed by "...".
std::string truncate(std::string_view text, std::size_t limit);

// Wall-clock Unix seconds; 0 before 1970.
std::uint64_t unix_now();

}  // namespace vantrel::admin
