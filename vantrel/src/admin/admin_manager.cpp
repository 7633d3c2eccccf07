/*
 * Sets up the admin data directory and keeps the artifact store and the active pointer file in
 * step. Public store methods take store_lock_ and call the helpers ending in _unlocked, which read
 * the whole store, change it in memory and write it back whole. Activation with a graph load
 * chains several such steps: it notes the active artifact, optionally verifies the new one,
 * switches, loads, and switches back if the load fails.
 */
#include "admin/admin_manager.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "admin/staged_file.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::admin {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::path_text;
using common::Result;

namespace {

// False on any stat failure, not just a missing file: a dangling symlink or a parent directory
// that cannot be searched counts too.
bool status_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The temporary sibling a file is written to before it is renamed over the file.
fs::path temp_sibling(const fs::path& path) { return fs::path(path) += ".tmp"; }

// The pointer file's lines: each ends at a line feed, with one carriage return before it
// removed; a final line feed starts no new line.
std::vector<std::string_view> pointer_lines(std::string_view text) {
  // The views point into `text`, so they are valid only as long as its bytes are.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The last piece has no line feed, so its carriage return stays: "id\r\npath\r" gives "id" and
    // "path\r".
    if (lf == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

Result<std::shared_ptr<AdminManager>> AdminManager::create(AdminOptions options) {
  // Must come first, since the lookups below call it.
  if (!options.env) options.env = common::env_text;
  fs::path data_dir =
      options.data_dir ? *options.data_dir : fs::path(options.env("ADMIN_DATA_DIR").value_or(kDefaultAdminDataDir));
  // A blank word would let an empty field confirm anything.
  std::optional<std::string> token = options.confirm_token ? options.confirm_token : options.env("ADMIN_CONFIRM_TOKEN");
  // An unset, empty or blank word falls back to the default, whether it came from the options or
  // the environment.
  if (!token || common::is_blank(*token)) token = kDefaultConfirmToken;

  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr is needed
  // because start_job calls shared_from_this().
  std::shared_ptr<AdminManager> manager(new AdminManager(std::move(options), std::move(data_dir), std::move(*token)));
  std::error_code ec;
  fs::create_directories(manager->artifacts_dir_, ec);
  if (ec) {
    return fail(
        Error(ec.message())
            .context(fmt::format("Failed to create admin artifact directory {}", path_text(manager->artifacts_dir_))));
  }
  // Runs before the manager is handed out, so none of its own operations can be under way.
  remove_stale_staged_files(manager->artifacts_dir_);
  if (!status_readable(manager->store_path_)) {
    // No lock is needed here: no other thread can have this manager yet.
    if (auto r = manager->write_store_unlocked(ArtifactStore{}); !r) {
      return fail(
          std::move(r.error()).context(fmt::format("Failed to initialize {}", path_text(manager->store_path_))));
    }
  }
  return manager;
}

// Members are initialised in the order the class declares them. Both paths are built from
// data_dir_ and jobs_ reads options_, so data_dir_ and options_ must stay declared ahead of them.
AdminManager::AdminManager(AdminOptions options, fs::path data_dir, std::string confirm_token)
    : options_(std::move(options)),
      data_dir_(std::move(data_dir)),
      artifacts_dir_(data_dir_ / kArtifactsDirName),
      store_path_(data_dir_ / kStoreFileName),
      confirm_token_(std::move(confirm_token)),
      jobs_(options_.job_log_budget_bytes) {}

// ---- store files ----

Result<ArtifactStore> AdminManager::read_store_unlocked() const {
  auto bytes = common::read_file(store_path_);
  // Bad UTF-8 is turned into a read error, so it gets the "Failed to read" text and never reaches
  // the parser.
  if (bytes && !common::is_valid_utf8(*bytes)) bytes = fail("stream did not contain valid UTF-8");
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("Failed to read {}", path_text(store_path_))));
  auto store = parse_artifact_store(*bytes);
  if (!store) return fail(std::move(store.error()).context(fmt::format("Failed to parse {}", path_text(store_path_))));
  return store;
}

// The caller must hold store_lock_: each write uses the same temporary sibling, and two writers at
// once would share it.
Result<void> AdminManager::write_store_unlocked(const ArtifactStore& store) const {
  auto r = common::replace_file_atomically(store_path_, artifact_store_json(store), temp_sibling(store_path_));
  if (!r) return fail(std::move(r.error()).context(fmt::format("Failed to write {}", path_text(store_path_))));
  return {};
}

Result<void> AdminManager::write_pointer_unlocked(const GraphArtifactMeta& meta) const {
  const fs::path path = pointer_path();
  // The id is line one and the path line two, with no final line feed. read_active_pointer takes
  // the second line, so an id containing a line feed would shift the path.
  return common::replace_file_atomically(path, meta.artifact_id + "\n" + meta.file_path, temp_sibling(path));
}

// Takes the lock itself. std::mutex is not recursive, so code already holding store_lock_ must
// call read_store_unlocked instead.
Result<ArtifactStore> AdminManager::read_artifact_store() {
  std::lock_guard lock(store_lock_);
  return read_store_unlocked();
}

Result<void> AdminManager::upsert_artifact(GraphArtifactMeta meta) {
  // Held from the read to the write; otherwise two concurrent upserts could start from the same
  // store and the later write would drop the earlier record.
  std::lock_guard lock(store_lock_);
  auto store = read_store_unlocked();
  if (!store) return fail(std::move(store.error()));
  upsert_record(*store, std::move(meta));
  return write_store_unlocked(*store);
}

Result<std::optional<GraphArtifactMeta>> AdminManager::active_artifact_meta() {
  auto store = read_artifact_store();
  if (!store) return fail(std::move(store.error()));
  for (auto& a : store->artifacts) {
    // Moving out is fine because the store is a local copy that ends with this call.
    if (a.active) return std::move(a);
  }
  return std::nullopt;
}

// An empty string means that no artifact is active; an unreadable store is an error instead.
Result<std::string> AdminManager::active_artifact_id() {
  auto meta = active_artifact_meta();
  if (!meta) return fail(std::move(meta.error()));
  return *meta ? (*meta)->artifact_id : std::string();
}

// Works on an in-memory copy under the caller's store_lock_. Rolling back from B to A makes A
// active and B "rolled_back"; a plain activation only clears B's active flag and leaves its
// rollout state as it was.
Result<GraphArtifactMeta> AdminManager::switch_active_unlocked(std::string_view artifact_id, bool rollback) {
  auto store = read_store_unlocked();
  if (!store) return fail(std::move(store.error()));
  std::optional<std::size_t> selected;  // the last record with the id
  for (std::size_t i = 0; i < store->artifacts.size(); ++i) {
    auto& a = store->artifacts[i];
    if (a.artifact_id == artifact_id) {
      a.active = true;
      a.rollout_state = kRolloutActive;
      selected = i;
    } else {
      // The old flag has to be tested before the next line clears it, or no record would be marked
      // as rolled back.
      if (rollback && a.active) a.rollout_state = kRolloutRolledBack;
      a.active = false;
    }
  }
  // By now the loop has cleared every active flag, but only in memory; returning here leaves both
  // files untouched.
  if (!selected) {
    return fail(rollback ? fmt::format("Rollback target '{}' not found", artifact_id)
                         : fmt::format("Artifact '{}' not found", artifact_id));
  }
  const GraphArtifactMeta& target = store->artifacts[*selected];
  // If the pointer cannot be written, the store file still holds its old contents.
  if (auto r = write_pointer_unlocked(target); !r) {
    return fail(std::move(r.error()).context(rollback ? "Failed to update active_graph_artifact.txt during rollback"
                                                      : "Failed to write active_graph_artifact.txt"));
  }
  if (auto r = write_store_unlocked(*store); !r) return fail(std::move(r.error()));
  return target;
}

Result<GraphArtifactMeta> AdminManager::activate_artifact(std::string_view artifact_id) {
  std::lock_guard lock(store_lock_);
  return switch_active_unlocked(artifact_id, false);
}

Result<GraphArtifactMeta> AdminManager::rollback_to_artifact(std::string_view artifact_id) {
  std::lock_guard lock(store_lock_);
  return switch_active_unlocked(artifact_id, true);
}

// ---- activation with the graph load ----

ActivationOutcome AdminManager::activate_graph_artifact(std::string_view artifact_id, std::string_view requested_by,
                                                        bool staged_activation) {
  // Turns every obstacle, a missing loader included, into an error result, so each takes the same
  // failure path below. A path with an embedded NUL is refused because system calls would cut it
  // there and could open a different file.
  auto load = [&](const std::string& path) -> Result<GraphCounts> {
    if (common::has_embedded_nul(path)) return fail(fmt::format("Failed to open graph file: {}", path));
    if (!options_.graph_loader) return fail("No graph loader is configured");
    return options_.graph_loader(fs::path(path));
  };
  ActivationOutcome outcome;
  std::optional<GraphArtifactMeta> previous;
  // Read before the switch, which clears the flag that identifies the previous artifact.
  if (auto meta = active_artifact_meta(); meta) previous = std::move(*meta);  // unreadable: as if none
  if (previous) outcome.previous_artifact_id = previous->artifact_id;

  // Done before anything is written, so a failed check leaves the active artifact in place.
  if (staged_activation) {
    if (auto verified = verify_artifact_integrity(artifact_id); !verified) {
      outcome.message = "Preflight failed: " + verified.error().message();
      return outcome;
    }
  }
  auto activated = activate_artifact(artifact_id);
  if (!activated) {
    outcome.message = activated.error().message();
    return outcome;
  }
  auto loaded = load(activated->file_path);
  if (loaded) {
    outcome.success = true;
    outcome.message = fmt::format("Activated artifact '{}' by {} ({} nodes, {} edges)", artifact_id, requested_by,
                                  loaded->nodes, loaded->edges);
    return outcome;
  }
  // With nothing to go back to, the new artifact stays active in the store and pointer although
  // the call reports failure.
  if (!previous) {
    outcome.message = "Artifact activated but graph reload failed: " + loaded.error().message();
    return outcome;
  }
  // Back to the previous artifact; how that goes is not reported.
  if (rollback_to_artifact(previous->artifact_id)) (void)load(previous->file_path);
  // Carries the error of the first load, the cause of the failure, not that of the rollback.
  outcome.message = "Activation failed and rollback attempted: " + loaded.error().message();
  return outcome;
}

PointerLookup AdminManager::read_active_pointer() {
  const fs::path path = pointer_path();
  // Keeps this manager from replacing the pointer between the status check and the read.
  std::lock_guard lock(store_lock_);
  if (!status_readable(path))
    return {PointerLookup::Kind::Missing, "graph_file_path not provided and no active pointer found"};
  auto bytes = common::read_file(path);
  if (bytes && !common::is_valid_utf8(*bytes)) bytes = fail("stream did not contain valid UTF-8");
  if (!bytes) {
    return {PointerLookup::Kind::Unreadable,
            fmt::format("Failed reading {}: {}", path_text(path), bytes.error().message())};
  }
  const auto lines = pointer_lines(*bytes);
  // "id\n" is a single line and so malformed, while "id\n\n" has two lines and yields an empty
  // path.
  if (lines.size() < 2)
    return {PointerLookup::Kind::Malformed, fmt::format("Malformed pointer file {}", path_text(path))};
  // Copied into a string because the view refers to `bytes`, which ends with this call.
  return {PointerLookup::Kind::Path, std::string(lines[1])};
}

}  // namespace vantrel::admin
