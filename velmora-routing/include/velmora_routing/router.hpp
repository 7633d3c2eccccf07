#pragma once
// The route search of the mapped graph: the cheapest node path between two
// nodes under a routing profile, within a budget of heap pops, optionally
// knowing the node the vehicle arrives from.
//
// The graph's turn restrictions pick the search:
//   - edge-pair restrictions: a search over (node, incoming edge) states that
//     honours edge pairs, OSM triples, U-turns and near-U-turns;
//   - only OSM triples: a search over (previous OSM id, node) states that
//     honours triples and U-turns;
//   - none: a bidirectional A* over plain nodes (approach ignored, no turn costs).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/common/cancellation.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace velmora_routing {

class MappedGraph;
class RoutingProfile;

// Why a route search found no path.
class RouteFindError {
public:
  enum class Kind : std::uint8_t {
    Unreachable,
    StepsExhausted,
    // A start or end index outside the graph: a caller error, rejected before
    // any node data is read.
    NodeOutOfRange,
    // The caller's cancellation token was raised; the search stopped early.
    Cancelled,
  };

  static RouteFindError unreachable() { return RouteFindError(Kind::Unreachable, 0); }
  static RouteFindError steps_exhausted(std::size_t max_steps) { return RouteFindError(Kind::StepsExhausted, max_steps); }
  static RouteFindError cancelled() { return RouteFindError(Kind::Cancelled, 0); }
  static RouteFindError node_out_of_range(std::uint64_t node, std::uint32_t node_count) {
    RouteFindError e(Kind::NodeOutOfRange, 0);
    e.node_ = node;
    e.node_count_ = node_count;
    return e;
  }

  Kind kind() const { return kind_; }
  // The budget passed to the search (StepsExhausted only).
  std::size_t max_steps() const { return max_steps_; }
  // The text shown to users.
  std::string message() const;
  // A cancelled search gives an error that is_cancelled_error() recognises.
  vantrel::common::Error to_error() const;
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }

  bool operator==(const RouteFindError&) const = default;

private:
  RouteFindError(Kind kind, std::size_t max_steps) : kind_(kind), max_steps_(max_steps) {}
  Kind kind_;
  std::size_t max_steps_;
  std::uint64_t node_ = 0;
  std::uint32_t node_count_ = 0;
};

// A path found: the nodes from start to end (both included), its cost (the sum
// of edge costs and turn penalties) and the number of heap entries popped,
// stale and already-closed ones included.
struct RouteSearchResult {
  std::vector<std::uint32_t> path;
  double cost = 0.0;
  std::size_t pops = 0;
};

// Every search takes the caller's workspace (one per thread that routes) and
// polls the cancellation token every few thousand pops. The overloads without
// a workspace use a fresh one: correct, but they pay for its first use.
std::expected<RouteSearchResult, RouteFindError> find_route_with_approach(
    const MappedGraph& graph, std::uint32_t start, std::uint32_t end, const RoutingProfile& profile,
    std::size_t max_steps, std::optional<std::int64_t> approach, SearchWorkspace& workspace,
    const vantrel::common::CancellationToken& cancel = {});
std::expected<RouteSearchResult, RouteFindError> find_route_with_approach(const MappedGraph& graph,
                                                                          std::uint32_t start, std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps,
                                                                          std::optional<std::int64_t> approach);

// The bidirectional A* on plain nodes, whatever restrictions the graph carries:
// no turn rules, no approach. find_route_with_approach uses it for graphs without
// restrictions.
std::expected<RouteSearchResult, RouteFindError> find_route_bidirectional(
    const MappedGraph& graph, std::uint32_t start, std::uint32_t end, const RoutingProfile& profile,
    std::size_t max_steps, SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel = {});
std::expected<RouteSearchResult, RouteFindError> find_route_bidirectional(const MappedGraph& graph, std::uint32_t start,
                                                                          std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps);

// 1,000,000 when leaving `via` towards `next` turns back by more than 150° from
// the direction of `incoming_edge`, and `via` has at least two out-edges; else 0.
double uturn_cost(const MappedGraph& graph, std::uint32_t incoming_edge, std::uint32_t via, std::uint32_t next);

}  // namespace velmora_routing
