#pragma once
// The operator side's state: the admin data directory with the graph artifact store
// ("graph_artifacts.json"), the pointer file naming the active artifact
// ("active_graph_artifact.txt") and the stored graph files ("graph_artifacts/"), and
// the in-memory admin jobs.
//
// Store operations are blocking (file reads, writes, copies and checksums): callers on
// the runtime run them through `run_blocking`. They are serialised by one store lock held
// from an operation's read of the store to its last write, never across a graph load.
// Both files are replaced atomically (temporary file, sync, rename, directory sync), the
// pointer before the store, so a power cut leaves each file old or new, never partial.
//
// Job operations only touch memory and are safe from any thread; each job's runner is a
// coroutine on the runtime's executor.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "admin/artifact_store.hpp"
#include "admin/job_command.hpp"
#include "admin/job_record.hpp"
#include "admin/job_table.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::admin {

inline constexpr const char* kDefaultAdminDataDir = "admin_data";
inline constexpr const char* kArtifactsDirName = "graph_artifacts";
inline constexpr const char* kStoreFileName = "graph_artifacts.json";
inline constexpr const char* kPointerFileName = "active_graph_artifact.txt";
inline constexpr const char* kDefaultConfirmToken = "PROCEED";
// The refusals of a missing or wrong confirmation word. They keep their fixed wording
// whatever word is configured, so a refusal never discloses the configured word.
inline constexpr const char* kConfirmRefusal = "Confirm token required: PROCEED";           // activation, cancel
inline constexpr const char* kConfirmStartRefusal = "Confirm token required: use PROCEED";  // job start

// Node and edge counts of a loaded graph.
struct GraphCounts {
  std::uint32_t nodes = 0;
  std::uint32_t edges = 0;
};

// Loads the graph file at the path, whatever its extension, as the active routing graph
// (and, on success, the charging stations); blocking. The admin service supplies it.
using GraphLoader = std::function<common::Result<GraphCounts>(const std::filesystem::path&)>;

class StagedFile;

struct AdminOptions {
  // Where job runners and their output readers run.
  boost::asio::any_io_executor executor{};
  // Opens a pidfd for a job's program; none: the pidfd_open system call. Tests refuse it
  // to take the path of kernels without pidfds.
  int (*pidfd_opener)(pid_t pid) = nullptr;
  // The admin data directory; none: ADMIN_DATA_DIR, else "admin_data". An empty path is
  // the working directory.
  std::optional<std::filesystem::path> data_dir{};
  // The confirmation word of activation, job starts and cancels; none: ADMIN_CONFIRM_TOKEN
  // when set and not blank, else "PROCEED".
  std::optional<std::string> confirm_token{};
  GraphLoader graph_loader{};
  // Settings by name (data directory, confirmation word, importer and deploy script, read
  // anew for every job); none: the process environment.
  EnvLookup env{};
  // What all kept job logs together may hold in memory.
  std::size_t job_log_budget_bytes = kJobLogByteBudget;
};

// The outcome of an activation as the operator sees it.
struct ActivationOutcome {
  bool success = false;
  std::string message;
  // The artifact active before the call, "" when none.
  std::string previous_artifact_id;
};

// The graph path the pointer file names, or why there is none.
struct PointerLookup {
  enum class Kind {
    Path,       // `text` is the path: the pointer's second line, untrimmed
    Missing,    // no pointer file: `text` is the reply message
    Malformed,  // fewer than two lines: `text` is the reply message
    Unreadable  // exists but cannot be read as UTF-8: `text` is the internal-status message
  };
  Kind kind;
  std::string text;
};

struct StartJobOutcome {
  bool accepted = false;
  std::string message;
  std::string job_id;  // "" when refused
};

struct CancelJobOutcome {
  bool success = false;
  std::string message;
};

class AdminManager : public std::enable_shared_from_this<AdminManager> {
public:
  // Creates the artifacts directory (with parents) and, when its status cannot be read,
  // the empty store. An existing store is neither read nor checked. Failures:
  // "Failed to create admin artifact directory {dir}", "Failed to initialize {store}".
  static common::Result<std::shared_ptr<AdminManager>> create(AdminOptions options);

  AdminManager(const AdminManager&) = delete;
  AdminManager& operator=(const AdminManager&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& artifacts_dir() const { return artifacts_dir_; }
  const std::filesystem::path& store_path() const { return store_path_; }
  std::filesystem::path pointer_path() const { return data_dir_ / kPointerFileName; }

  // ---- confirmation word ----
  // Byte for byte: no trimming, letter case significant.
  bool confirm_token_matches(std::string_view token) const { return token == confirm_token_; }

  // ---- the artifact store (blocking) ----
  // "Failed to read {store}" / "Failed to parse {store}".
  common::Result<ArtifactStore> read_artifact_store();
  // Inserts the record, replacing every record with its id, keeping creation-time order.
  common::Result<void> upsert_artifact(GraphArtifactMeta meta);
  // The first active record's id in store order; "" when none.
  common::Result<std::string> active_artifact_id();
  common::Result<std::optional<GraphArtifactMeta>> active_artifact_meta();
  // Makes the artifact the only active one; writes the pointer, then the store. Returns the
  // record as stored. "Artifact '{id}' not found" when absent.
  common::Result<GraphArtifactMeta> activate_artifact(std::string_view artifact_id);
  // Like activation, but records that were active become "rolled_back".
  // "Rollback target '{id}' not found" when absent.
  common::Result<GraphArtifactMeta> rollback_to_artifact(std::string_view artifact_id);

  // Stores the bytes as "{id}-{file name}" (file name "routing_graph.bin" when blank) with a
  // new pending, inactive record. `expected_sha256`, when not blank, must match after
  // lower-casing. Ids and file names holding "/", NUL or a control character are refused.
  common::Result<GraphArtifactMeta> upload_graph_artifact(std::string_view artifact_id, std::string_view file_name,
                                                          std::string_view channel, std::string_view file_data,
                                                          std::string_view expected_sha256);
  // Copies a regular file as "{id}-routing_graph.bin" with a new pending, inactive record.
  common::Result<GraphArtifactMeta> register_graph_artifact(std::string_view artifact_id, std::string_view source_path,
                                                            std::string_view channel);
  // Recomputes the first record's file checksum and compares it with the stored one.
  common::Result<void> verify_artifact_integrity(std::string_view artifact_id);

  // Activation with its optional checksum preflight, the graph load through the loader,
  // and the rollback to the previous artifact when the load fails. The confirmation word
  // is the caller's to check first.
  ActivationOutcome activate_graph_artifact(std::string_view artifact_id, std::string_view requested_by,
                                            bool staged_activation);

  // Reads the pointer file under the store lock (a graph reload that names no path).
  PointerLookup read_active_pointer();

  // ---- admin jobs ----
  // Accepts "import_ev"; "import_osm" and "deploy_vantrel" with the confirmation word.
  StartJobOutcome start_job(std::string job_type, std::string requested_by, JobParams parameters,
                            std::string_view confirm_token);
  std::optional<JobRecord> get_job(std::string_view job_id) const;
  // Newest first; at most 100 when `max_results` <= 0, else at most min(max_results, 1000).
  std::vector<JobSummary> list_jobs(std::int32_t max_results) const;
  // Stops following the job and marks it "cancelled"; the program runs on to its end.
  CancelJobOutcome cancel_job(std::string_view job_id, std::string_view confirm_token);

  // Appends a captured line (shortened to 1500 bytes) to a job's log, keeping the newest
  // 5000 entries. An unknown id is ignored.
  void append_log(std::string_view job_id, std::string_view level, std::string_view message);

private:
  // A runner's handle: cancelling sets the flag, and the runner records nothing after.
  struct JobControl {
    std::atomic<bool> cancelled{false};
  };

  explicit AdminManager(AdminOptions options, std::filesystem::path data_dir, std::string confirm_token);

  common::Result<ArtifactStore> read_store_unlocked() const;
  common::Result<void> write_store_unlocked(const ArtifactStore& store) const;
  common::Result<void> write_pointer_unlocked(const GraphArtifactMeta& meta) const;
  // Marks the target active, writes pointer and store; `rollback` selects the texts and
  // the "rolled_back" state of formerly active records.
  common::Result<GraphArtifactMeta> switch_active_unlocked(std::string_view artifact_id, bool rollback);
  // Under the store lock: checks the store, moves the staged file onto `target` and
  // inserts the record; `on_move_failure` is the error text of a failed rename.
  common::Result<GraphArtifactMeta> commit_artifact(StagedFile& staged, const std::filesystem::path& target,
                                                    GraphArtifactMeta meta, const std::string& on_move_failure);

  static boost::asio::awaitable<void> execute_job(std::shared_ptr<AdminManager> self, std::string job_id,
                                                  std::string job_type, JobParams parameters,
                                                  std::shared_ptr<JobControl> control);
  // Under the jobs lock: a job's record, unless its runner was cancelled.
  JobRecord* runner_record_locked(const std::string& job_id, const JobControl& control);
  // Under the jobs lock: the record reached a final status; forgets the oldest finished
  // records beyond the limit.
  void finished_locked(const std::string& job_id);
  void fail_job(const std::string& job_id, const JobControl& control, const std::string& text);
  void remove_handle(const std::string& job_id);

  AdminOptions options_;
  std::filesystem::path data_dir_;
  std::filesystem::path artifacts_dir_;
  std::filesystem::path store_path_;
  std::string confirm_token_;

  std::mutex store_lock_;  // the store and pointer files

  mutable std::mutex jobs_mutex_;
  JobTable jobs_;  // guarded by jobs_mutex_
  mutable std::mutex job_order_mutex_;
  std::deque<std::string> job_order_;  // start order; guarded by job_order_mutex_
  std::mutex job_handles_mutex_;
  std::unordered_map<std::string, std::shared_ptr<JobControl>> job_handles_;  // guarded by job_handles_mutex_
  std::atomic<std::uint64_t> next_seq_{1};
};

}  // namespace vantrel::admin
