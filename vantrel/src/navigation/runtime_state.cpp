/*
 * Builds the parts of the navigation state and guards the counters and the hook slot with a mutex
 * each. Counting and snapshot take the same lock, so a count and its total are read together. The
 * slot hands out shared pointers, so a hook obtained with get stays alive after it has been
 * replaced. Hooks are swapped under the lock but released after it, so a hook's destructor does
 * not run with the mutex held.
 */
#include "navigation/runtime_state.hpp"

#include <utility>

namespace vantrel {

CountedRequest count_request(std::uint64_t& count, std::uint64_t& total_ms, std::uint64_t ms) {
  count += 1;  // unsigned: wraps
  total_ms += ms;
  // The cast comes before the division, so the fraction survives: 30 ms over 4 requests give 7.5.
  const double avg = count == 0 ? 0.0 : static_cast<double>(total_ms) / static_cast<double>(count);
  return {count, avg};
}

CountedRequest MetricsPart::count_search(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  return count_request(metrics_.search_requests, metrics_.search_total_ms, ms);
}

CountedRequest MetricsPart::count_route(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  return count_request(metrics_.route_requests, metrics_.route_total_ms, ms);
}

RuntimeMetrics MetricsPart::snapshot() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}

std::shared_ptr<NavPlanningHook> PlanningHookSlot::get() const {
  std::lock_guard lock(mutex_);
  return hook_;
}

void PlanningHookSlot::set(std::shared_ptr<NavPlanningHook> hook) {
  {
    std::lock_guard lock(mutex_);
    std::swap(hook_, hook);
  }
  // The replaced hook is released here, outside the lock.
}

void PlanningHookSlot::put_newest(std::shared_ptr<NavPlanningHook> hook) {
  {
    std::lock_guard lock(mutex_);
    // With token 7 in the slot, a hook with token 5 is left out and another with token 7 goes in;
    // a null hook empties the slot.
    if (!hook_ || !hook || hook_->job_token() <= hook->job_token()) std::swap(hook_, hook);
  }
  // Whichever hook is left over is released here, outside the lock.
}

void PlanningHookSlot::clear_if_holds(const NavPlanningHook* hook) {
  // Declared outside the lock's scope, so the hook swapped into it is destroyed only after the
  // mutex is free.
  std::shared_ptr<NavPlanningHook> released;
  {
    std::lock_guard lock(mutex_);
    if (hook_.get() == hook) std::swap(hook_, released);
  }
}

RuntimeState RuntimeState::create(std::shared_ptr<routing::GraphManager> graph_manager) {
  RuntimeState state;
  state.graph_manager = std::move(graph_manager);
  // A failed load leaves search unavailable; the search call says so.
  if (const auto manifest = routing::core_search_manifest_path_from_env()) {
    if (auto runtime = routing::CoreSearchRuntime::load_from_manifest(*manifest)) {
      state.core_search = std::make_shared<const routing::CoreSearchRuntime>(std::move(*runtime));
    }
  }
  NavigationState restored = load_navigation_state();
  state.route_plans = std::make_shared<RoutePlansPart>();
  state.route_plans->plans = std::move(restored.route_plans);
  state.destination = std::make_shared<DestinationPart>();
  state.destination->value = std::move(restored.destination);
  state.metrics = std::make_shared<MetricsPart>();
  state.planning_hook = std::make_shared<PlanningHookSlot>();
  return state;
}

}  // namespace vantrel
