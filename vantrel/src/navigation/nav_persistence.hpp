#pragma once
// The navigation state that survives a restart: the stored route plan of each
// navigation session and the current destination, mirrored in
// "navigation_session.json" in the state directory.
//
// The file is read once at start-up. Every change of the plans or the
// destination calls `persist_runtime_navigation_async` after releasing its own
// lock: it tells the writer that the state changed and returns without waiting.
// The writer runs on the blocking pool, one write at a time, each of the state
// as it is when that write starts, so the file always ends up holding the
// newest state and never a mixture.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "navigation/stored_state_bounds.hpp"
#include "routing.pb.h"
#include "vantrel/common/error.hpp"

namespace vantrel {

inline constexpr const char* kNavigationStateFile = "navigation_session.json";

struct SessionRoutePlan {
  std::vector<::routing::RouteWaypoint> waypoints;  // in driving order
  std::string profile;
  std::optional<::routing::RouteWaypoint> start;
  std::optional<::routing::RouteWaypoint> end;
  bool ev_mode = false;
  // When it was stored, counted from start-up; 0 for a plan read from the file.
  // Not written to the file.
  std::uint64_t stored_order = 0;
};

// Session id (compared exactly) → its plan.
using SessionRoutePlans = std::map<std::string, SessionRoutePlan>;

struct DestinationState {
  std::optional<std::pair<double, double>> coordinates;  // latitude, longitude; none: no destination
  std::string name;
};

struct NavigationState {
  SessionRoutePlans route_plans;
  DestinationState destination;
};

// Writes the navigation state file in the background. A change only marks the
// state as changed; the write that runs next copies the state when it starts.
// So a burst of changes, at any rate, costs one write running and at most one
// to follow it, one copy of the state in memory, and one blocking thread; the
// file holds a change at the latest when the write after the running one ends.
class NavigationStateWriter {
public:
  // Writes one snapshot to disk; blocking.
  using WriteFn = std::function<common::Result<void>(const NavigationState&)>;
  // Copies the current state; blocking only on the parts' own locks.
  using SnapshotFn = std::function<NavigationState()>;

  // `persist_navigation_state` unless a test gives a slower or failing disk.
  explicit NavigationStateWriter(WriteFn write = {});

  // Marks the state as changed. Unless the writer's job is queued or running
  // already (it will see the change), posts it on `pool`: it writes
  // `snapshot()` until no change is left unwritten.
  void request(boost::asio::thread_pool& pool, SnapshotFn snapshot);
  // Blocks until every change requested so far is written (or its write failed).
  void wait_idle();
  // The changes requested since start.
  std::uint64_t requests() const;

private:
  void write_until_idle(const SnapshotFn& snapshot);

  const WriteFn write_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool changed_ = false;  // a change that no write has copied yet; guarded by `mutex_`
  bool busy_ = false;     // the job is queued or running; guarded by `mutex_`
  std::uint64_t requests_ = 0;  // guarded by `mutex_`
};

// The shared route-plans part: the map behind its mutex, and the writer of the
// file that mirrors it with the destination.
struct RoutePlansPart {
  RoutePlansPart() = default;
  explicit RoutePlansPart(NavigationStateWriter::WriteFn write) : writer(std::move(write)) {}

  // Stores `plan` under `session_id`, replacing a plan of that id. Past
  // kMaxStoredRoutePlans the plan stored least recently goes, with a log line, so
  // that an interface that opens a session for every trip and never clears one
  // keeps navigating (plans read from the file count as stored before any other,
  // in the order of their ids). Takes `mutex`.
  void store(std::string session_id, SessionRoutePlan plan);

  std::mutex mutex;
  SessionRoutePlans plans;       // guarded by `mutex`
  std::uint64_t stores = 0;      // guarded by `mutex`
  NavigationStateWriter writer;  // one per process, like this part
};

struct DestinationPart {
  std::mutex mutex;
  DestinationState value;  // guarded by `mutex`
};

// The file's state; every problem gives the empty state. A file that is not JSON
// of the expected shape is reported with a warning; a missing or unreadable one
// is not. Called once at start-up, before any write: it also removes the
// temporary file of a write that a crash or a kill cut short.
NavigationState load_navigation_state();

// Writes the snapshot: creates the state directory, then replaces the file
// through its "json.tmp" sibling (flushed and synced before the rename). Plans
// without both a start and an end are left out; so is, with a warning, a plan
// with a coordinate that is not a finite number. Blocking.
common::Result<void> persist_navigation_state(const SessionRoutePlans& plans, const DestinationState& destination);

// The file's text for a snapshot, as `persist_navigation_state` writes it.
std::string navigation_state_json(const SessionRoutePlans& plans, const DestinationState& destination);

// Asks the part's writer for a write of both parts on the blocking pool; returns
// at once. A failed write logs a warning; memory is never rolled back.
void persist_runtime_navigation_async(boost::asio::thread_pool& pool, const std::shared_ptr<RoutePlansPart>& plans,
                                      const std::shared_ptr<DestinationPart>& destination);

}  // namespace vantrel
