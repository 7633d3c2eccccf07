#pragma once
// The telemetry logger: recordings of the vehicle's data in the telemetry
// directory, one 96-byte record every 100 ms while a session is active, an index
// of the finished sessions and the auto-record setting.
//
// The directory holds "sessions.json" and "config.json" (session_index.hpp) and one
// "{session_id}.tlm" per recording (session_record.hpp). A session is active from
// its start to its stop, then becomes an index entry until it is deleted or
// pruned. A session still active when the process ended (a power cut, a kill)
// has a file but no index entry: the next start enters it in the index as a
// stop would have, from its whole records.
//
// One read-write lock guards the state. The recorder and the operations that
// change the state hold the write lock across their file work (appends, index
// writes, deletions, directory measurement), so they are blocking calls for the
// blocking pool. Recording files are read for summaries and streams without the
// lock: a reader takes only whole records, so a record being appended is missing,
// never torn.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "telemetry/active_session.hpp"
#include "telemetry/session_index.hpp"
#include "vantrel/common/error.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/esp32_snapshot_store.hpp"
#include "vehicle/gps_store.hpp"

namespace vantrel::telemetry {

// Pruning starts when the directory holds more than this (162 GiB, 90 percent of
// the budget).
inline constexpr std::uint64_t kPruneThresholdBytes = 173'946'175'488;
// The storage budget reported to clients (180 GiB).
inline constexpr std::uint64_t kStorageBudgetBytes = 193'273'528'320;

inline constexpr std::string_view kDefaultTelemetryDir = "/data/brannoch/telemetry";

// TELEMETRY_DIR when set, else kDefaultTelemetryDir.
std::filesystem::path telemetry_dir_from_env();

// Blocking. The sum of the sizes of the entries directly in `dir` (a subdirectory
// counts its own entry, symbolic links are not followed); 0 when it cannot be
// listed, and an entry whose size cannot be read counts 0.
std::uint64_t dir_total_bytes(const std::filesystem::path& dir);

// "{session_id}.tlm" in `dir`.
std::filesystem::path session_file_path(const std::filesystem::path& dir, std::string_view session_id);

struct TelemetryLoggerOptions {
  std::filesystem::path dir;
  // Unix ms (UTC): session ids, start and end times, record times.
  std::function<std::int64_t()> now_ms = common::unix_time_ms;
  std::uint64_t prune_threshold_bytes = kPruneThresholdBytes;

  static TelemetryLoggerOptions from_env() { return {.dir = telemetry_dir_from_env()}; }
};

// The logger's state; every member function runs with the caller holding the lock.
struct LoggerState {
  std::filesystem::path dir;
  std::vector<SessionMeta> sessions;  // finished sessions, in the order they stopped
  std::optional<ActiveSession> active;
  bool auto_record_enabled = false;
  // Set once the process is stopping: no session starts any more.
  bool closed = false;
  std::function<std::int64_t()> now_ms;
  std::uint64_t prune_threshold_bytes = kPruneThresholdBytes;

  // Opens a new recording named by the current second and makes it the active
  // session, replacing any (callers start only when none is active). Fails with
  // "open session file" when the file cannot be created, also when one of that
  // name exists already (a session started within the same second): two sessions
  // never share a file, and a start retried a second later succeeds. Fails with
  // "Telemetry logger is stopping" once `closed` is set.
  common::Result<std::string> start_session_inner(std::string label, std::vector<std::string> tags, bool is_charging);
  // When the current second's name is taken (a session started within it), the
  // time until the next second begins; none when it is free. A start by hand
  // waits that long rather than fail.
  std::optional<std::chrono::milliseconds> time_until_free_second() const;
  // Ends the active session: its end time is set, it is appended to the index and
  // the index written (a failure is ignored). The id, or none when none was active.
  std::optional<std::string> stop_session_inner();
  // What a stop does: sets the average consumption, ends the session, then prunes
  // (the outcome of pruning is not used).
  std::optional<std::string> stop_session();

  // Adds the record to the active session's counters and appends it to its file;
  // nothing without an active session. A failed or short write is cut back to the
  // last whole record, so later records stay aligned; the counters stay.
  void write_record(const SessionRecord& record);

  // Rewrites "sessions.json" through a temporary sibling renamed over it, so that
  // a crash or power cut leaves the old index or the new one. Fails with "write
  // sessions.json".
  common::Result<void> save_index() const;
  // Rewrites "config.json" the same way; a failure is ignored.
  void save_config() const;
  // Sets the switch and saves it; the recorder follows from its next tick.
  void set_auto_record(bool enabled);

  // The first finished session with this id, or null; null for an id with "/" or NUL.
  const SessionMeta* find_session(std::string_view session_id) const;
  SessionMeta* find_session(std::string_view session_id);
};

// While the directory holds more than the threshold, deletes the oldest recording
// (the first index entry, or a recording without an entry that started earlier;
// never the active one), measuring again after each. Then writes the index in
// every case and returns the outcome of that write.
common::Result<void> prune_old_sessions(LoggerState& state);

class TelemetryLogger {
public:
  // Creates the directory with its parents ("create telemetry dir"), reads the
  // index ("read sessions.json" when it exists but cannot be read; an invalid one
  // reads as empty) and the setting (false unless the file holds a valid one).
  // Recordings without an index entry are entered as stopped sessions
  // (session_recovery.hpp), each with a WARN line, and the index is written.
  static common::Result<std::shared_ptr<TelemetryLogger>> create(
      std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store, std::shared_ptr<vehicle::GpsStore> gps_store,
      TelemetryLoggerOptions options);

  // Starts the recorder: a task on `executor` that calls `tick` on
  // `blocking_pool` every 100 ms at a fixed rate (late ticks catch up at once),
  // for the life of the process.
  static void spawn_recorder(std::shared_ptr<TelemetryLogger> logger, boost::asio::any_io_executor executor,
                             boost::asio::thread_pool& blocking_pool);

  // One tick of the recorder. Blocking. Reads the vehicle state and the fix, applies
  // the automatic rules when auto-recording is on and a vehicle state is present,
  // and appends a record to the active session, if any:
  //   no session, charging                  → start "Charging"
  //   no session, ready to drive            → start "Auto"
  //   driving session, not ready or charging → stop
  //   charging session, not charging        → stop
  // A start that fails is tried again on the next tick; a tick that stops writes
  // no record. The rules look at the newest vehicle state however old it is.
  void tick();

  const std::filesystem::path& dir() const { return dir_; }

  // `fn(const LoggerState&)` under the read lock, `fn(LoggerState&)` under the
  // write lock. Blocking while another holder works.
  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(state_));
  }
  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(state_);
  }

private:
  TelemetryLogger(LoggerState state, std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store,
                  std::shared_ptr<vehicle::GpsStore> gps_store);

  const std::filesystem::path dir_;
  const std::function<std::int64_t()> now_ms_;
  const std::shared_ptr<vehicle::Esp32SnapshotStore> esp32_store_;
  const std::shared_ptr<vehicle::GpsStore> gps_store_;
  mutable std::shared_mutex mutex_;
  LoggerState state_;  // guarded by `mutex_`
};

}  // namespace vantrel::telemetry
