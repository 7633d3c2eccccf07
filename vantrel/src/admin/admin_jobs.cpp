// Admin job operations: start, read, list and cancel jobs, and the job log.
//
// Lock order: `jobs_mutex_` before `job_order_mutex_`, `job_handles_mutex_` before
// `jobs_mutex_`; never the other way round. Each is held only for an in-memory update.

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "admin/admin_manager.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::admin {

namespace {
constexpr common::log::Logger log("vantrel::admin");
}  // namespace

StartJobOutcome AdminManager::start_job(std::string job_type, std::string requested_by, JobParams parameters,
                                        std::string_view confirm_token) {
  if (job_type == "import_osm" || job_type == "deploy_vantrel") {
    if (!confirm_token_matches(confirm_token)) return {false, kConfirmStartRefusal, ""};
  } else if (job_type != "import_ev") {
    return {false, fmt::format("Unsupported job type '{}'", job_type), ""};
  }
  const std::uint64_t seq = next_seq_.fetch_add(1);
  std::string job_id = fmt::format("job-{}-{}", unix_now(), seq);

  JobRecord record;
  record.job_id = job_id;
  record.job_type = job_type;
  record.status = kJobQueued;
  record.requested_by = requested_by.empty() ? std::string("unknown") : std::move(requested_by);
  record.created_at = unix_now();
  record.logs.push_back({record.created_at, "info", "Job queued: " + job_type});
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.insert(std::move(record));
  }
  {
    std::lock_guard lock(job_order_mutex_);
    job_order_.push_back(job_id);
  }
  auto control = std::make_shared<JobControl>();
  {
    // The handle is in place before the runner starts, so the runner's own removal of
    // it always comes after. (Called on a thread of the executor, the spawn may run the
    // runner at once, up to its first wait.)
    std::lock_guard lock(job_handles_mutex_);
    job_handles_.insert_or_assign(job_id, control);
  }
  boost::asio::co_spawn(options_.executor,
                        execute_job(shared_from_this(), job_id, std::move(job_type), std::move(parameters),
                                    std::move(control)),
                        [job_id](std::exception_ptr error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            log.error("Runner of {} ended with an exception: {}", job_id, e.what());
                          } catch (...) {
                            log.error("Runner of {} ended with an exception", job_id);
                          }
                        });
  return {true, "Job accepted", std::move(job_id)};
}

std::optional<JobRecord> AdminManager::get_job(std::string_view job_id) const {
  std::lock_guard lock(jobs_mutex_);
  const JobRecord* record = jobs_.find(job_id);
  if (record == nullptr) return std::nullopt;
  return *record;
}

std::vector<JobSummary> AdminManager::list_jobs(std::int32_t max_results) const {
  const std::size_t limit = max_results <= 0 ? 100 : std::min<std::size_t>(static_cast<std::size_t>(max_results), 1000);
  std::vector<JobSummary> out;
  std::lock_guard jobs_lock(jobs_mutex_);
  std::lock_guard order_lock(job_order_mutex_);
  const std::size_t count = std::min(limit, job_order_.size());
  for (auto id = job_order_.rbegin(); id != job_order_.rbegin() + static_cast<std::ptrdiff_t>(count); ++id) {
    const JobRecord* record = jobs_.find(*id);
    if (record == nullptr) continue;
    const JobRecord& r = *record;
    out.push_back({r.job_id, r.job_type, r.status, r.created_at, r.started_at, r.finished_at, r.requested_by});
  }
  return out;
}

CancelJobOutcome AdminManager::cancel_job(std::string_view job_id, std::string_view confirm_token) {
  if (!confirm_token_matches(confirm_token)) return {false, kConfirmRefusal};
  const std::string id(job_id);
  std::lock_guard handles_lock(job_handles_mutex_);
  auto handle = job_handles_.find(id);
  if (handle == job_handles_.end()) return {false, "Job not running or not found"};
  // The runner stops following the job; its program runs on, its output is still logged,
  // and the runner only waits for the exit to reap it.
  handle->second->cancelled = true;
  job_handles_.erase(handle);
  std::lock_guard jobs_lock(jobs_mutex_);
  JobRecord* r = jobs_.find(id);
  if (r == nullptr || r->finished()) return {false, "Job not running or not found"};
  r->status = kJobCancelled;
  r->finished_at = unix_now();
  jobs_.add_entry(*r, {r->finished_at, "warn", "Job cancelled by operator"});
  finished_locked(id);
  return {true, "Job cancelled"};
}

void AdminManager::append_log(std::string_view job_id, std::string_view level, std::string_view message) {
  JobLogEntry entry{unix_now(), std::string(level), truncate(message, kJobLogMessageLimit)};
  std::lock_guard lock(jobs_mutex_);
  if (JobRecord* record = jobs_.find(job_id)) jobs_.append_line(*record, std::move(entry));
}

void AdminManager::finished_locked(const std::string& job_id) {
  const std::vector<std::string> forgotten = jobs_.finished(job_id);
  if (forgotten.empty()) return;
  std::lock_guard order_lock(job_order_mutex_);  // after jobs_mutex_, as the listing takes them
  for (const auto& id : forgotten) {
    if (auto it = std::ranges::find(job_order_, id); it != job_order_.end()) job_order_.erase(it);
  }
}

}  // namespace vantrel::admin
