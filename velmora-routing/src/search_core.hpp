#pragma once
// The route searches, written once over any graph view: the bidirectional A*
// on plain nodes, the one-directional node A*, and the search over
// (previous OSM id, node) states. The mapped graph, the corridor graph and the
// merged corridor graph each fix a few rules (budgets, stopping, stale
// entries, meeting test) that their searches have always had; those are the
// template's options, and everything else is shared.
//
// A view offers:
//   node_count(), lat(v), lon(v) (degrees), cos_lat(v, lat(v)), osm_id(v),
//   estimate(distance_m) (the profile's remaining-cost estimate),
//   for_each_out(u, f) calling f(edge index, target, cost, state entry of the
//     edge (StateIndex::entry_of_edge; 0 without a state numbering)) and
//   for_each_in(u, f) calling f(source, cost) for the usable edges only
//     (target inside the graph, cost finite and below the impassable marker),
//   banned(before, via, after) for OSM-triple bans,
//   turn_cost(previous OSM id, node, numbered state) → a callable (edge,
//     next) → penalty (0 when the graph has no turn costs),
//   prefetch_node(v) (a hint that node v's records are read soon),
//   state_index() (the graph's state numbering, or none), in_range(v),
//     in_entry(position) and edge_target(e) for the numbered states.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "search_labels.hpp"
#include "state_index.hpp"
#include "vantrel/common/cancellation.hpp"
#include "vantrel/common/geo.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing::search_detail {

using Found = std::expected<RouteSearchResult, RouteFindError>;

// The cancellation token is polled when the pop counter is a multiple of this.
inline constexpr std::size_t kCancelPollPops = 4096;

inline bool cancel_due(std::size_t pops, const vantrel::common::CancellationToken& cancel) {
  return pops % kCancelPollPops == 0 && cancel.cancelled();
}

// A cost is usable when it is finite and below the impassable marker.
inline bool usable_cost(float c) { return c < kImpassableCost && c >= -kImpassableCost; }

// The estimate from any node to one fixed node.
template <class View>
struct Toward {
  const View& view;
  double lat;
  double lon;
  double cos_lat;

  Toward(const View& v, std::uint32_t target)
      : view(v), lat(v.lat(target)), lon(v.lon(target)), cos_lat(v.cos_lat(target, lat)) {}
  double operator()(std::uint32_t v) const {
    const double node_lat = view.lat(v);
    return view.estimate(
        vantrel::common::haversine_m(node_lat, view.lon(v), view.cos_lat(v, node_lat), lat, lon, cos_lat));
  }
};

// ---------------------------------------------------------------------------
// Bidirectional A* on plain nodes.

// The rules of one bidirectional search.
struct BidirectionalRules {
  // Mapped graph: a node popped in one direction meets the other direction
  // when it is merely reached there; the search stops by the pop budget before
  // a pop, and after 1,200,000 pops past the first meeting.
  // Merged corridor: a meeting needs the node settled in the other direction
  // (tested at pops and at relaxations); the budget is checked after each pop.
  bool meet_when_settled = false;
  std::size_t post_meeting_cap = 0;  // 0: none
};

// What a bidirectional search leaves behind for its caller to assemble.
struct Meeting {
  double best = kUnset;
  std::uint32_t node = kNoIndex;
  std::size_t pops = 0;
  bool step_limit = false;  // stopped by the budget (mapped rules)
  bool cancelled = false;
};

// Runs the search; the labels stay in the workspace for path assembly. `on_stop`
// receives the reasons the mapped rules log: 0 = budget, 1 = post-meeting cap.
template <class View, class OnStop>
Meeting bidirectional_core(const View& view, std::uint32_t start, std::uint32_t end, std::size_t max_steps,
                           const BidirectionalRules& rules, Workspace& w,
                           const vantrel::common::CancellationToken& cancel, OnStop&& on_stop) {
  const std::uint32_t n = view.node_count();
  NodeLabels& fwd = w.forward;
  NodeLabels& bwd = w.backward;
  fwd.reset(n);
  bwd.reset(n);
  NodeHeap& fheap = w.forward_heap;
  NodeHeap& bheap = w.backward_heap;
  fheap.clear();
  bheap.clear();
  const Toward<View> to_end(view, end);
  const Toward<View> to_start(view, start);

  fheap.push({fwd.set(start, 0.0, NodeLabels::kNoParent, to_end), start});
  bheap.push({bwd.set(end, 0.0, NodeLabels::kNoParent, to_start), end});

  Meeting m;
  bool met = false;
  std::size_t pops_at_first_meeting = 0;
  const auto meet = [&](std::uint32_t v, double sum) {
    if (!(sum < m.best)) return;
    if (!met) {
      met = true;
      pops_at_first_meeting = m.pops;
    }
    m.best = sum;
    m.node = v;
  };

  while (!(fheap.empty() && bheap.empty())) {
    if (!rules.meet_when_settled && m.pops >= max_steps) {
      on_stop(0, m.best);
      m.step_limit = true;
      break;
    }
    if (cancel_due(m.pops, cancel)) {
      m.cancelled = true;
      break;
    }
    const double top_f = fheap.empty() ? kUnset : fheap.top().f;
    const double top_b = bheap.empty() ? kUnset : bheap.top().f;
    if (rules.meet_when_settled) {
      if (m.best <= top_f && m.best <= top_b) break;
    } else if (m.best < kUnset && m.best <= top_f && m.best <= top_b) {
      break;
    }
    if (rules.post_meeting_cap != 0 && met && m.pops - pops_at_first_meeting > rules.post_meeting_cap) {
      on_stop(1, m.best);
      break;
    }
    // An f of exactly the largest double on a non-empty heap must not send the
    // search to an empty one.
    const bool forward = !fheap.empty() && (bheap.empty() || top_f <= top_b);
    NodeHeap& heap = forward ? fheap : bheap;
    NodeLabels& self = forward ? fwd : bwd;
    const NodeLabels& other = forward ? bwd : fwd;
    const Toward<View>& goal = forward ? to_end : to_start;

    const std::uint32_t u = heap.pop().node;
    ++m.pops;
    if (!self.closed(u)) {
      self.close(u);
      const double du = self.g(u);
      if (rules.meet_when_settled) {
        if (other.closed(u)) meet(u, du + other.g(u));
      } else if (const double o = other.g(u); o < kUnset) {
        meet(u, du + o);
      }
      const auto relax = [&](std::uint32_t v, float c) {
        const double nd = du + static_cast<double>(c);
        if (!(nd < self.g(v))) return;
        heap.push({self.set(v, nd, u, goal), v});
        if (rules.meet_when_settled && other.closed(v)) meet(v, nd + other.g(v));
      };
      if (forward) {
        view.for_each_out(u, [&](std::uint32_t, std::uint32_t v, float c, std::uint32_t) { relax(v, c); });
      } else {
        view.for_each_in(u, relax);
      }
    } else if (!rules.meet_when_settled) {
      continue;
    }
    if (rules.meet_when_settled && m.pops >= max_steps) break;
  }
  return m;
}

// ---------------------------------------------------------------------------
// One-directional A* on plain nodes (the corridor graph's search without turn
// bans). The budget is checked after each pop, before it is counted.
template <class View>
Found node_search(const View& view, std::uint32_t start, std::uint32_t end, std::size_t budget, Workspace& w,
                  const vantrel::common::CancellationToken& cancel) {
  NodeLabels& s = w.forward;
  NodeHeap& heap = w.forward_heap;
  s.reset(view.node_count());
  heap.clear();
  const Toward<View> to_end(view, end);
  heap.push({s.set(start, 0.0, NodeLabels::kNoParent, to_end), start});
  std::size_t pops = 0;
  while (true) {
    const std::uint32_t u = heap.pop().node;
    if (pops == budget) return std::unexpected(RouteFindError::steps_exhausted(budget));
    if (cancel_due(pops, cancel)) return std::unexpected(RouteFindError::cancelled());
    ++pops;
    if (!s.closed(u)) {
      s.close(u);
      if (u == end) {
        RouteSearchResult result;
        if (!s.append_chain(end, result.path) || result.path.back() != start) {
          return std::unexpected(RouteFindError::unreachable());
        }
        std::reverse(result.path.begin(), result.path.end());
        result.cost = s.g(end);
        result.pops = pops;
        return result;
      }
      const double du = s.g(u);
      view.for_each_out(u, [&](std::uint32_t, std::uint32_t v, float c, std::uint32_t) {
        const double nd = du + static_cast<double>(c);
        if (nd < s.g(v)) heap.push({s.set(v, nd, u, to_end), v});
      });
    }
    if (heap.empty()) return std::unexpected(RouteFindError::unreachable());
  }
}

// ---------------------------------------------------------------------------
// Search over (previous OSM id, node) states: OSM-triple bans, and on the
// mapped graph U-turn costs. The graphs differ in how they count the budget
// and recognise stale entries:
enum class TripleRules {
  // Mapped graph: every pop counts and the budget is checked before a pop; an
  // entry is stale when its g exceeds the recorded cost by 1e-9; a relaxation
  // must improve by 1e-12; no closed set; U-turn costs apply.
  Mapped,
  // Corridor graph: expansions count; with the budget used up, one more pop
  // decides between StepsExhausted and Unreachable; an entry is stale when
  // its f is more than 0.001 off the recorded cost + estimate; closed set;
  // the result's pops are the expansions + 1.
  Corridor,
  // Merged corridor: settled states count, the budget is checked after each
  // expansion; stale as for the corridor; closed set.
  Merged,
};

// The states of one search in a hash table keyed by (previous OSM id, node):
// for graphs without a state numbering.
class SparseStates {
public:
  explicit SparseStates(Workspace& w) : table_(w.states) {}

  template <class View, class Estimate>
  std::uint32_t begin(const View&, std::int64_t previous, std::uint32_t start, Estimate& estimate) {
    table_.reset();
    return table_.insert({previous, start}, 0.0, estimate(start), kNoIndex);
  }
  // The state edge node → t leads into, kNoIndex when not reached yet.
  std::uint32_t find(std::uint32_t, std::int64_t node_osm, std::uint32_t t) const { return table_.find({node_osm, t}); }
  template <class Estimate>
  std::uint32_t add(std::uint32_t, std::int64_t node_osm, std::uint32_t t, double g, std::uint32_t parent,
                    Estimate& estimate) {
    return table_.insert({node_osm, t}, g, estimate(t), parent);
  }
  void update(std::uint32_t s, double g, std::uint32_t parent) {
    table_[s].g = g;
    table_[s].parent = parent;
  }
  double g(std::uint32_t s) const { return table_[s].g; }
  template <class Estimate>
  double h(std::uint32_t s, std::uint32_t, Estimate&) const {
    return table_[s].h;
  }
  bool closed(std::uint32_t s) const { return table_[s].closed; }
  void close(std::uint32_t s) { table_[s].closed = true; }
  // Whether a ban can stop edge x at all.
  bool may_ban(std::uint32_t) const { return true; }
  void prefetch(std::uint32_t) const {}
  void prefetch_entry(std::uint32_t, std::uint32_t) const {}
  // The state's number in the graph's numbering; none here.
  std::optional<std::uint32_t> numbered(std::uint32_t) const { return std::nullopt; }
  template <class View>
  bool path_to(const View&, std::uint32_t s, std::vector<std::uint32_t>& out) const {
    return table_.path_to(s, true, out);
  }

private:
  StateTable& table_;
};

// The states of one search in arrays by the graph's state numbers.
class DenseStates {
public:
  DenseStates(Workspace& w, const StateIndex& index) : labels_(w.dense_states), estimates_(w.estimates), index_(index) {}

  template <class View, class Estimate>
  std::uint32_t begin(const View& view, std::int64_t previous, std::uint32_t start, Estimate&) {
    labels_.reset(index_.state_count());
    estimates_.reset(view.node_count());
    start_ = start;
    // The state (previous, start) is the one an edge from such a node would
    // enter; when no edge does, the spare slot after the numbered states.
    std::uint32_t s = index_.state_count();
    const auto [first, end] = view.in_range(start);
    for (std::uint32_t p = first; p < end; ++p) {
      if (view.osm_id(view.in_entry(p).source) == previous) {
        s = p;
        break;
      }
    }
    labels_.set(s, 0.0, kNoIndex);
    return s;
  }
  // The state an edge with this state entry leads into, kNoIndex when not reached yet.
  std::uint32_t find(std::uint32_t entry, std::int64_t, std::uint32_t) const {
    const std::uint32_t s = entry & StateIndex::kStateMask;
    return labels_.reached(s) ? s : kNoIndex;
  }
  template <class Estimate>
  std::uint32_t add(std::uint32_t entry, std::int64_t, std::uint32_t, double g, std::uint32_t parent, Estimate&) {
    const std::uint32_t s = entry & StateIndex::kStateMask;
    labels_.set(s, g, parent);
    return s;
  }
  void update(std::uint32_t s, double g, std::uint32_t parent) { labels_.set(s, g, parent); }
  double g(std::uint32_t s) const { return labels_.g(s); }
  template <class Estimate>
  double h(std::uint32_t, std::uint32_t node, Estimate& estimate) {
    return estimates_.get(node, estimate);
  }
  bool closed(std::uint32_t s) const { return labels_.closed(s); }
  void close(std::uint32_t s) { labels_.close(s); }
  bool may_ban(std::uint32_t entry) const { return (entry & StateIndex::kMayBeBanned) != 0; }
  // A hint that state s is popped next.
  void prefetch(std::uint32_t s) const { labels_.prefetch(s); }
  // A hint that the state an edge with this state entry leads into, at node t, is read next.
  void prefetch_entry(std::uint32_t entry, std::uint32_t t) const {
    labels_.prefetch(entry & StateIndex::kStateMask);
    estimates_.prefetch(t);
  }
  std::optional<std::uint32_t> numbered(std::uint32_t s) const {
    if (s < index_.state_count()) return s;
    return std::nullopt;
  }
  template <class View>
  bool path_to(const View& view, std::uint32_t s, std::vector<std::uint32_t>& out) const {
    out.clear();
    for (std::uint32_t steps = 0; steps <= labels_.count(); ++steps) {
      out.push_back(s < index_.state_count() ? view.edge_target(view.in_entry(s).edge) : start_);
      s = labels_.parent(s);
      if (s == kNoIndex) {
        std::reverse(out.begin(), out.end());
        return true;
      }
    }
    return false;
  }

private:
  DenseStateLabels& labels_;
  NodeEstimates& estimates_;
  const StateIndex& index_;
  std::uint32_t start_ = 0;
};

template <TripleRules Rules, class View, class States>
Found triple_search(const View& view, States& states, std::uint32_t start, std::uint32_t end, std::int64_t previous,
                    std::size_t budget, Workspace& w, const vantrel::common::CancellationToken& cancel) {
  constexpr double kStaleSlack = 1e-9;
  constexpr double kImproveSlack = 1e-12;
  constexpr double kStaleFSlack = 0.001;
  w.trim_state_heaps();
  TripleHeap& heap = w.triple_heap;
  heap.clear();
  const Toward<View> to_end(view, end);
  auto estimate = [&to_end](std::uint32_t v) { return to_end(v); };

  const std::uint32_t first = states.begin(view, previous, start, estimate);
  const double h_start = states.h(first, start, estimate);
  // An entry carries the cost it was pushed with (mapped rules, whose stale test
  // compares it) or its node's estimate (the other rules, whose stale test reads
  // the cost from the state's label and needs the estimate beside it).
  heap.push({h_start, Rules == TripleRules::Mapped ? 0.0 : h_start, previous, start, first});

  std::size_t count = 0;  // pops (Mapped), expansions (Corridor) or settled states (Merged)
  std::size_t polls = 0;
  while (true) {
    if (heap.empty()) return std::unexpected(RouteFindError::unreachable());
    if constexpr (Rules == TripleRules::Mapped) {
      if (count == budget) return std::unexpected(RouteFindError::steps_exhausted(budget));
    }
    if (cancel_due(polls++, cancel)) return std::unexpected(RouteFindError::cancelled());
    const TripleEntry top = heap.pop();
    if (!heap.empty()) {
      // The next entry is likely popped next: its reads overlap this one's work.
      states.prefetch(heap.top().state);
      view.prefetch_node(heap.top().node);
    }
    if constexpr (Rules == TripleRules::Corridor) {
      if (count == budget) return std::unexpected(RouteFindError::steps_exhausted(budget));
    }
    const std::uint32_t r = top.state;
    const std::uint32_t node = top.node;
    double g = top.g_or_h;
    if constexpr (Rules == TripleRules::Mapped) {
      ++count;
      if (top.g_or_h > states.g(r) + kStaleSlack) continue;
    } else {
      g = states.g(r);
      if (!(g < kUnset)) continue;
      if (std::fabs(g + top.g_or_h - top.f) > kStaleFSlack) continue;
      if (states.closed(r)) continue;
      states.close(r);
      if constexpr (Rules == TripleRules::Merged) ++count;
    }
    if (node == end) {
      RouteSearchResult result;
      if (!states.path_to(view, r, result.path)) return std::unexpected(RouteFindError::unreachable());
      result.cost = g;
      result.pops = Rules == TripleRules::Corridor ? count + 1 : count;
      return result;
    }
    const std::int64_t node_osm = view.osm_id(node);
    // The mapped graph tests bans only behind a previous node; the corridors
    // test them always (no ban starts at the "none" id).
    const bool test_bans = Rules != TripleRules::Mapped || top.previous != kNoPreviousOsm;
    const auto turn = view.turn_cost(top.previous, node, states.numbered(r));
    // The states the edges lead into are read one after another below; asking
    // for all of them first lets their reads overlap.
    view.for_each_out(node, [&](std::uint32_t, std::uint32_t t, float, std::uint32_t entry) {
      states.prefetch_entry(entry, t);
    });
    view.for_each_out(node, [&](std::uint32_t x, std::uint32_t t, float c, std::uint32_t entry) {
      if (test_bans && states.may_ban(entry) && view.banned(top.previous, node_osm, view.osm_id(t))) return;
      const double ng = (g + static_cast<double>(c)) + turn(x, t);
      std::uint32_t next = states.find(entry, node_osm, t);
      if constexpr (Rules == TripleRules::Mapped) {
        const double recorded = next == kNoIndex ? kUnset : states.g(next);
        if (!(ng < recorded - kImproveSlack)) return;
      } else {
        if (next != kNoIndex && !(ng < states.g(next))) return;
      }
      if (next == kNoIndex) {
        next = states.add(entry, node_osm, t, ng, r, estimate);
      } else {
        states.update(next, ng, r);
      }
      const double h = states.h(next, t, estimate);
      heap.push({ng + h, Rules == TripleRules::Mapped ? ng : h, node_osm, t, next});
    });
    if constexpr (Rules == TripleRules::Corridor) ++count;
    if constexpr (Rules == TripleRules::Merged) {
      if (count == budget) return std::unexpected(RouteFindError::unreachable());
    }
  }
}

// The state search with the graph's state numbering when it has one.
template <TripleRules Rules, class View>
Found triple_search(const View& view, std::uint32_t start, std::uint32_t end, std::int64_t previous,
                    std::size_t budget, Workspace& w, const vantrel::common::CancellationToken& cancel) {
  if (const StateIndex* index = view.state_index()) {
    DenseStates states(w, *index);
    return triple_search<Rules>(view, states, start, end, previous, budget, w, cancel);
  }
  SparseStates states(w);
  return triple_search<Rules>(view, states, start, end, previous, budget, w, cancel);
}

}  // namespace velmora_routing::search_detail
