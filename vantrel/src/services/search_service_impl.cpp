/*
 * Answers a location search by checking the request, running the lookup on the compute pool and
 * copying the hits into the response. Refused and failed searches return early, so the counters
 * and the telemetry line cover answered searches only.
 */
#include "services/search_service_impl.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::services {
namespace {

constexpr common::log::Logger log("vantrel");

}  // namespace

SearchServiceImpl::SearchServiceImpl(RuntimeState state, runtime::ComputePool& compute, Clock clock)
    : state_(std::move(state)), compute_(compute), clock_(std::move(clock)) {}

rpc::Unary<::routing::SearchLocationsResponse> SearchServiceImpl::search_locations(
    ::routing::SearchLocationsRequest request, rpc::Metadata) {
  const auto start = clock_();
  // Bytes, not characters: one two-byte letter passes.
  if (common::trim_unicode(request.query()).size() < 2) {
    co_return rpc::fail(rpc::Status::invalid_argument("query must be at least 2 chars"));
  }
  // Values below 2, negatives included, become 1 before the cast to an unsigned type; 30 stays 30
  // and 250 becomes 100.
  const std::size_t limit =
      request.limit() < 2 ? 1 : static_cast<std::size_t>(std::min(request.limit(), kMaxSearchLimit));
  std::optional<routing::NearBias> near;
  // NaN is not above 0: no bias.
  if (request.near_radius_m() > 0) {
    near = routing::NearBias{request.near_latitude(), request.near_longitude(), request.near_radius_m()};
  }
  // Checked after the query, so a query that is too short is reported as such even without an
  // index.
  if (!state_.core_search) {
    co_return rpc::fail(rpc::Status::failed_precondition("Core search artifacts are not loaded"));
  }

  // The query goes to the search untrimmed.
  auto hits = co_await compute_.run(
      [&search = *state_.core_search, &request, limit, &near] { return search.search(request.query(), limit, near); });
  if (!hits) co_return rpc::fail(rpc::Status::internal(fmt::format("Search failed: {}", hits.error().message())));

  ::routing::SearchLocationsResponse response;
  response.mutable_hits()->Reserve(static_cast<int>(hits->size()));
  for (routing::SearchDocHit& hit : *hits) {
    ::routing::SearchHit& message = *response.add_hits();
    message.set_id(hit.id);
    message.set_kind_code(hit.kind_code);
    message.set_subkind_code(hit.subkind_code);
    // 0xFFFF marks a hit without an extra code and is sent as -1; other values keep their number.
    message.set_extra_code(hit.extra_code == 0xFFFF ? -1 : static_cast<std::int32_t>(hit.extra_code));
    message.set_latitude(static_cast<double>(hit.latitude));
    message.set_longitude(static_cast<double>(hit.longitude));
    message.set_text(std::move(hit.text));
    message.set_score(hit.score);
  }

  // The clock can be supplied from outside and might step back. Without the floor of 0, -1 ms
  // would turn into an enormous unsigned number in the counters.
  const auto ms = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start).count(), 0);
  const CountedRequest counted = state_.metrics->count_search(static_cast<std::uint64_t>(ms));
  log.info("Search telemetry: request_ms={}, total_requests={}, avg_ms={:.1f}", ms, counted.count, counted.avg_ms);
  co_return response;
}

}  // namespace vantrel::services
