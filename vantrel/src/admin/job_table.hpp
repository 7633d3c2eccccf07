#pragma once
// The admin jobs of this process by id, with what their logs may hold in memory:
// - each captured line keeps the newest kJobLogEntryLimit entries of its job's log;
// - the records of finished jobs beyond kFinishedJobLimit are forgotten, oldest first;
// - all logs together keep within a byte budget: past it, the oldest lines of the
//   oldest finished jobs go first, then the oldest lines of the job that grows, which
//   always keeps its newest entry.
// An entry counts its message's bytes and its own fixed size.
//
// Not thread-safe: the admin manager holds its jobs lock around every use.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admin/job_record.hpp"

namespace vantrel::admin {

class JobTable {
public:
  explicit JobTable(std::size_t log_budget_bytes = kJobLogByteBudget) : budget_(log_budget_bytes) {}

  JobRecord* find(std::string_view job_id);
  const JobRecord* find(std::string_view job_id) const;

  // Stores the record under its id, replacing one stored there.
  void insert(JobRecord record);
  // Adds an entry of the job itself (queued, started, finished, cancelled) as it is.
  void add_entry(JobRecord& record, JobLogEntry entry);
  // Adds a captured line, then drops the log's oldest entries beyond kJobLogEntryLimit.
  void append_line(JobRecord& record, JobLogEntry entry);
  // The record reached a final status. Returns the ids of the finished records forgotten
  // to keep within kFinishedJobLimit.
  std::vector<std::string> finished(const std::string& job_id);

  // Bytes the logs hold, as counted against the budget.
  std::size_t log_bytes() const { return log_bytes_; }

private:
  static std::size_t entry_bytes(const JobLogEntry& entry) { return sizeof(JobLogEntry) + entry.message.size(); }
  void drop_oldest_entry(JobRecord& record);
  // Brings the logs back within the budget after `grown` grew.
  void fit_budget(JobRecord& grown);

  std::unordered_map<std::string, JobRecord> records_;
  std::deque<std::string> finished_;  // ids of finished records, oldest first
  std::size_t trimmed_ = 0;           // leading records of finished_ whose logs the budget emptied
  std::size_t log_bytes_ = 0;
  std::size_t budget_;
};

}  // namespace vantrel::admin
