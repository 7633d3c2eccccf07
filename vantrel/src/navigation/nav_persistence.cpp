/*
 * Turns the stored route plans and the destination into JSON text and back, and writes that text
 * in the background. Loading parses into plain records described by field tables and then builds
 * protobuf waypoints from them, while saving goes straight from the live state to JSON, so a
 * member name changed on one side must change on the other. A request only sets a flag and, when
 * no job is active, posts one; that job copies both parts under their own locks and does the disk
 * work with no lock held.
 */
#include "navigation/nav_persistence.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "routing_store/document.hpp"
#include "runtime/state_dir.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"

namespace vantrel {
namespace {

constexpr common::log::Logger log("vantrel::nav_persistence");

// ---- the file's records ----

struct PersistedWp {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string label;
};

// One plan as the file holds it. The session id is the map key in memory but an ordinary member
// here, so a file can carry the same id twice.
struct PersistedRoutePlanEntry {
  std::string session_id;
  double start_lat = 0.0;
  double start_lon = 0.0;
  std::string start_label;
  double end_lat = 0.0;
  double end_lon = 0.0;
  std::string end_label;
  std::vector<PersistedWp> waypoints;
  std::string profile;
  bool ev_mode = false;
};

// The two coordinates are separate optionals because the file holds each as its own member, which
// may be null; the loader accepts them only as a pair.
struct FileSnapshot {
  std::vector<PersistedRoutePlanEntry> route_plans;
  std::string destination_name;
  std::optional<double> destination_lat;
  std::optional<double> destination_lon;
};

using routing_store::document::field;
using routing_store::document::FieldSpec;
using routing_store::document::list_field;
using routing_store::document::Presence;
using routing_store::document::RecordSchema;

constexpr FieldSpec kWpFields[] = {
    field<&PersistedWp::latitude>("latitude", Presence::Required),
    field<&PersistedWp::longitude>("longitude", Presence::Required),
    field<&PersistedWp::label>("label", Presence::Required),
};
constexpr RecordSchema kWpSchema{kWpFields};

using E = PersistedRoutePlanEntry;
constexpr FieldSpec kEntryFields[] = {
    field<&E::session_id>("session_id", Presence::Required),
    field<&E::start_lat>("start_lat", Presence::Required),
    field<&E::start_lon>("start_lon", Presence::Required),
    field<&E::start_label>("start_label", Presence::Required),
    field<&E::end_lat>("end_lat", Presence::Required),
    field<&E::end_lon>("end_lon", Presence::Required),
    field<&E::end_label>("end_label", Presence::Required),
    list_field<&E::waypoints>("waypoints", Presence::DefaultEmpty, kWpSchema),
    field<&E::profile>("profile", Presence::Required),
    field<&E::ev_mode>("ev_mode", Presence::Required),
};
constexpr RecordSchema kEntrySchema{kEntryFields};

constexpr FieldSpec kSnapshotFields[] = {
    list_field<&FileSnapshot::route_plans>("route_plans", Presence::DefaultEmpty, kEntrySchema),
    field<&FileSnapshot::destination_name>("destination_name", Presence::Optional),
    field<&FileSnapshot::destination_lat>("destination_lat", Presence::Optional),
    field<&FileSnapshot::destination_lon>("destination_lon", Presence::Optional),
};
constexpr RecordSchema kSnapshotSchema{kSnapshotFields};

::routing::RouteWaypoint waypoint(std::string label, double lat, double lon) {
  ::routing::RouteWaypoint wp;
  wp.set_label(std::move(label));
  wp.set_latitude(lat);
  wp.set_longitude(lon);
  return wp;
}

std::filesystem::path state_file() { return state_dir() / kNavigationStateFile; }

bool finite_point(const ::routing::RouteWaypoint& wp) {
  return std::isfinite(wp.latitude()) && std::isfinite(wp.longitude());
}

// Used for the destination only. A destination of (NaN, 11.5) is written as null and 11.5, and
// loads as no destination because one half is missing.
nlohmann::ordered_json coordinate(double value) {
  // A JSON writer turns NaN and infinities into null, which the reader refuses
  // for required members; say so explicitly where null is allowed.
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

NavigationState load_navigation_state() {
  const std::filesystem::path path = state_file();
  // Done before the read, so the leftover goes even when the state file is missing or does not
  // parse.
  remove_leftover_temporary_state_file(path);
  auto text = routing_store::document::read_text(path);
  if (!text) return {};

  FileSnapshot snapshot;
  if (auto parsed = routing_store::document::parse(*text, {&kSnapshotSchema, &snapshot}); !parsed) {
    log.warn("Failed to parse navigation persistence {}: {}", common::path_text(path), parsed.error().message());
    // A fresh empty state, not what was parsed so far: one bad entry discards all plans and the
    // destination.
    return {};
  }

  NavigationState state;
  for (auto& entry : snapshot.route_plans) {
    SessionRoutePlan plan;
    plan.waypoints.reserve(entry.waypoints.size());
    for (auto& wp : entry.waypoints) plan.waypoints.push_back(waypoint(std::move(wp.label), wp.latitude, wp.longitude));
    plan.profile = std::move(entry.profile);
    plan.start = waypoint(std::move(entry.start_label), entry.start_lat, entry.start_lon);
    plan.end = waypoint(std::move(entry.end_label), entry.end_lat, entry.end_lon);
    plan.ev_mode = entry.ev_mode;
    state.route_plans.insert_or_assign(std::move(entry.session_id), std::move(plan));  // a later duplicate wins
  }
  if (snapshot.destination_lat && snapshot.destination_lon) {
    state.destination.coordinates = std::pair{*snapshot.destination_lat, *snapshot.destination_lon};
  }
  state.destination.name = std::move(snapshot.destination_name);

  // A destination name without coordinates is still returned, but does not count as something
  // restored for the log.
  if (!state.route_plans.empty() || state.destination.coordinates) {
    log.info("Restored navigation persistence: {} route plan(s), destination={}", state.route_plans.size(),
             state.destination.coordinates.has_value());
  }
  return state;
}

// ordered_json keeps members in the order they are inserted, so the same state gives the same
// text.
std::string navigation_state_json(const SessionRoutePlans& plans, const DestinationState& destination) {
  using json = nlohmann::ordered_json;
  // std::map orders its keys by std::string comparison: unsigned bytes, a
  // proper prefix first.
  json entries = json::array();
  for (const auto& [session_id, plan] : plans) {
    if (!plan.start || !plan.end) continue;
    const bool finite = finite_point(*plan.start) && finite_point(*plan.end) &&
                        std::ranges::all_of(plan.waypoints, finite_point);
    // A bad plan must cost only itself. Its NaN would become null in a required member, and the
    // next load would then reject the whole file, including the good plans.
    if (!finite) {
      log.warn("Navigation state: route plan of session {} left out, it has a coordinate that is not a finite number",
               session_id);
      continue;
    }
    // An explicit array, because a default json value is null and a plan without intermediate
    // points would be written as null instead of [].
    json waypoints = json::array();
    for (const auto& wp : plan.waypoints) {
      waypoints.push_back(json{{"latitude", wp.latitude()}, {"longitude", wp.longitude()}, {"label", wp.label()}});
    }
    entries.push_back(json{
        {"session_id", session_id},
        {"start_lat", plan.start->latitude()},
        {"start_lon", plan.start->longitude()},
        {"start_label", plan.start->label()},
        {"end_lat", plan.end->latitude()},
        {"end_lon", plan.end->longitude()},
        {"end_label", plan.end->label()},
        {"waypoints", std::move(waypoints)},
        {"profile", plan.profile},
        {"ev_mode", plan.ev_mode},
    });
  }
  json snapshot{
      {"route_plans", std::move(entries)},
      {"destination_name", destination.name},
      {"destination_lat", destination.coordinates ? coordinate(destination.coordinates->first) : json(nullptr)},
      {"destination_lon", destination.coordinates ? coordinate(destination.coordinates->second) : json(nullptr)},
  };
  // Labels and ids may hold bytes that are not valid UTF-8. The replace handler writes U+FFFD for
  // them, where the default handler would throw and no write would succeed while such a string is
  // in the state. An id changed this way loads back in its changed form.
  return snapshot.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

common::Result<void> persist_navigation_state(const SessionRoutePlans& plans, const DestinationState& destination) {
  const std::filesystem::path dir = state_dir();
  // The empty path is the working directory, which exists.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return common::fail(common::Error::from_errno(ec.value()));
  }
  const std::filesystem::path path = dir / kNavigationStateFile;
  // The temporary name is the same for each call, so two calls must not overlap;
  // NavigationStateWriter ensures this by running one job at a time.
  return common::replace_file_atomically(path, navigation_state_json(plans, destination), temporary_state_file(path));
}

void RoutePlansPart::store(std::string session_id, SessionRoutePlan plan) {
  // Ids are collected here so that the log lines are written after the mutex is released.
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex);
    // The first plan stored gets 1, above the 0 of plans read from the file. Replacing a plan
    // renews its number, so a session that keeps storing is not the next to go.
    plan.stored_order = ++stores;
    plans.insert_or_assign(std::move(session_id), std::move(plan));
    // A loop, because the loader applies no limit and the map may start out more than one plan
    // over it.
    while (plans.size() > kMaxStoredRoutePlans) {
      // min_element returns the first of equal minimums and the map is walked in id order. With
      // "a" and "b" at 0 and "c" at 7, "a" goes first, then "b", then "c".
      const auto oldest = std::ranges::min_element(
          plans, {}, [](const SessionRoutePlans::value_type& entry) { return entry.second.stored_order; });
      dropped.push_back(oldest->first);
      plans.erase(oldest);
    }
  }
  for (const auto& id : dropped) {
    log.info("Route plan of session {} dropped: {} plans are kept, and it was stored least recently", id,
             kMaxStoredRoutePlans);
  }
}

NavigationStateWriter::NavigationStateWriter(WriteFn write)
    : write_(write ? std::move(write) : WriteFn([](const NavigationState& snapshot) {
        return persist_navigation_state(snapshot.route_plans, snapshot.destination);
      })) {}

void NavigationStateWriter::request(boost::asio::thread_pool& pool, SnapshotFn snapshot) {
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    changed_ = true;
    // The flag is set before this test and under the same lock in which the job decides to stop. A
    // change is therefore either seen by the active job or finds busy_ false and posts a new one.
    // The `snapshot` passed here is dropped when a job is active, so callers of one writer must
    // pass functions that copy the same state.
    if (busy_) return;  // the running job copies the state again before it ends
    busy_ = true;
  }
  // The job captures `this`, so the writer must outlive it; persist_runtime_navigation_async
  // arranges that through the shared pointers held by its snapshot function.
  boost::asio::post(pool, [this, snapshot = std::move(snapshot)] { write_until_idle(snapshot); });
}

// Three requests that arrive during one write set the same flag, so a single further pass covers
// all three.
void NavigationStateWriter::write_until_idle(const SnapshotFn& snapshot) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!changed_) {
        // Cleared in the same locked step that found no change, and announced before unlocking, so
        // a waiter cannot leave wait_idle while the job still uses idle_.
        busy_ = false;
        idle_.notify_all();
        return;
      }
      // Clearing the flag after the copy instead would lose a change made between the two.
      changed_ = false;  // the copy below covers every change requested so far
    }
    common::Result<void> written;
    // An exception leaving the loop would skip the step that clears busy_; later requests would
    // then post no job and wait_idle would not return.
    try {
      written = write_(snapshot());
    } catch (const std::exception& e) {  // out of memory: the next change tries again
      written = common::fail(e.what());
    }
    // The flag is already cleared, so a failed write is not repeated unless another request has
    // come in.
    if (!written) log.warn("Failed to persist navigation state: {}", written.error().message());
  }
}

// Must not be called with a part's mutex held: the job may need that mutex for its copy and would
// never finish.
void NavigationStateWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !busy_; });
}

std::uint64_t NavigationStateWriter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void persist_runtime_navigation_async(boost::asio::thread_pool& pool, const std::shared_ptr<RoutePlansPart>& plans,
                                      const std::shared_ptr<DestinationPart>& destination) {
  // The job holds both parts (and so the writer inside `plans`) while it runs.
  plans->writer.request(pool, [plans, destination] {
    NavigationState snapshot;
    {
      // Each lock covers one copy and is released before the next is taken, so the job cannot
      // deadlock with code that takes them in another order, and nobody waits on the disk for
      // them.
      std::lock_guard lock(plans->mutex);
      snapshot.route_plans = plans->plans;
    }
    {
      std::lock_guard lock(destination->mutex);
      snapshot.destination = destination->value;
    }
    return snapshot;
  });
}

}  // namespace vantrel
