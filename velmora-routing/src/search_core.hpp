#pragma once
// The route searches, written once over any graph view: the bidirectional A*
// on plain nodes, the one-directional node A*, and the search over
// (previous OSM id, node) states. The mapped graph, the corridor graph and the
// merged corridor graph each fix a few rules (budgets, stopping, stale
// entries, meeting test) that their searches have always had; those are the
// template's options, and everything else is shared.
//
// A view offers:
//   node_count(), lat(v), lon(v) (degrees), osm_id(v),
//   estimate(distance_m) (the profile's remaining-cost estimate),
//   for_each_out(u, f) calling f(edge index, target, cost) and
//   for_each_in(u, f) calling f(source, cost) for the usable edges only
//     (target inside the graph, cost finite and below the impassable marker),
//   banned(before, via, after) for OSM-triple bans,
//   turn_cost(previous OSM id, node) → a callable next → penalty (0 when the
//     graph has no turn costs).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "search_labels.hpp"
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

  Toward(const View& v, std::uint32_t target) : view(v), lat(v.lat(target)), lon(v.lon(target)) {}
  double operator()(std::uint32_t v) const {
    return view.estimate(vantrel::common::haversine_m(view.lat(v), view.lon(v), lat, lon));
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
        view.for_each_out(u, [&](std::uint32_t, std::uint32_t v, float c) { relax(v, c); });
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
      view.for_each_out(u, [&](std::uint32_t, std::uint32_t v, float c) {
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

template <TripleRules Rules, class View>
Found triple_search(const View& view, std::uint32_t start, std::uint32_t end, std::int64_t previous,
                    std::size_t budget, Workspace& w, const vantrel::common::CancellationToken& cancel) {
  constexpr double kStaleSlack = 1e-9;
  constexpr double kImproveSlack = 1e-12;
  constexpr double kStaleFSlack = 0.001;
  w.trim_state_heaps();
  StateTable& states = w.states;
  TripleHeap& heap = w.triple_heap;
  states.reset();
  heap.clear();
  const Toward<View> to_end(view, end);

  const double h_start = to_end(start);
  const std::uint32_t first = states.insert({previous, start}, 0.0, h_start, kNoIndex);
  heap.push({h_start, 0.0, previous, start, first});

  std::size_t count = 0;  // pops (Mapped), expansions (Corridor) or settled states (Merged)
  std::size_t polls = 0;
  while (true) {
    if (heap.empty()) return std::unexpected(RouteFindError::unreachable());
    if constexpr (Rules == TripleRules::Mapped) {
      if (count == budget) return std::unexpected(RouteFindError::steps_exhausted(budget));
    }
    if (cancel_due(polls++, cancel)) return std::unexpected(RouteFindError::cancelled());
    const TripleEntry top = heap.pop();
    if constexpr (Rules == TripleRules::Corridor) {
      if (count == budget) return std::unexpected(RouteFindError::steps_exhausted(budget));
    }
    const std::uint32_t r = top.state;
    double g = top.g;
    if constexpr (Rules == TripleRules::Mapped) {
      ++count;
      if (top.g > states[r].g + kStaleSlack) continue;
    } else {
      StateRecord& rec = states[r];
      g = rec.g;
      if (!(g < kUnset)) continue;
      if (std::fabs(g + rec.h - top.f) > kStaleFSlack) continue;
      if (rec.closed) continue;
      rec.closed = true;
      if constexpr (Rules == TripleRules::Merged) ++count;
    }
    const std::uint32_t node = top.node;
    if (node == end) {
      RouteSearchResult result;
      if (!states.path_to(r, true, result.path)) return std::unexpected(RouteFindError::unreachable());
      result.cost = g;
      result.pops = Rules == TripleRules::Corridor ? count + 1 : count;
      return result;
    }
    const std::int64_t node_osm = view.osm_id(node);
    // The mapped graph tests bans only behind a previous node; the corridors
    // test them always (no ban starts at the "none" id).
    const bool test_bans = Rules != TripleRules::Mapped || top.previous != kNoPreviousOsm;
    const auto turn = view.turn_cost(top.previous, node);
    view.for_each_out(node, [&](std::uint32_t, std::uint32_t t, float c) {
      if (test_bans && view.banned(top.previous, node_osm, view.osm_id(t))) return;
      const double ng = (g + static_cast<double>(c)) + turn(t);
      std::uint32_t next = states.find({node_osm, t});
      if constexpr (Rules == TripleRules::Mapped) {
        const double recorded = next == kNoIndex ? kUnset : states[next].g;
        if (!(ng < recorded - kImproveSlack)) return;
      } else {
        if (next != kNoIndex && !(ng < states[next].g)) return;
      }
      if (next == kNoIndex) {
        next = states.insert({node_osm, t}, ng, to_end(t), r);
      } else {
        states[next].g = ng;
        states[next].parent = r;
      }
      heap.push({ng + states[next].h, ng, node_osm, t, next});
    });
    if constexpr (Rules == TripleRules::Corridor) ++count;
    if constexpr (Rules == TripleRules::Merged) {
      if (count == budget) return std::unexpected(RouteFindError::unreachable());
    }
  }
}

}  // namespace velmora_routing::search_detail
