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
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/common/error.hpp"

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
  };

  static RouteFindError unreachable() { return RouteFindError(Kind::Unreachable, 0); }
  static RouteFindError steps_exhausted(std::size_t max_steps) { return RouteFindError(Kind::StepsExhausted, max_steps); }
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
  vantrel::common::Error to_error() const { return vantrel::common::Error(message()); }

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

std::expected<RouteSearchResult, RouteFindError> find_route_with_approach(const MappedGraph& graph,
                                                                          std::uint32_t start, std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps,
                                                                          std::optional<std::int64_t> approach);

// The bidirectional A* on plain nodes, whatever restrictions the graph carries:
// no turn rules, no approach. find_route_with_approach uses it for graphs without
// restrictions.
std::expected<RouteSearchResult, RouteFindError> find_route_bidirectional(const MappedGraph& graph, std::uint32_t start,
                                                                          std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps);

// 1,000,000 when leaving `via` towards `next` turns back by more than 150° from
// the direction of `incoming_edge`, and `via` has at least two out-edges; else 0.
double uturn_cost(const MappedGraph& graph, std::uint32_t incoming_edge, std::uint32_t via, std::uint32_t next);

// Per-node labels of one direction of the bidirectional search. reset() makes
// every distance the largest finite double, every parent none and no node
// closed, in constant time: entries carry the generation that wrote them, so
// one state serves many searches and a search touching k nodes costs O(k), not
// O(graph size). The zeroed storage is committed by the system page by page as
// it is touched.
class SearchState {
public:
  static constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;

  explicit SearchState(std::uint32_t node_count = 0) { reset(node_count); }

  void reset(std::uint32_t node_count);
  std::uint32_t node_count() const { return node_count_; }

  double dist(std::uint32_t v) const { return current(v) ? slots_[v].dist : kUnset; }
  std::uint32_t parent(std::uint32_t v) const { return current(v) ? slots_[v].parent : kNoParent; }
  bool closed(std::uint32_t v) const { return slots_[v].tag == ((generation_ << 1) | 1u); }

  void set(std::uint32_t v, double dist, std::uint32_t parent) {
    Slot& s = slots_[v];
    if (!current(v)) s.tag = generation_ << 1;
    s.dist = dist;
    s.parent = parent;
  }
  void close(std::uint32_t v) {
    Slot& s = slots_[v];
    if (!current(v)) {
      s.dist = kUnset;
      s.parent = kNoParent;
    }
    s.tag = (generation_ << 1) | 1u;
  }

private:
  static constexpr double kUnset = 1.7976931348623157e308;
  struct Slot {
    double dist;
    std::uint32_t parent;
    std::uint32_t tag;  // generation << 1 | closed
  };
  struct FreeSlots {
    void operator()(Slot* p) const { std::free(p); }
  };

  bool current(std::uint32_t v) const { return (slots_[v].tag >> 1) == generation_; }

  std::unique_ptr<Slot[], FreeSlots> slots_;
  std::uint32_t capacity_ = 0;
  std::uint32_t node_count_ = 0;
  std::uint32_t generation_ = 0;
};

}  // namespace velmora_routing
