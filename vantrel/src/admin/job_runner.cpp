// The runner of one admin job: builds its command, starts the program, captures both
// output streams into the job log and records how the program ended.
//
// A cancelled runner records nothing more, but still waits for its program, so the
// child is reaped when it ends; the output readers go on to the end of their streams.

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "admin/admin_manager.hpp"
#include "admin/child_process.hpp"
#include "admin/output_lines.hpp"

namespace vantrel::admin {

namespace {

// Appends every line of one output stream to the job log, to the end of the stream.
boost::asio::awaitable<void> read_job_output(std::shared_ptr<AdminManager> manager, std::string job_id,
                                             const char* level, boost::asio::readable_pipe pipe) {
  OutputLines lines([&](std::string line) { manager->append_log(job_id, level, line); });
  std::vector<char> buffer(16384);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(buffer),
                                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    lines.feed({buffer.data(), n});
    if (ec) break;  // the end of the stream, or a read error
  }
  lines.finish();
}

}  // namespace

JobRecord* AdminManager::runner_record_locked(const std::string& job_id, const JobControl& control) {
  if (control.cancelled) return nullptr;
  return jobs_.find(job_id);
}

void AdminManager::fail_job(const std::string& job_id, const JobControl& control, const std::string& text) {
  std::lock_guard lock(jobs_mutex_);
  JobRecord* r = runner_record_locked(job_id, control);
  if (r == nullptr) return;
  r->status = kJobFailed;
  r->message = text;
  r->finished_at = unix_now();
  jobs_.add_entry(*r, {r->finished_at, "error", text});
  finished_locked(job_id);
}

void AdminManager::remove_handle(const std::string& job_id) {
  std::lock_guard lock(job_handles_mutex_);
  job_handles_.erase(job_id);
}

boost::asio::awaitable<void> AdminManager::execute_job(std::shared_ptr<AdminManager> self, std::string job_id,
                                                       std::string job_type, JobParams parameters,
                                                       std::shared_ptr<JobControl> control) {
  {
    std::lock_guard lock(self->jobs_mutex_);
    if (JobRecord* r = self->runner_record_locked(job_id, *control)) {
      r->status = kJobRunning;
      r->started_at = unix_now();
      self->jobs_.add_entry(*r, {r->started_at, "info", "Job started"});
    }
  }
  auto command = build_job_command(job_type, parameters, self->options_.env);
  if (!command) {
    self->fail_job(job_id, *control, command.error().message());
    self->remove_handle(job_id);
    co_return;
  }
  if (control->cancelled) co_return;  // a cancelled job starts no program
  self->append_log(job_id, "info",
                   fmt::format("Executing: {} {}", command->program, fmt::join(command->arguments, " ")));

  const auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawn_child(executor, *command);
  if (!child) {
    self->fail_job(job_id, *control, fmt::format("Failed to spawn command '{}'", command->program));
    self->remove_handle(job_id);
    co_return;
  }
  // The runner does not wait for the readers: lines may arrive after the final status.
  boost::asio::co_spawn(executor, read_job_output(self, job_id, "info", std::move(child->stdout_pipe)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, read_job_output(self, job_id, "error", std::move(child->stderr_pipe)),
                        boost::asio::detached);

  auto exit_code =
      co_await wait_for_exit(child->pid, self->options_.pidfd_opener ? self->options_.pidfd_opener : open_pidfd);
  if (!exit_code) {
    self->fail_job(job_id, *control, "Failed waiting for process");
    self->remove_handle(job_id);
    co_return;
  }
  {
    std::lock_guard lock(self->jobs_mutex_);
    if (JobRecord* r = self->runner_record_locked(job_id, *control)) {
      r->exit_code = *exit_code;
      r->finished_at = unix_now();
      if (*exit_code == 0) {
        r->status = kJobSucceeded;
        self->jobs_.add_entry(*r, {r->finished_at, "info", "Job finished successfully"});
      } else {
        r->status = kJobFailed;
        r->message = fmt::format("Command failed with exit code {}", *exit_code);
        self->jobs_.add_entry(*r, {r->finished_at, "error", r->message});
      }
      self->finished_locked(job_id);
    }
  }
  self->remove_handle(job_id);
}

}  // namespace vantrel::admin
