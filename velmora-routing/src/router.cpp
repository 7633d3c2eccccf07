// Route search: bidirectional A* on plain nodes, and two turn-aware searches
// over sparse state spaces when the graph carries turn restrictions.
//
// Working memory (labels, heaps, state tables) is kept per thread and reused,
// so a search allocates nothing per node once warm and costs O(k log k) for k
// touched entries. "Finite" below means "below the largest finite double": the
// labels start at that value, which is itself finite.

#include "velmora_routing/router.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/search_labels.hpp"

namespace velmora_routing {
namespace {

namespace log = vantrel::common::log;
constexpr log::Logger logger("velmora_routing::router");

constexpr double kUnset = std::numeric_limits<double>::max();
constexpr double kTurnPenalty = 1'000'000.0;
constexpr double kStaleSlack = 1e-9;
constexpr double kImproveSlack = 1e-12;
constexpr std::size_t kPostMeetingCap = 1'200'000;
constexpr std::uint32_t kNoEdge = 0xFFFFFFFFu;  // "-1": no incoming edge

using Found = std::expected<RouteSearchResult, RouteFindError>;

double distance_m(const MappedGraph& g, std::uint32_t a, std::uint32_t b) {
  return vantrel::common::haversine_m(g.node_lat(a), g.node_lon(a), g.node_lat(b), g.node_lon(b));
}

double bearing(const MappedGraph& g, std::uint32_t a, std::uint32_t b) {
  return vantrel::common::bearing_deg(g.node_lat(a), g.node_lon(a), g.node_lat(b), g.node_lon(b));
}

// The source node of edge e: the last node whose first edge index is at most e
// (nodes without out-edges share first-edge indices with the next node).
std::uint32_t tail_of(const MappedGraph& g, std::uint32_t e) {
  std::uint32_t lo = 0;
  std::uint32_t hi = g.node_count();
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (g.out_edge_range(mid).first <= e) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

// The U-turn test at one node entered from `tail`: the parts that do not depend
// on the next node are worked out once.
class UturnTest {
public:
  UturnTest(const MappedGraph& g, std::uint32_t tail, std::uint32_t via)
      : g_(g), via_(via), choice_(g.out_edge_range(via).size() >= 2), heading_in_(choice_ ? bearing(g, tail, via) : 0.0) {}

  double cost(std::uint32_t next) const {
    if (!choice_) return 0.0;
    double turn = std::fmod(std::fabs(heading_in_ - bearing(g_, via_, next)), 360.0);
    if (turn > 180.0) turn = 360.0 - turn;
    return turn > 150.0 ? kTurnPenalty : 0.0;
  }

private:
  const MappedGraph& g_;
  std::uint32_t via_;
  bool choice_;  // at least two ways out
  double heading_in_;
};

bool pair_banned(const MappedGraph& g, std::uint32_t from_edge, std::uint32_t to_edge) {
  const auto pairs = g.restriction_pairs();
  return std::binary_search(pairs.begin(), pairs.end(), RestrictionPair{from_edge, to_edge});
}

bool triple_banned(const MappedGraph& g, std::int64_t before, std::int64_t via, std::int64_t after) {
  const auto triples = g.restriction_triples();
  return std::binary_search(triples.begin(), triples.end(), RestrictionTriple{before, via, after});
}

// ---------------------------------------------------------------------------
// Sparse state labels of the turn-aware searches: an open-addressing table from
// state key to a record (key, best cost, parent record). Reused across searches;
// slots carry the generation that filled them.

struct StateKey {
  std::int64_t a;   // turn-state search: node; triple search: previous OSM id
  std::uint32_t b;  // turn-state search: incoming edge; triple search: node
  bool operator==(const StateKey&) const = default;
};

struct StateRecord {
  StateKey key;
  double g;
  std::uint32_t parent;  // record index, kNoIndex for the start state
};

class StateTable {
public:
  void reset() {
    records_.clear();
    if (++generation_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }

  std::uint32_t find(const StateKey& key) const {
    if (slots_.empty()) return kNoIndex;
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.generation != generation_) return kNoIndex;
      if (s.key == key) return s.record;
    }
  }

  // Adds a state that find() does not know.
  std::uint32_t insert(const StateKey& key, double g, std::uint32_t parent) {
    if ((records_.size() + 1) * 2 > slots_.size()) grow();
    const auto index = static_cast<std::uint32_t>(records_.size());
    records_.push_back({key, g, parent});
    place(key, index);
    return index;
  }

  StateRecord& operator[](std::uint32_t i) { return records_[i]; }
  std::size_t size() const { return records_.size(); }

private:
  struct Slot {
    StateKey key{0, 0};  // kept here too, so probing does not touch the records
    std::uint32_t generation = 0;
    std::uint32_t record = 0;
  };

  static std::size_t hash(const StateKey& key) {
    std::uint64_t x = static_cast<std::uint64_t>(key.a) * 0x9E3779B97F4A7C15ull ^ key.b;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }

  void place(const StateKey& key, std::uint32_t index) {
    std::size_t i = hash(key) & mask_;
    while (slots_[i].generation == generation_) i = (i + 1) & mask_;
    slots_[i] = {key, generation_, index};
  }

  void grow() {
    const std::size_t capacity = std::max<std::size_t>(1024, slots_.size() * 2);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (std::uint32_t i = 0; i < records_.size(); ++i) place(records_[i].key, i);
  }

  std::vector<Slot> slots_;
  std::vector<StateRecord> records_;
  std::size_t mask_ = 0;
  std::uint32_t generation_ = 1;
};

// State heap entries carry the cost they were pushed with and the state record.
// Turn states: smallest f first, no further key.
struct TurnEntry {
  double f;
  double g;
  std::uint32_t state;
};
using TurnHeap = BinaryHeap<TurnEntry, NodeEntryAfter>;

// Triple states: smallest f first; on equal f the larger node, then the larger
// previous OSM id.
struct TripleEntry {
  double f;
  double g;
  std::int64_t previous;
  std::uint32_t node;
  std::uint32_t state;
};
using TripleHeap = BinaryHeap<TripleEntry, PreviousNodeEntryAfter>;

struct Workspace {
  SearchState forward;
  SearchState backward;
  NodeHeap forward_heap;
  NodeHeap backward_heap;
  StateTable states;
  TurnHeap turn_heap;
  TripleHeap triple_heap;
};

Workspace& thread_workspace() {
  thread_local Workspace workspace;
  return workspace;
}

// What every mode needs: the graph, the priced profile and the end points.
struct Search {
  const MappedGraph& graph;
  EdgeCoster coster;
  std::uint32_t start;
  std::uint32_t end;
  std::size_t max_steps;

  double h(std::uint32_t v, std::uint32_t target) const { return coster.estimate(distance_m(graph, v, target)); }

  // Calls visit(x, target, cost) for each out-edge x of `node` whose target lies
  // in the graph and whose cost is below the impassable marker.
  template <class Visit>
  void for_each_out_edge(std::uint32_t node, Visit visit) const {
    const EdgeRange range = graph.out_edge_range(node);
    for (std::uint32_t x = range.first; x < range.end; ++x) {
      const GraphEdge edge = graph.edge(x);
      if (edge.target >= graph.node_count()) continue;  // damaged file
      const float c = coster.cost(edge);
      if (c >= kImpassableCost) continue;
      visit(x, edge.target, c);
    }
  }
};

// ---------------------------------------------------------------------------
// Bidirectional A* on plain nodes.

Found bidirectional(const Search& search, Workspace& w) {
  const MappedGraph& g = search.graph;
  const std::uint32_t n = g.node_count();
  SearchState& fwd = w.forward;
  SearchState& bwd = w.backward;
  fwd.reset(n);
  bwd.reset(n);
  auto& fheap = w.forward_heap;
  auto& bheap = w.backward_heap;
  fheap.clear();
  bheap.clear();

  fwd.set(search.start, 0.0, SearchState::kNoParent);
  fheap.push({search.h(search.start, search.end), search.start});
  bwd.set(search.end, 0.0, SearchState::kNoParent);
  bheap.push({search.h(search.end, search.start), search.end});

  double best = kUnset;
  std::uint32_t meeting = kNoIndex;
  bool met = false;
  std::size_t pops = 0;
  std::size_t pops_at_first_meeting = 0;
  bool step_limit = false;

  while (true) {
    if (fheap.empty() && bheap.empty()) break;
    if (pops >= search.max_steps) {
      logger.info("Route search hit step limit ({} steps)", search.max_steps);
      step_limit = true;
      break;
    }
    const double top_f = fheap.empty() ? kUnset : fheap.top().f;
    const double top_b = bheap.empty() ? kUnset : bheap.top().f;
    if (best < kUnset && best <= top_f && best <= top_b) break;
    if (met && pops - pops_at_first_meeting > kPostMeetingCap) {
      logger.info("Bidirectional A*: stopping after {} post-meeting expansions (best cost {})", kPostMeetingCap,
                  log::plain(best));
      break;
    }
    // An f of exactly the largest double on a non-empty heap must not send the
    // search to an empty one.
    const bool forward = !fheap.empty() && (bheap.empty() || top_f <= top_b);
    auto& heap = forward ? fheap : bheap;
    SearchState& self = forward ? fwd : bwd;
    const SearchState& other = forward ? bwd : fwd;

    const std::uint32_t u = heap.pop().node;
    ++pops;
    if (self.closed(u)) continue;
    self.close(u);

    const double du = self.dist(u);
    const double other_du = other.dist(u);
    if (other_du < kUnset) {
      const double sum = du + other_du;
      if (sum < best) {
        if (!met) {  // best just became finite
          met = true;
          pops_at_first_meeting = pops;
        }
        best = sum;
        meeting = u;
      }
    }

    if (forward) {
      search.for_each_out_edge(u, [&](std::uint32_t, std::uint32_t v, float c) {
        const double nd = du + static_cast<double>(c);
        if (nd < fwd.dist(v)) {
          fwd.set(v, nd, u);
          fheap.push({nd + search.h(v, search.end), v});
        }
      });
    } else {
      for (const InEdge in : g.in_edges(u)) {
        const float c = search.coster.cost(g.edge(in.edge));
        if (c >= kImpassableCost) continue;
        const std::uint32_t v = in.source;
        const double nd = du + static_cast<double>(c);
        if (nd < bwd.dist(v)) {
          bwd.set(v, nd, u);
          bheap.push({nd + search.h(v, search.start), v});
        }
      }
    }
  }

  if (meeting != kNoIndex && best < kUnset) {
    RouteSearchResult result;
    if (!append_parent_chain(fwd, meeting, result.path)) return std::unexpected(RouteFindError::unreachable());
    std::reverse(result.path.begin(), result.path.end());
    std::vector<std::uint32_t> tail;
    if (!append_parent_chain(bwd, meeting, tail)) return std::unexpected(RouteFindError::unreachable());
    result.path.insert(result.path.end(), tail.begin() + 1, tail.end());
    if (result.path.front() != search.start || result.path.back() != search.end) {
      return std::unexpected(RouteFindError::unreachable());
    }
    result.cost = best;
    result.pops = pops;
    return result;
  }
  const double to_end = fwd.dist(search.end);
  if (to_end < kUnset) {
    logger.info("Forward search DID reach end node with cost={}, using forward-only path", log::plain(to_end));
    RouteSearchResult result;
    if (!append_parent_chain(fwd, search.end, result.path)) return std::unexpected(RouteFindError::unreachable());
    std::reverse(result.path.begin(), result.path.end());
    if (result.path.front() != search.start) return std::unexpected(RouteFindError::unreachable());
    result.cost = to_end;
    result.pops = pops;
    return result;
  }
  if (step_limit) return std::unexpected(RouteFindError::steps_exhausted(search.max_steps));
  return std::unexpected(RouteFindError::unreachable());
}

// ---------------------------------------------------------------------------
// Turn-aware searches over sparse states.

// The node path from the start state (the one without parent) to `last`.
// Bounded by the number of states, so damaged data cannot loop.
std::optional<std::vector<std::uint32_t>> rebuild(StateTable& states, std::uint32_t last, bool node_in_b) {
  std::vector<std::uint32_t> path;
  std::uint32_t s = last;
  for (std::size_t steps = 0; steps <= states.size(); ++steps) {
    const StateRecord& r = states[s];
    path.push_back(node_in_b ? r.key.b : static_cast<std::uint32_t>(r.key.a));
    if (r.parent == kNoIndex) {
      std::reverse(path.begin(), path.end());
      return path;
    }
    s = r.parent;
  }
  return std::nullopt;
}

// Records a cheaper way into a state; true when the state improved.
bool relax(StateTable& states, const StateKey& key, double g, std::uint32_t parent, std::uint32_t& index) {
  index = states.find(key);
  const double recorded = index == kNoIndex ? kUnset : states[index].g;
  if (!(g < recorded - kImproveSlack)) return false;
  if (index == kNoIndex) {
    index = states.insert(key, g, parent);
  } else {
    states[index].g = g;
    states[index].parent = parent;
  }
  return true;
}

// Near-U-turn: leaving towards t comes back within 60 m of a node the vehicle
// left at most four edges and 350 m ago.
double near_uturn_penalty(const MappedGraph& g, StateTable& states, std::uint32_t state, std::uint32_t t) {
  double walked = 0.0;
  auto w = static_cast<std::uint32_t>(states[state].key.a);
  std::uint32_t s = state;
  for (int k = 1; k <= 4; ++k) {
    s = states[s].parent;
    if (s == kNoIndex) return 0.0;  // walked back past the start state
    const StateRecord& r = states[s];
    if (r.key.b == kNoEdge) return 0.0;
    const std::uint32_t m = tail_of(g, r.key.b);
    if (m == t) return 0.0;
    walked += distance_m(g, w, m);
    if (walked > 350.0) return 0.0;
    if (distance_m(g, t, m) < 60.0) return kTurnPenalty;
    w = static_cast<std::uint32_t>(r.key.a);
  }
  return 0.0;
}

// The loop both turn-aware searches share: pop the cheapest state, skip stale
// ones, stop at the end node; `expand(top)` relaxes the state's out-edges.
template <class Heap, class Expand>
Found run_state_search(const Search& search, StateTable& states, Heap& heap, bool node_in_b, Expand expand) {
  std::size_t pops = 0;
  while (true) {
    if (heap.empty()) return std::unexpected(RouteFindError::unreachable());
    if (pops == search.max_steps) return std::unexpected(RouteFindError::steps_exhausted(search.max_steps));
    const auto top = heap.pop();
    ++pops;
    const StateRecord& current = states[top.state];
    if (top.g > current.g + kStaleSlack) continue;
    const auto node = node_in_b ? current.key.b : static_cast<std::uint32_t>(current.key.a);
    if (node == search.end) {
      auto path = rebuild(states, top.state, node_in_b);
      if (!path) return std::unexpected(RouteFindError::unreachable());
      return RouteSearchResult{std::move(*path), top.g, pops};
    }
    expand(top);
  }
}

// States (node, incoming edge): edge pairs, OSM triples, U-turns and near-U-turns.
Found find_route_turn_states(const Search& search, std::optional<std::int64_t> approach, Workspace& w) {
  const MappedGraph& g = search.graph;
  const bool has_triples = !g.restriction_triples().empty();
  StateTable& states = w.states;
  auto& heap = w.turn_heap;
  states.reset();
  heap.clear();

  std::uint32_t e0 = kNoEdge;
  if (approach) e0 = g.incoming_edge_idx_from_source_osm(search.start, *approach).value_or(kNoEdge);
  const std::uint32_t first = states.insert({search.start, e0}, 0.0, kNoIndex);
  heap.push({search.h(search.start, search.end), 0.0, first});

  return run_state_search(search, states, heap, false, [&](const TurnEntry& top) {
    const StateKey key = states[top.state].key;
    const auto node = static_cast<std::uint32_t>(key.a);
    const std::uint32_t in = key.b;
    const std::int64_t node_osm = g.node_osm_id(node);
    const std::uint32_t p = in == kNoEdge ? kNoIndex : tail_of(g, in);
    const std::int64_t p_osm = p == kNoIndex ? 0 : g.node_osm_id(p);
    std::optional<UturnTest> uturn;
    if (p != kNoIndex) uturn.emplace(g, p, node);
    search.for_each_out_edge(node, [&](std::uint32_t x, std::uint32_t t, float c) {
      double penalty = 0.0;
      if (in == kNoEdge) {
        // Only the start state lacks an incoming edge; the approach still bans triples.
        if (approach && node == search.start && has_triples &&
            triple_banned(g, *approach, node_osm, g.node_osm_id(t))) {
          return;
        }
      } else {
        if (pair_banned(g, in, x)) return;
        if (has_triples && triple_banned(g, p_osm, node_osm, g.node_osm_id(t))) return;
        penalty = uturn->cost(t);
        if (penalty == 0.0) penalty = near_uturn_penalty(g, states, top.state, t);
      }
      const double ng = (top.g + static_cast<double>(c)) + penalty;
      std::uint32_t index = kNoIndex;
      if (relax(states, {t, x}, ng, top.state, index)) {
        heap.push({ng + search.h(t, search.end), ng, index});
      }
    });
  });
}

// States (previous OSM id, node): OSM triples and U-turns.
Found find_route_osm_triples(const Search& search, std::optional<std::int64_t> approach, Workspace& w) {
  const MappedGraph& g = search.graph;
  StateTable& states = w.states;
  auto& heap = w.triple_heap;
  states.reset();
  heap.clear();

  const std::int64_t first_previous = approach.value_or(kNoPreviousOsm);
  const std::uint32_t first = states.insert({first_previous, search.start}, 0.0, kNoIndex);
  heap.push({search.h(search.start, search.end), 0.0, first_previous, search.start, first});

  return run_state_search(search, states, heap, true, [&](const TripleEntry& top) {
    const std::uint32_t node = top.node;
    const bool has_previous = top.previous != kNoPreviousOsm;
    const std::int64_t node_osm = g.node_osm_id(node);
    // The edge the vehicle arrived by, for the U-turn test; the same for every out-edge.
    std::optional<UturnTest> uturn;
    if (has_previous) {
      if (auto arrival = g.incoming_edge_idx_from_source_osm(node, top.previous)) {
        uturn.emplace(g, tail_of(g, *arrival), node);
      }
    }
    search.for_each_out_edge(node, [&](std::uint32_t, std::uint32_t t, float c) {
      if (has_previous && triple_banned(g, top.previous, node_osm, g.node_osm_id(t))) return;
      const double penalty = uturn ? uturn->cost(t) : 0.0;
      const double ng = (top.g + static_cast<double>(c)) + penalty;
      std::uint32_t index = kNoIndex;
      if (relax(states, {node_osm, t}, ng, top.state, index)) {
        heap.push({ng + search.h(t, search.end), ng, node_osm, t, index});
      }
    });
  });
}

}  // namespace

std::string RouteFindError::message() const {
  switch (kind_) {
    case Kind::Unreachable:
      return "No drivable route found between these points on the loaded map (disconnected network or impassable "
             "roads).";
    case Kind::StepsExhausted:
      return fmt::format(
          "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing "
          "MaxSteps or splitting into shorter legs.",
          max_steps_);
    case Kind::NodeOutOfRange:
      return fmt::format("Route search node {} is outside the graph ({} nodes)", node_, node_count_);
  }
  return {};
}

void SearchState::reset(std::uint32_t node_count) {
  if (node_count > capacity_) {
    // calloc: zeroed pages are committed only when a search touches them.
    slots_.reset(static_cast<Slot*>(std::calloc(node_count, sizeof(Slot))));
    if (!slots_) throw std::bad_alloc();
    capacity_ = node_count;
    generation_ = 0;
  }
  node_count_ = node_count;
  if (++generation_ >= (1u << 31)) {
    std::memset(static_cast<void*>(slots_.get()), 0, sizeof(Slot) * capacity_);
    generation_ = 1;
  }
}

double uturn_cost(const MappedGraph& graph, std::uint32_t incoming_edge, std::uint32_t via, std::uint32_t next) {
  const std::uint32_t n = graph.node_count();
  if (via >= n || next >= n) return 0.0;
  return UturnTest(graph, tail_of(graph, incoming_edge), via).cost(next);
}

namespace {

std::optional<RouteFindError> check_ends(const MappedGraph& graph, std::uint32_t start, std::uint32_t end) {
  const std::uint32_t n = graph.node_count();
  if (start >= n) return RouteFindError::node_out_of_range(start, n);
  if (end >= n) return RouteFindError::node_out_of_range(end, n);
  return std::nullopt;
}

}  // namespace

std::expected<RouteSearchResult, RouteFindError> find_route_with_approach(const MappedGraph& graph,
                                                                          std::uint32_t start, std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps,
                                                                          std::optional<std::int64_t> approach) {
  if (auto bad = check_ends(graph, start, end)) return std::unexpected(*bad);
  const Search search{graph, EdgeCoster(profile), start, end, max_steps};
  Workspace& w = thread_workspace();
  if (!graph.restriction_pairs().empty()) return find_route_turn_states(search, approach, w);
  if (!graph.restriction_triples().empty()) return find_route_osm_triples(search, approach, w);
  return bidirectional(search, w);
}

std::expected<RouteSearchResult, RouteFindError> find_route_bidirectional(const MappedGraph& graph, std::uint32_t start,
                                                                          std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps) {
  if (auto bad = check_ends(graph, start, end)) return std::unexpected(*bad);
  return bidirectional(Search{graph, EdgeCoster(profile), start, end, max_steps}, thread_workspace());
}

}  // namespace velmora_routing
