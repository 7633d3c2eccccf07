/*
 * Keeps job records together with a running byte count of their logs. Adding or removing an entry
 * adjusts log_bytes_ by its entry_bytes figure, so a message must not change while its entry is in
 * a log. Growth ends in fit_budget, which walks finished_ from the front and uses trimmed_ to skip
 * jobs it has already emptied.
 */
#include "admin/job_table.hpp"

namespace vantrel::admin {

JobRecord* JobTable::find(std::string_view job_id) {
  auto it = records_.find(std::string(job_id));
  return it == records_.end() ? nullptr : &it->second;
}

const JobRecord* JobTable::find(std::string_view job_id) const {
  auto it = records_.find(std::string(job_id));
  return it == records_.end() ? nullptr : &it->second;
}

void JobTable::insert(JobRecord record) {
  std::size_t bytes = 0;
  for (const auto& entry : record.logs) bytes += entry_bytes(entry);
  auto [it, inserted] = records_.try_emplace(record.job_id);
  if (!inserted) {
    // The replaced log leaves the count before the assignment below destroys it.
    for (const auto& entry : it->second.logs) log_bytes_ -= entry_bytes(entry);
  }
  it->second = std::move(record);
  log_bytes_ += bytes;
  fit_budget(it->second);
}

void JobTable::add_entry(JobRecord& record, JobLogEntry entry) {
  // Counted before the move, which leaves the message's size unspecified.
  log_bytes_ += entry_bytes(entry);
  record.logs.push_back(std::move(entry));
  fit_budget(record);
}

void JobTable::append_line(JobRecord& record, JobLogEntry entry) {
  log_bytes_ += entry_bytes(entry);
  record.logs.push_back(std::move(entry));
  while (record.logs.size() > kJobLogEntryLimit) drop_oldest_entry(record);
  fit_budget(record);
}

std::vector<std::string> JobTable::finished(const std::string& job_id) {
  finished_.push_back(job_id);
  std::vector<std::string> forgotten;
  while (finished_.size() > kFinishedJobLimit) {
    if (auto it = records_.find(finished_.front()); it != records_.end()) {
      for (const auto& entry : it->second.logs) log_bytes_ -= entry_bytes(entry);
      records_.erase(it);
    }
    forgotten.push_back(std::move(finished_.front()));
    finished_.pop_front();
    // trimmed_ is a position in finished_, so it shifts when the front goes: with 3 emptied jobs
    // at the head, 2 remain.
    if (trimmed_ > 0) --trimmed_;
  }
  return forgotten;
}

void JobTable::drop_oldest_entry(JobRecord& record) {
  log_bytes_ -= entry_bytes(record.logs.front());
  record.logs.pop_front();
}

void JobTable::fit_budget(JobRecord& grown) {
  // The oldest finished jobs first, each from its oldest line on.
  while (log_bytes_ > budget_ && trimmed_ < finished_.size()) {
    JobRecord* oldest = find(finished_[trimmed_]);
    // This job has nothing left to free, so the position moves past it and later calls don't visit
    // it again.
    if (oldest == nullptr || oldest->logs.empty()) {
      ++trimmed_;
      continue;
    }
    drop_oldest_entry(*oldest);
  }
  // Then the job that grew; it keeps its newest entry.
  while (log_bytes_ > budget_ && grown.logs.size() > 1) drop_oldest_entry(grown);
}

}  // namespace vantrel::admin
