#pragma once
// The shared state of the navigation side: the routing state, the location
// search, the stored route plans, the destination, the request counters and
// the slot of the running planning job's progress hook. Start-up creates it
// once; every navigation service and the orchestrator hold a copy, and all
// copies share the same six parts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "navigation/nav_persistence.hpp"
#include "routing/graph_manager.hpp"
#include "routing/search_runtime.hpp"

namespace vantrel {

// What a route calculation reports to the planning job that runs it. Neither
// operation blocks; the caller does not wait for the effect. The job token
// names the job, so that only a calculation made for that job reports to it.
class NavPlanningHook {
public:
  virtual ~NavPlanningHook() = default;
  virtual std::uint64_t job_token() const = 0;
  virtual void emit_progress(std::uint16_t permille, std::uint32_t phase, std::string text) = 0;
  virtual void emit_diag(std::uint8_t level, std::string text) = 0;
};

struct RuntimeMetrics {
  std::uint64_t search_requests = 0;
  std::uint64_t search_total_ms = 0;
  std::uint64_t route_requests = 0;
  std::uint64_t route_total_ms = 0;
};

// One counted request: the new count and the average over all counted ones.
struct CountedRequest {
  std::uint64_t count = 0;
  double avg_ms = 0.0;
};

// Adds one request of `ms` milliseconds to a counter pair; both wrap around.
// The average is 0 when the count has wrapped to 0.
CountedRequest count_request(std::uint64_t& count, std::uint64_t& total_ms, std::uint64_t ms);

class MetricsPart {
public:
  CountedRequest count_search(std::uint64_t ms);
  CountedRequest count_route(std::uint64_t ms);
  RuntimeMetrics snapshot() const;

private:
  mutable std::mutex mutex_;
  RuntimeMetrics metrics_;
};

// Empty, or the hook of the planning job that is running.
class PlanningHookSlot {
public:
  std::shared_ptr<NavPlanningHook> get() const;
  void set(std::shared_ptr<NavPlanningHook> hook);
  void clear() { set(nullptr); }
  // Puts `hook` in the slot unless it holds the hook of a newer job (a larger
  // token): jobs started one after another may begin running in either order.
  void put_newest(std::shared_ptr<NavPlanningHook> hook);
  // Empties the slot only while it still holds `hook`: a job that ends never
  // removes the hook of a job started after it.
  void clear_if_holds(const NavPlanningHook* hook);

private:
  mutable std::mutex mutex_;
  std::shared_ptr<NavPlanningHook> hook_;
};

struct RuntimeState {
  // Loads the location search (CORE_SEARCH_MANIFEST, else CORE_SEARCH_DIR) and
  // the persisted navigation state. Never fails: a part that cannot be loaded
  // starts empty.
  static RuntimeState create(std::shared_ptr<routing::GraphManager> graph_manager);

  std::shared_ptr<routing::GraphManager> graph_manager;
  // Null when search artifacts are not loaded. Set once here and never
  // replaced, so readers need no lock.
  std::shared_ptr<const routing::CoreSearchRuntime> core_search;
  std::shared_ptr<RoutePlansPart> route_plans;
  std::shared_ptr<DestinationPart> destination;
  std::shared_ptr<MetricsPart> metrics;
  std::shared_ptr<PlanningHookSlot> planning_hook;
};

}  // namespace vantrel
