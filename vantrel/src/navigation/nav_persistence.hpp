#pragma once
// The navigation state that survives a restart: the stored route plan of each
// navigation session and the current destination, mirrored in
// "navigation_session.json" in the state directory.
//
// The file is read once at start-up. Every change of the plans or the
// destination calls `persist_runtime_navigation_async` after releasing its own
// lock: it copies both parts (one lock after the other) and hands the write to
// the blocking pool without waiting. Writes are applied one at a time in the
// order their snapshots were taken, so the file always ends up holding the
// newest state and never a mixture.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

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

// The file writer's order: one write at a time, and a snapshot older than the
// last one written is dropped.
class NavigationStateWriter {
public:
  // Writes the snapshot with `ticket` unless a newer one has been written.
  void write(std::uint64_t ticket, const NavigationState& snapshot);

private:
  std::mutex mutex_;
  std::optional<std::uint64_t> last_written_;
};

// The shared route-plans part: the map behind its mutex. The snapshot counter
// sits under the same mutex, so the newest ticket always covers every change
// whose persist call has started.
struct RoutePlansPart {
  std::mutex mutex;
  SessionRoutePlans plans;            // guarded by `mutex`
  std::uint64_t snapshots_taken = 0;  // guarded by `mutex`
  NavigationStateWriter writer;       // one per process, like this part
};

struct DestinationPart {
  std::mutex mutex;
  DestinationState value;  // guarded by `mutex`
};

// The file's state; every problem gives the empty state. A file that is not JSON
// of the expected shape is reported with a warning; a missing or unreadable one
// is not.
NavigationState load_navigation_state();

// Writes the snapshot: creates the state directory, then replaces the file
// through its "json.tmp" sibling (flushed and synced before the rename). Plans
// without both a start and an end are left out; so is, with a warning, a plan
// with a coordinate that is not a finite number. Blocking.
common::Result<void> persist_navigation_state(const SessionRoutePlans& plans, const DestinationState& destination);

// The file's text for a snapshot, as `persist_navigation_state` writes it.
std::string navigation_state_json(const SessionRoutePlans& plans, const DestinationState& destination);

// Copies both parts and queues the write on the blocking pool; returns at once.
// A failed write logs a warning; memory is never rolled back.
void persist_runtime_navigation_async(boost::asio::thread_pool& pool, const std::shared_ptr<RoutePlansPart>& plans,
                                      const std::shared_ptr<DestinationPart>& destination);

}  // namespace vantrel
