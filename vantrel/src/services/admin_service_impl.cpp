/*
 * Turns admin requests into calls on the admin manager, the graph manager and the log buffer, and
 * turns their results into reply messages. `create` wires the parts together: it gives the admin
 * manager a loader that reaches the shared graph manager, so activating an artifact replaces the
 * same graph that health and reload look at. Handlers are coroutines; those that need files hand a
 * lambda to the blocking pool and resume with its result, while job and log requests are answered
 * without the pool. Most failures leave the reply's success flag at its default of false and fill
 * in the message.
 */
#include "services/admin_service_impl.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/run_blocking.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/time.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::services {

namespace {

namespace fs = std::filesystem;
using admin::AdminManager;
using runtime::run_blocking;

// A service-log view of 0 or fewer lines shows this many; no view shows more than the tail's maximum.
constexpr std::int32_t kDefaultLogLines = 400;

// The minimum is taken while the value is still a `size_t`, because casting first could give a
// negative number. 3,000,000,000 becomes 2,147,483,647, and 12 stays 12.
std::int32_t clamp_to_int32(std::size_t value) {
  return static_cast<std::int32_t>(std::min<std::size_t>(value, std::numeric_limits<std::int32_t>::max()));
}

::admin::GraphArtifact artifact_message(const admin::GraphArtifactMeta& meta) {
  ::admin::GraphArtifact message;
  message.set_artifact_id(meta.artifact_id);
  message.set_file_path(meta.file_path);
  message.set_channel(meta.channel);
  // The wire carries the creation time's 64 bits unchanged, a hand-edited negative one too.
  message.set_created_at_unix(static_cast<std::uint64_t>(meta.created_at_unix));
  message.set_checksum_sha256(meta.checksum_sha256);
  message.set_active(meta.active);
  message.set_rollout_state(meta.rollout_state);
  return message;
}

}  // namespace

namespace {

// The C file functions end a path at its first NUL, so "a.bin", NUL, "x" would open "a.bin", a
// file the caller did not name. Both loaders below call this before they touch the graph manager.
common::Result<void> check_no_nul(const fs::path& path) {
  if (common::has_embedded_nul(path.native())) {
    return common::fail(fmt::format("Failed to open graph file: {}", common::path_text(path)));
  }
  return {};
}

}  // namespace

// The counts sit one level deeper here than in `load_artifact_graph`: this loader's result wraps
// them in `counts`. The manager's error is passed on unchanged, and callers add their own prefix.
common::Result<admin::GraphCounts> load_admin_graph(routing::GraphManager& graph_manager, const fs::path& path) {
  if (auto checked = check_no_nul(path); !checked) return common::fail(std::move(checked.error()));
  auto loaded = graph_manager.load_graph_input(path);
  if (!loaded) return common::fail(std::move(loaded.error()));
  return admin::GraphCounts{loaded->counts.node_count, loaded->counts.edge_count};
}

// `create` installs this as the admin manager's graph loader. A graph that fails to load returns
// before the stations are touched, so they are read again only after a graph has loaded.
common::Result<admin::GraphCounts> load_artifact_graph(routing::GraphManager& graph_manager, const fs::path& path) {
  if (auto checked = check_no_nul(path); !checked) return common::fail(std::move(checked.error()));
  auto loaded = graph_manager.load_mapped_graph(path);
  if (!loaded) return common::fail(std::move(loaded.error()));
  (void)graph_manager.load_charging_stations();  // its outcome is not reported
  return admin::GraphCounts{loaded->node_count, loaded->edge_count};
}

// Order matters: the loader takes its own copy of the `graph_manager` pointer before the pointer
// is moved into the service at the end. That copy keeps the graph manager alive for as long as the
// admin manager holds the loader. An executor or loader already present in `options` is
// overwritten.
common::Result<std::shared_ptr<AdminServiceImpl>> AdminServiceImpl::create(
    std::shared_ptr<routing::GraphManager> graph_manager, ServiceLogBuffer log_buffer,
    boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking_pool, admin::AdminOptions options) {
  options.executor = std::move(executor);
  options.graph_loader = [graph_manager](const fs::path& path) { return load_artifact_graph(*graph_manager, path); };
  auto manager = AdminManager::create(std::move(options));
  if (!manager) {
    // The message is copied into the text before the error is moved from; in one expression the
    // read could come after the move.
    std::string text = "Failed to initialize admin manager: " + manager.error().message();
    return common::fail(std::move(manager.error()).context(std::move(text)));
  }
  // The constructor is private, which `std::make_shared` cannot call, hence the plain `new` inside
  // a member function.
  return std::shared_ptr<AdminServiceImpl>(
      new AdminServiceImpl(std::move(*manager), std::move(graph_manager), std::move(log_buffer), blocking_pool));
}

// The pool is kept as a reference, not owned, so it must outlive this service and any handler
// still waiting on it.
AdminServiceImpl::AdminServiceImpl(std::shared_ptr<AdminManager> manager,
                                   std::shared_ptr<routing::GraphManager> graph_manager, ServiceLogBuffer log_buffer,
                                   boost::asio::thread_pool& blocking_pool)
    : manager_(std::move(manager)),
      graph_manager_(std::move(graph_manager)),
      log_buffer_(std::move(log_buffer)),
      blocking_pool_(blocking_pool) {}

// The blocking functions borrow from the calling frame, which waits for them. (Only
// trivially destructible lambdas: g++ 12 destroys a temporary with a destructor twice
// in a co_await expression.)

// ---- health, reload, logs ----

rpc::Unary<::admin::GetHealthResponse> AdminServiceImpl::get_health(::admin::GetHealthRequest, rpc::Metadata) {
  // One lock after the other, never both: the graph's, then the stations'.
  const bool graph_loaded = graph_manager_->has_mapped_graph();
  // The handle can be empty, which is reported as a count of 0 below.
  const routing::StationsHandle stations = graph_manager_->charging_stations();
  auto active = co_await run_blocking(blocking_pool_, [this] { return manager_->active_artifact_id(); });

  ::admin::GetHealthResponse response;
  // Answering at all counts as healthy. A service without a graph still reports true here, and
  // `graph_loaded` together with the message tells the two states apart.
  response.set_healthy(true);
  response.set_message(graph_loaded ? "Vantrel healthy (routing graph loaded)"
                                    : "Vantrel up (no routing graph loaded yet)");
  response.set_version(kAdminVersion);
  // A clock set before 1970 gives a negative time; without the lower bound of 0, -1 would turn
  // into 18446744073709551615 in the unsigned field.
  response.set_timestamp(static_cast<std::uint64_t>(std::max<std::int64_t>(common::unix_time_s(), 0)));
  response.set_graph_loaded(graph_loaded);
  response.set_charging_station_count(clamp_to_int32(stations ? stations->size() : 0));
  if (active) response.set_active_artifact_id(std::move(*active));  // an unreadable store shows none
  co_return response;
}

// A path in the request wins; without one, the active-artifact pointer supplies it. Whichever
// source is used, the path ends up in `path`, which is both loaded and quoted in the reply.
rpc::Unary<::admin::ReloadGraphResponse> AdminServiceImpl::reload_graph(::admin::ReloadGraphRequest request,
                                                                         rpc::Metadata) {
  ::admin::ReloadGraphResponse response;
  std::string path;
  // Blankness only chooses the source. A path of three spaces selects the pointer, while " g.bin"
  // is opened with its leading space.
  if (!common::is_blank(request.graph_file_path())) {
    path = std::move(*request.mutable_graph_file_path());  // untrimmed
  } else {
    admin::PointerLookup pointer =
        co_await run_blocking(blocking_pool_, [this] { return manager_->read_active_pointer(); });
    // There is no default branch, so a compiler that checks enum switches can point out a newly
    // added kind that is not handled here.
    switch (pointer.kind) {
      case admin::PointerLookup::Kind::Path: path = std::move(pointer.text); break;
      case admin::PointerLookup::Kind::Unreadable: co_return rpc::fail(rpc::Status::internal(std::move(pointer.text)));
      case admin::PointerLookup::Kind::Missing:
      case admin::PointerLookup::Kind::Malformed:
        response.set_message(std::move(pointer.text));
        co_return response;
    }
  }
  // The store lock is not held from here on: the pointer read has ended.
  auto loaded = co_await run_blocking(blocking_pool_, [this, &path] { return load_admin_graph(*graph_manager_, path); });
  // The lambda borrowed `path` and did not consume it, so the text is still whole for the success
  // message below.
  if (!loaded) {
    response.set_message("Failed reloading graph: " + loaded.error().message());
    co_return response;
  }
  response.set_success(true);
  response.set_message("Graph reloaded from " + path);
  response.set_node_count(loaded->nodes);
  response.set_edge_count(loaded->edges);
  co_return response;
}

rpc::Unary<::admin::GetServiceLogsResponse> AdminServiceImpl::get_service_logs(::admin::GetServiceLogsRequest request,
                                                                               rpc::Metadata) {
  // The sign is tested before the cast to `size_t`, where -1 would become a huge number and ask
  // for the largest tail. So -1 and 0 both give 400 lines, 50 gives 50, and a number above
  // `kMaxTail` gives `kMaxTail`.
  std::int32_t wanted = request.max_lines();
  if (wanted <= 0) wanted = kDefaultLogLines;
  const ServiceLogTail tail = log_buffer_.tail(std::min<std::size_t>(static_cast<std::size_t>(wanted), ServiceLogBuffer::kMaxTail));

  ::admin::GetServiceLogsResponse response;
  // Protobuf's `Reserve` takes an int; it only saves regrowth while the lines are added one by
  // one.
  response.mutable_lines()->Reserve(clamp_to_int32(tail.lines.size()));
  for (const BufferedLogLine& line : tail.lines) {
    ::admin::ServiceLogLine& out = *response.add_lines();
    out.set_timestamp_ms(line.timestamp_ms);
    out.set_level(line.level);
    out.set_target(line.target);
    out.set_message(line.message);
  }
  response.set_capacity(clamp_to_int32(tail.capacity));
  response.set_buffered_count(clamp_to_int32(tail.held));
  co_return response;
}

// ---- graph artifacts ----

rpc::Unary<::admin::ListGraphArtifactsResponse> AdminServiceImpl::list_graph_artifacts(
    ::admin::ListGraphArtifactsRequest, rpc::Metadata) {
  auto store = co_await run_blocking(blocking_pool_, [this] { return manager_->read_artifact_store(); });
  if (!store) co_return rpc::fail(rpc::Status::internal("Failed listing artifacts: " + store.error().message()));
  ::admin::ListGraphArtifactsResponse response;
  // The reply keeps the store's own order; nothing is sorted or filtered here.
  for (const admin::GraphArtifactMeta& meta : store->artifacts) *response.add_artifacts() = artifact_message(meta);
  co_return response;
}

rpc::Unary<::admin::UploadGraphArtifactResponse> AdminServiceImpl::upload_graph_artifact(
    ::admin::UploadGraphArtifactRequest request, rpc::Metadata) {
  // `request` is a by-value parameter and so lives in the coroutine frame until the handler ends.
  // The lambda can therefore borrow it, and the file's bytes are not copied on their way to the
  // pool.
  auto stored = co_await run_blocking(blocking_pool_, [this, &request] {
    return manager_->upload_graph_artifact(request.artifact_id(), request.file_name(), request.channel(),
                                          request.file_data(), request.sha256_hex());
  });
  ::admin::UploadGraphArtifactResponse response;
  if (!stored) {
    response.set_message(stored.error().message());
    co_return response;
  }
  response.set_success(true);
  response.set_message(fmt::format("Uploaded by {} to {}", request.uploaded_by(), stored->file_path));
  // The id comes from the stored record, not from the request, so the client learns the id under
  // which the artifact was really kept.
  response.set_artifact_id(std::move(stored->artifact_id));
  co_return response;
}

rpc::Unary<::admin::RegisterGraphArtifactResponse> AdminServiceImpl::register_graph_artifact(
    ::admin::RegisterGraphArtifactRequest request, rpc::Metadata) {
  // Works like an upload, except that the request carries a path on this machine instead of the
  // file's bytes.
  auto stored = co_await run_blocking(blocking_pool_, [this, &request] {
    return manager_->register_graph_artifact(request.artifact_id(), request.source_path(), request.channel());
  });
  ::admin::RegisterGraphArtifactResponse response;
  if (!stored) {
    response.set_message(stored.error().message());
    co_return response;
  }
  response.set_success(true);
  // Quotes the source path as the client sent it, whereas the upload reply quotes the path of the
  // stored file.
  response.set_message(fmt::format("Registered by {} from {}", request.registered_by(), request.source_path()));
  response.set_artifact_id(std::move(stored->artifact_id));
  co_return response;
}

rpc::Unary<::admin::ActivateGraphArtifactResponse> AdminServiceImpl::activate_graph_artifact(
    ::admin::ActivateGraphArtifactRequest request, rpc::Metadata) {
  ::admin::ActivateGraphArtifactResponse response;
  // The token is compared before any work goes to the pool, so a wrong one costs no file access
  // and leaves the active artifact alone.
  if (!manager_->confirm_token_matches(request.confirm_token())) {
    response.set_message(admin::kConfirmRefusal);
    co_return response;
  }
  // The manager reports success and failure in one outcome, so all three fields are filled either
  // way. The reply's artifact id is the outcome's previous artifact, not the one the request asked
  // to activate.
  const admin::ActivationOutcome outcome = co_await run_blocking(blocking_pool_, [this, &request] {
    return manager_->activate_graph_artifact(request.artifact_id(), request.requested_by(), request.staged_activation());
  });
  response.set_success(outcome.success);
  response.set_message(outcome.message);
  response.set_artifact_id(outcome.previous_artifact_id);
  co_return response;
}

// ---- jobs ----

rpc::Unary<::admin::StartJobResponse> AdminServiceImpl::start_job(::admin::StartJobRequest request, rpc::Metadata) {
  // The map is copied into the manager's own parameter type. The job type and requester are moved
  // out of the request instead, and the token is only read; these are separate fields, so the
  // order in which the arguments are evaluated does not matter.
  admin::JobParams parameters(request.parameters().begin(), request.parameters().end());
  admin::StartJobOutcome outcome =
      manager_->start_job(std::move(*request.mutable_job_type()), std::move(*request.mutable_requested_by()),
                          std::move(parameters), request.confirm_token());
  ::admin::StartJobResponse response;
  response.set_accepted(outcome.accepted);
  response.set_message(std::move(outcome.message));
  response.set_job_id(std::move(outcome.job_id));
  co_return response;
}

// The record is a local copy held in the optional, so its strings and log lines can be moved into
// the reply.
rpc::Unary<::admin::GetJobResponse> AdminServiceImpl::get_job(::admin::GetJobRequest request, rpc::Metadata) {
  ::admin::GetJobResponse response;
  std::optional<admin::JobRecord> record = manager_->get_job(request.job_id());
  if (!record) {
    // An unknown job is a normal reply: `found` stays false and the requested id is echoed. The
    // exit code is set to -1 because an unset field reads as 0, which looks like a job that ended
    // well.
    response.set_job_id(std::move(*request.mutable_job_id()));
    response.set_message("Job not found");
    response.set_exit_code(-1);
    co_return response;
  }
  response.set_found(true);
  response.set_job_id(std::move(record->job_id));
  response.set_job_type(std::move(record->job_type));
  response.set_status(std::move(record->status));
  response.set_requested_by(std::move(record->requested_by));
  response.set_created_at(record->created_at);
  response.set_started_at(record->started_at);
  response.set_finished_at(record->finished_at);
  response.set_exit_code(record->exit_code);
  response.set_message(std::move(record->message));
  response.mutable_logs()->Reserve(clamp_to_int32(record->logs.size()));
  for (admin::JobLogEntry& entry : record->logs) {
    ::admin::JobLogEntry& out = *response.add_logs();
    out.set_timestamp(entry.timestamp);
    out.set_level(std::move(entry.level));
    out.set_message(std::move(entry.message));
  }
  co_return response;
}

rpc::Unary<::admin::ListJobsResponse> AdminServiceImpl::list_jobs(::admin::ListJobsRequest request, rpc::Metadata) {
  ::admin::ListJobsResponse response;
  // `max_results` is handed over as received, zero and negative values included; this handler
  // applies no limit or default of its own.
  for (admin::JobSummary& summary : manager_->list_jobs(request.max_results())) {
    ::admin::JobSummary& out = *response.add_jobs();
    out.set_job_id(std::move(summary.job_id));
    out.set_job_type(std::move(summary.job_type));
    out.set_status(std::move(summary.status));
    out.set_created_at(summary.created_at);
    out.set_started_at(summary.started_at);
    out.set_finished_at(summary.finished_at);
    out.set_requested_by(std::move(summary.requested_by));
  }
  co_return response;
}

rpc::Unary<::admin::CancelJobResponse> AdminServiceImpl::cancel_job(::admin::CancelJobRequest request, rpc::Metadata) {
  // Unlike activation, the token is not compared here but passed along with the id, so the manager
  // decides on both and words the reply.
  admin::CancelJobOutcome outcome = manager_->cancel_job(request.job_id(), request.confirm_token());
  ::admin::CancelJobResponse response;
  response.set_success(outcome.success);
  response.set_message(std::move(outcome.message));
  co_return response;
}

}  // namespace vantrel::services
