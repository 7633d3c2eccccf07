#pragma once
// routing.SearchService: places by name from the offline location index that
// start-up loaded into RuntimeState, with the search counters and one telemetry
// line per answered search. The search runs on the runtime's compute pool, off
// the worker threads that answer the other calls.

#include <chrono>
#include <functional>

#include "navigation/runtime_state.hpp"
#include "runtime/compute_pool.hpp"
#include "services/search_service.hpp"

namespace vantrel::services {

// Hits per search when the request asks for more.
inline constexpr std::int32_t kMaxSearchLimit = 100;

class SearchServiceImpl final : public SearchService {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` times the requests for the counters (tests give their own).
  SearchServiceImpl(RuntimeState state, runtime::ComputePool& compute,
                    Clock clock = [] { return std::chrono::steady_clock::now(); });

  rpc::Unary<::routing::SearchLocationsResponse> search_locations(::routing::SearchLocationsRequest request,
                                                                  rpc::Metadata metadata) override;

private:
  RuntimeState state_;
  runtime::ComputePool& compute_;
  Clock clock_;
};

}  // namespace vantrel::services
