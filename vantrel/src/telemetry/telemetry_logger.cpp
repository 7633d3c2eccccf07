/*
 * Records vehicle and GPS data into one file per session and keeps the directory's index, setting
 * and total size in order. A recorder coroutine calls tick() on a blocking pool; tick() reads both
 * stores, then under the mutex starts or stops an automatic session and appends a record to the
 * active one. LoggerState does the file work and takes no lock itself, so its callers must see to
 * that. Stopping a session moves it from `active` to the index and then prunes the oldest
 * recordings. At creation, recordings without an index entry are entered before the logger is
 * shared.
 */
#include "telemetry/telemetry_logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/fixed_rate_ticker.hpp"
#include "runtime/run_blocking.hpp"
#include "telemetry/session_recovery.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::telemetry {
namespace {

constexpr common::log::Logger log("vantrel::telemetry_logger");

constexpr std::string_view kRecordingExtension = ".tlm";
constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// Through a temporary sibling renamed over the file.
common::Result<void> replace_file(const std::filesystem::path& dir, std::string_view name, std::string_view contents) {
  // The temporary file lies in the same directory because a rename cannot cross file systems.
  return common::replace_file_atomically(dir / name, contents, dir / (std::string(name) + ".tmp"));
}

// Calls `fn(name, info)` for every entry directly in `dir` with its own metadata
// (links not followed), or null when that cannot be read. Nothing when the
// directory cannot be listed.
template <class F>
void for_each_entry(const std::filesystem::path& dir, F fn) {
  // opendir() fails on an empty path, while an empty `dir` means the working directory here.
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Looked up relative to the open directory. An entry deleted since it was listed ends up as
    // null.
    const bool known = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    // `name` points into the directory entry, which the next readdir() may overwrite, so `fn` must
    // copy what it keeps.
    fn(name, known ? &info : nullptr);
  }
  ::closedir(listing);
}

// The recordings in the directory that have no index entry and are not the active
// one, oldest (smallest name) first.
std::vector<std::string> unindexed_recordings(const LoggerState& state) {
  std::vector<std::string> found;
  for_each_entry(state.dir, [&](std::string_view name, const struct stat* info) {
    if (!name.ends_with(kRecordingExtension) || info == nullptr || !S_ISREG(info->st_mode)) return;
    std::string id(name.substr(0, name.size() - kRecordingExtension.size()));
    // Without this the session being written would count as cut off, and pruning could delete its
    // file.
    if (state.active && state.active->meta.session_id == id) return;
    if (state.find_session(id) != nullptr) return;
    found.push_back(std::move(id));
  });
  // The directory is listed in no particular order; the fixed-width ids sort by time as plain
  // text.
  std::ranges::sort(found);
  return found;
}

// Recordings cut off before their stop get the index entry a stop would have
// given them, in the index's order of stopping; the index is written when any
// was entered (a failure is ignored, as for a stop).
void enter_unindexed_recordings(LoggerState& state) {
  bool entered = false;
  for (const std::string& id : unindexed_recordings(state)) {
    std::optional<SessionMeta> meta = recover_session(session_file_path(state.dir, id), id);
    // A file whose name is no session id, or that cannot be read, is left in place without an
    // entry.
    if (!meta) continue;
    log.warn({common::log::field("session_id", id), common::log::field("sample_count", meta->sample_count)},
             "Telemetry session without an index entry entered as stopped");
    // Finds the first entry that ended later: with ends of 100 and 300, a recording that ended at
    // 200 goes between them. On a tie it goes behind the existing entry, and with no later one at
    // the end.
    const auto later = std::ranges::find_if(
        state.sessions, [&](const SessionMeta& entry) { return entry.end_unix_ms > meta->end_unix_ms; });
    state.sessions.insert(later, std::move(*meta));
    entered = true;
  }
  if (entered) (void)state.save_index();
}

}  // namespace

std::filesystem::path telemetry_dir_from_env() {
  if (auto value = common::env_text("TELEMETRY_DIR")) return std::filesystem::path(*value);
  return std::filesystem::path(kDefaultTelemetryDir);
}

std::uint64_t dir_total_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for_each_entry(dir, [&](std::string_view, const struct stat* info) {
    // Adds up file lengths, including the index, the setting and the active recording. The
    // contents of subdirectories are not counted.
    if (info != nullptr) total += static_cast<std::uint64_t>(info->st_size);
  });
  return total;
}

std::filesystem::path session_file_path(const std::filesystem::path& dir, std::string_view session_id) {
  // Joins the text without checking the id; find_session() and prune_old_sessions() check with
  // is_safe_session_id() themselves.
  return dir / (std::string(session_id) + std::string(kRecordingExtension));
}

// ---- LoggerState ----

common::Result<std::string> LoggerState::start_session_inner(std::string label, std::vector<std::string> tags,
                                                             bool is_charging) {
  // Expects no active session: a running one would be replaced without getting an index entry.
  // tick() calls this just when `active` is empty.
  if (closed) return common::fail("Telemetry logger is stopping");
  std::string id = session_id_at(now_ms());
  const std::filesystem::path path = session_file_path(dir, id);
  // O_EXCL makes a second start within the same second fail instead of adding to the existing
  // file. O_APPEND puts each write at the current end, also after cut_to_whole_records() has moved
  // it back.
  common::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return common::fail(common::Error::from_errno(errno).context("open session file"));

  ActiveSession session;
  session.meta.session_id = id;
  session.meta.label = std::move(label);
  session.meta.tags = std::move(tags);
  session.meta.start_unix_ms = now_ms();
  session.meta.is_charging_session = is_charging;
  session.file = std::move(file);
  // Set once the file is open, so a failed start leaves `active` as it was.
  active = std::move(session);
  log.info({common::log::field("session_id", id), common::log::field("is_charging", is_charging)},
           "Telemetry session started");
  return id;
}

std::optional<std::chrono::milliseconds> LoggerState::time_until_free_second() const {
  const std::int64_t now = now_ms();
  struct stat info {};
  // lstat() sees a dangling link as taken, just as O_EXCL does when the session file is created.
  if (::lstat(session_file_path(dir, session_id_at(now)).c_str(), &info) != 0) return std::nullopt;
  // The second modulo keeps the result in 0 to 999 for times before 1970. At 12345 ms this is 345,
  // so 655 ms remain; at -1 it is 999, so 1 ms remains.
  const std::int64_t into_second = (now % 1000 + 1000) % 1000;
  return std::chrono::milliseconds(1000 - into_second);
}

std::optional<std::string> LoggerState::stop_session_inner() {
  if (!active) return std::nullopt;
  ActiveSession session = std::move(*active);
  // Moving out of an optional leaves it engaged, so it has to be emptied explicitly.
  active.reset();
  session.meta.end_unix_ms = now_ms();
  // A copy, because the id is still needed for the log and the result. If saving fails, the entry
  // stays in memory and goes out with the next save.
  sessions.push_back(session.meta);
  (void)save_index();
  log.info({common::log::field("session_id", session.meta.session_id)}, "Telemetry session stopped");
  return std::move(session.meta.session_id);  // the file closes with `session`
}

std::optional<std::string> LoggerState::stop_session() {
  // Must come before stop_session_inner(), which takes the session out of `active` and copies its
  // metadata into the index.
  if (active) active->set_average_consumption();
  auto stopped = stop_session_inner();
  // Runs after the stop, so the recording just finished is in the index and can itself be pruned
  // if the budget demands it.
  if (stopped) (void)prune_old_sessions(*this);
  return stopped;
}

void LoggerState::write_record(const SessionRecord& record) {
  if (!active) return;
  account_record(*active, record);
  const RecordBytes bytes = encode_record(record);
  const int fd = active->file.get();
  ssize_t written;
  // Repeats when a signal interrupted the call before a byte was written. If 40 of the 96 bytes
  // get through, the cut below removes them and the next record again starts at a multiple of 96.
  do {
    written = ::write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  // A failed or short write may leave part of a record.
  if (written != static_cast<ssize_t>(bytes.size())) cut_to_whole_records(fd);
}

common::Result<void> LoggerState::save_index() const {
  // Writes the whole list each time, so the caller has to update `sessions` first.
  return common::with_context(replace_file(dir, kSessionIndexFile, format_session_index(sessions)),
                              "write sessions.json");
}

// A failed write is ignored: the new setting then holds in memory until the process ends.
void LoggerState::save_config() const { (void)replace_file(dir, kConfigFile, format_config(auto_record_enabled)); }

void LoggerState::set_auto_record(bool enabled) {
  auto_record_enabled = enabled;
  save_config();
  log.info({common::log::field("enabled", enabled)}, "TelemetryLogger auto-record set");
}

const SessionMeta* LoggerState::find_session(std::string_view session_id) const {
  // An id that could name a file outside the directory is never found, even
  // when a tampered index holds it.
  if (!is_safe_session_id(session_id)) return nullptr;
  const auto found = std::ranges::find(sessions, session_id, &SessionMeta::session_id);
  // Points into `sessions`, so it is valid until an entry is inserted or erased.
  return found == sessions.end() ? nullptr : &*found;
}

SessionMeta* LoggerState::find_session(std::string_view session_id) {
  // Casting const away is allowed because this overload runs on a non-const object.
  return const_cast<SessionMeta*>(std::as_const(*this).find_session(session_id));
}

// Deletes recordings, oldest first, until the directory fits the threshold. The index is saved in
// any case, even when nothing had to go.
common::Result<void> prune_old_sessions(LoggerState& state) {
  if (dir_total_bytes(state.dir) > state.prune_threshold_bytes) {
    // Recordings without an index entry (the process ended while they ran) take
    // their turn by their start time, which their names give.
    const std::vector<std::string> unindexed = unindexed_recordings(state);
    auto next_unindexed = unindexed.begin();
    for (;;) {
      std::string id;
      const bool indexed_left = !state.sessions.empty();
      // Merges two lists that both run from old to new, taking the smaller id from their fronts.
      // Comparing the ids as text compares their start times.
      if (next_unindexed != unindexed.end() && (!indexed_left || *next_unindexed < state.sessions.front().session_id)) {
        id = *next_unindexed++;
      } else if (indexed_left) {
        // The id must be moved out before the erase destroys the entry.
        id = std::move(state.sessions.front().session_id);
        state.sessions.erase(state.sessions.begin());
      } else {
        // Nothing is left to delete, though the active recording may still keep the total above
        // the threshold.
        break;
      }
      // An entry with such an id still leaves the index, but no file is touched for it.
      if (is_safe_session_id(id)) ::unlink(session_file_path(state.dir, id).c_str());
      log.info({common::log::field("session_id", id)}, "Pruned oldest telemetry session (storage budget)");
      // Measured anew after each deletion. With a threshold of 100 and a total of 130, deleting
      // two files of 20 gives 110, then 90, and stops there.
      if (dir_total_bytes(state.dir) <= state.prune_threshold_bytes) break;
    }
  }
  return state.save_index();
}

// ---- TelemetryLogger ----

TelemetryLogger::TelemetryLogger(LoggerState state, std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store,
                                 std::shared_ptr<vehicle::GpsStore> gps_store)
    : dir_(state.dir),
      now_ms_(state.now_ms),
      esp32_store_(std::move(esp32_store)),
      gps_store_(std::move(gps_store)),
      state_(std::move(state)) {}

common::Result<std::shared_ptr<TelemetryLogger>> TelemetryLogger::create(
    std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store, std::shared_ptr<vehicle::GpsStore> gps_store,
    TelemetryLoggerOptions options) {
  LoggerState state;
  state.dir = std::move(options.dir);
  state.now_ms = std::move(options.now_ms);
  state.prune_threshold_bytes = options.prune_threshold_bytes;

  // The empty path is the working directory, which exists.
  if (!state.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(state.dir, ec);
    // A directory that exists already is no error.
    if (ec) return common::fail(common::Error::from_errno(ec.value()).context("create telemetry dir"));
  }

  const std::filesystem::path index_path = state.dir / kSessionIndexFile;
  struct stat info {};
  // A missing index means an empty list, but one that exists and cannot be read stops creation, so
  // it is not overwritten with an empty one.
  if (::stat(index_path.c_str(), &info) == 0) {
    auto text = common::read_file(index_path);
    if (!text) return common::fail(std::move(text.error()).context("read sessions.json"));
    // An index that does not parse leaves the list empty; the recordings are then entered again
    // from their files below.
    if (auto sessions = parse_session_index(*text)) state.sessions = std::move(*sessions);
  }

  if (auto text = common::read_file(state.dir / kConfigFile)) {
    // A missing, unreadable or invalid setting leaves auto-record off.
    state.auto_record_enabled = parse_config(*text).value_or(false);
  }
  // Must follow the loading of the index, or every recording would look unindexed. No lock is
  // needed, as no other thread can reach `state` yet.
  enter_unindexed_recordings(state);

  return std::shared_ptr<TelemetryLogger>(
      new TelemetryLogger(std::move(state), std::move(esp32_store), std::move(gps_store)));
}

void TelemetryLogger::spawn_recorder(std::shared_ptr<TelemetryLogger> logger, boost::asio::any_io_executor executor,
                                     boost::asio::thread_pool& blocking_pool) {
  // The lambda captures nothing: it is gone when spawn_recorder() returns, while its parameters
  // live on in the coroutine. The pool is held by reference and must outlive the coroutine.
  auto recorder = [](std::shared_ptr<TelemetryLogger> logger,
                     boost::asio::thread_pool& pool) -> boost::asio::awaitable<void> {
    runtime::FixedRateTicker ticker(co_await boost::asio::this_coro::executor, kTickPeriod);
    for (;;) {
      co_await ticker.tick();
      // Waits for the work to finish before the next tick, so two ticks of one recorder do not
      // overlap. The raw pointer stays valid because the coroutine owns a share of the logger.
      co_await runtime::run_blocking(pool, [logger = logger.get()] { logger->tick(); });
    }
  };
  boost::asio::co_spawn(executor, recorder(std::move(logger), blocking_pool), boost::asio::detached);
}

void TelemetryLogger::tick() {
  // The clock and both stores are read before the lock is taken, which keeps that work out of the
  // locked section.
  const std::int64_t now = now_ms_();
  const std::optional<vehicle::Esp32Snapshot> snapshot = esp32_store_->latest();
  const std::optional<vehicle::GpsFix> fix = gps_store_->latest();

  std::unique_lock lock(mutex_);
  LoggerState& state = state_;
  // Without a snapshot nothing is started or stopped; a session already running goes on and gets
  // records without vehicle data.
  if (state.auto_record_enabled && snapshot) {
    const esp32can::VehicleState& v = snapshot->vehicle;
    const bool ready_to_drive = v.drive_ready && !v.charging;
    // One tick either starts or stops. When charging gives way to driving, this tick stops the
    // charging session and the next one starts "Auto". A start that failed is tried again on the
    // next tick while the condition holds.
    if (!state.active) {
      if (v.charging) {
        (void)state.start_session_inner("Charging", {}, true);
      } else if (ready_to_drive) {
        (void)state.start_session_inner("Auto", {}, false);
      }
    } else if (state.active->meta.is_charging_session ? !v.charging : !ready_to_drive) {
      (void)state.stop_session();
    }
  }
  if (state.active) {
    // Checked again after the block above, so a session started in this tick gets its first record
    // at once, and one just stopped gets no more.
    const SessionRecord record =
        build_record(now, snapshot ? &snapshot->vehicle : nullptr, fix ? &*fix : nullptr, *state.active);
    state.write_record(record);
  }
}

}  // namespace vantrel::telemetry
