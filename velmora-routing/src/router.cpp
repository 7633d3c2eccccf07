// Route search on the mapped graph: the bidirectional A* on plain nodes, and
// two turn-aware searches over sparse state spaces when the graph carries turn
// restrictions. The loops they share with the corridor searches are in
// search_core.hpp; what is particular to the mapped graph (reading edges from
// the file, edge pairs, U-turns) is here.

#include "velmora_routing/router.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "search_tables.hpp"
#include "search_core.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace velmora_routing {
namespace {

namespace log = vantrel::common::log;
constexpr log::Logger logger("velmora_routing::router");

using namespace search_detail;  // NOLINT: the search core's own names

constexpr double kTurnPenalty = 1'000'000.0;
constexpr double kStaleSlack = 1e-9;
constexpr double kImproveSlack = 1e-12;
constexpr std::size_t kPostMeetingCap = 1'200'000;
constexpr std::uint32_t kNoEdge = 0xFFFFFFFFu;  // "-1": no incoming edge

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

// Whether leaving in direction `heading_out` turns back by more than 150° from `heading_in`.
bool uturn_from(double heading_in, double heading_out) {
  double turn = std::fmod(std::fabs(heading_in - heading_out), 360.0);
  if (turn > 180.0) turn = 360.0 - turn;
  return turn > 150.0;
}

// The U-turn test at one node entered from `tail`: the parts that do not depend
// on the next node are worked out once.
class UturnTest {
public:
  UturnTest(const MappedGraph& g, std::uint32_t tail, std::uint32_t via)
      : g_(&g), via_(via), choice_(g.out_edge_range(via).size() >= 2), heading_in_(choice_ ? bearing(g, tail, via) : 0.0) {}

  double cost(std::uint32_t next) const {
    if (!choice_) return 0.0;
    return uturn_from(heading_in_, bearing(*g_, via_, next)) ? kTurnPenalty : 0.0;
  }

private:
  const MappedGraph* g_;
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

// The graph as StateIndex::build reads it.
struct StateSource {
  const MappedGraph& g;
  std::uint32_t node_count() const { return g.node_count(); }
  std::uint32_t edge_count() const { return g.edge_count(); }
  std::int64_t osm_id(std::uint32_t v) const { return g.node_osm_id(v); }
  std::pair<std::uint32_t, std::uint32_t> out_range(std::uint32_t v) const {
    const EdgeRange r = g.out_edge_range(v);
    return {r.first, r.end};
  }
  std::uint32_t edge_target(std::uint32_t e) const { return g.edge_target(e); }
  std::pair<std::uint32_t, std::uint32_t> in_range(std::uint32_t v) const { return g.reverse().row(v); }
  InEdge in_entry(std::uint32_t p) const { return g.reverse().entry(p); }
  std::span<const RestrictionTriple> triples() const { return g.restriction_triples(); }
};

// The mapped graph as the search core reads it. Edge costs come from the
// graph's cost table for the profile's prices (or are computed when the graph
// has no room for another table).
class MappedView {
public:
  MappedView(const MappedGraph& g, const RoutingProfile& profile)
      : g_(g), coster_(profile), n_(g.node_count()) {
    if (g.search_tables() == nullptr) return;
    // States are numbered for the search over (previous OSM id, node) states only.
    if (g.restriction_pairs().empty() && !g.restriction_triples().empty()) {
      states_ = g.search_tables()->states(StateSource{g});
    }
    tables_ = g.search_tables()->costs().tables_for(coster_.price_key(), states_);
    table_states_ = states_ != nullptr && tables_.forward_states != nullptr && tables_.forward_states->has_states();
  }

  const MappedGraph& graph() const { return g_; }
  std::uint32_t node_count() const { return n_; }
  double lat(std::uint32_t v) const { return g_.node_lat(v); }
  double lon(std::uint32_t v) const { return g_.node_lon(v); }
  double cos_lat(std::uint32_t v, double lat) const { return g_.search_tables()->trig().cos(v, lat); }
  std::int64_t osm_id(std::uint32_t v) const { return g_.node_osm_id(v); }
  void prefetch_node(std::uint32_t v) const { g_.prefetch_node(v); }
  double estimate(double distance_m) const { return coster_.estimate(distance_m); }
  EdgeCoster::SearchKey search_key() const { return coster_.search_key(); }

  // Edge e's target and cost.
  PricedEdge out_edge(std::uint32_t e) const {
    return tables_.out(e, [this](std::uint32_t i) {
      const GraphEdge edge = g_.edge(i);
      return PricedEdge{edge.target, coster_.cost(edge)};
    });
  }

  template <class Visit>
  void for_each_out(std::uint32_t u, Visit&& visit) const {
    const EdgeRange range = g_.out_edge_range(u);
    for (std::uint32_t x = range.first; x < range.end; ++x) {
      const PricedEdge e = out_edge(x);
      if (e.node >= n_) continue;  // damaged file
      if (!usable_cost(e.cost)) continue;
      visit(x, e.node, e.cost, state_entry(x));
    }
  }
  std::uint32_t state_entry(std::uint32_t x) const {
    if (table_states_) return tables_.forward_states->state_entry(x);
    return states_ != nullptr ? states_->entry_of_edge(x) : 0;
  }
  // Incoming edges in reverse-adjacency order, priced by entry so that the
  // costs of one node's incoming edges lie together.
  template <class Visit>
  void for_each_in(std::uint32_t u, Visit&& visit) const {
    const ReverseCsr& reverse = g_.reverse();
    const auto [first, end] = reverse.row(u);
    const std::uint32_t m = g_.edge_count();
    const auto price = [&](std::uint32_t p) {
      const InEdge in = reverse.entry(p);
      if (in.source >= n_ || in.edge >= m) return PricedEdge{n_, 0.0f};  // damaged file: skipped
      return PricedEdge{in.source, out_edge(in.edge).cost};
    };
    for (std::uint32_t pos = first; pos < end; ++pos) {
      const PricedEdge e = tables_.backward == nullptr ? price(pos) : tables_.backward->get(pos, price);
      if (e.node >= n_ || !usable_cost(e.cost)) continue;
      visit(e.node, e.cost);
    }
  }

  bool banned(std::int64_t before, std::int64_t via, std::int64_t after) const {
    return triple_banned(g_, before, via, after);
  }

  // The state numbering of the graph and what it needs.
  const StateIndex* state_index() const { return states_; }
  std::pair<std::uint32_t, std::uint32_t> in_range(std::uint32_t v) const { return g_.reverse().row(v); }
  InEdge in_entry(std::uint32_t p) const { return g_.reverse().entry(p); }
  std::uint32_t edge_target(std::uint32_t e) const { return g_.edge_target(e); }

  // The U-turn cost of leaving `node` after arriving from the node with OSM id
  // `previous` (by the first edge from it, in reverse-adjacency order), for
  // each edge out of `node`. A numbered state is that first edge's entry, and
  // its answers for all edges out are kept with the graph.
  class TurnCost {
  public:
    double operator()(std::uint32_t x, std::uint32_t t) const {
      if (mask_ != 0) return ((mask_ >> (x - first_)) & 1u) != 0 ? kTurnPenalty : 0.0;
      return uturn_ ? uturn_->cost(t) : 0.0;
    }

  private:
    friend class MappedView;
    std::uint32_t mask_ = 0;  // with TurnMasks::kKnown when set
    std::uint32_t first_ = 0;
    std::optional<UturnTest> uturn_;
  };
  TurnCost turn_cost(std::int64_t previous, std::uint32_t node, std::optional<std::uint32_t> state) const {
    TurnCost turn;
    if (previous == kNoPreviousOsm) return turn;
    const EdgeRange out = g_.out_edge_range(node);
    if (state && out.size() <= TurnMasks::kMaxOutEdges) {
      const SearchTables& tables = *g_.search_tables();
      turn.first_ = out.first;
      turn.mask_ = tables.turns().get(*state, [&](auto set) { work_out_turns(node, out, set); });
      return turn;
    }
    if (auto arrival = g_.incoming_edge_idx_from_source_osm(node, previous)) {
      turn.uturn_.emplace(g_, tail_of(g_, *arrival), node);
    }
    return turn;
  }

private:
  // The U-turn masks of every state of `node`: the bearings of the edges in and
  // out are computed once each. A state's arrival edge leaves its entry's source
  // (the graph has a state numbering, so that is the edge's tail).
  template <class Set>
  void work_out_turns(std::uint32_t node, EdgeRange out, Set&& set) const {
    std::array<double, TurnMasks::kMaxOutEdges> heading_out{};
    const bool choice = out.size() >= 2;
    const auto bearing = [this](std::uint32_t a, std::uint32_t b) {
      const NodeTrig& trig = g_.search_tables()->trig();
      const double lat_a = g_.node_lat(a);
      const double lat_b = g_.node_lat(b);
      return vantrel::common::bearing_deg(g_.node_lon(a), trig.trig(a, lat_a), g_.node_lon(b), trig.trig(b, lat_b));
    };
    if (choice) {
      for (std::uint32_t k = 0; k < out.size(); ++k) {
        const std::uint32_t t = g_.edge_target(out.first + k);
        heading_out[k] = t < n_ ? bearing(node, t) : 0.0;
      }
    }
    const auto [first, end] = in_range(node);
    for (std::uint32_t p = first; p < end; ++p) {
      std::uint32_t mask = 0;
      if (choice) {
        const double heading_in = bearing(in_entry(p).source, node);
        for (std::uint32_t k = 0; k < out.size(); ++k) {
          if (g_.edge_target(out.first + k) < n_ && uturn_from(heading_in, heading_out[k])) mask |= 1u << k;
        }
      }
      set(p, mask);
    }
  }

  const MappedGraph& g_;
  EdgeCoster coster_;
  std::uint32_t n_;
  const StateIndex* states_ = nullptr;
  PriceTables tables_;
  bool table_states_ = false;  // the forward table holds the state entries
};

// ---------------------------------------------------------------------------
// Bidirectional A* on plain nodes.

Found bidirectional(const MappedView& view, std::uint32_t start, std::uint32_t end, std::size_t max_steps,
                    Workspace& w, const vantrel::common::CancellationToken& cancel) {
  const BidirectionalRules rules{.meet_when_settled = false, .post_meeting_cap = kPostMeetingCap};
  const Meeting m = bidirectional_core(view, start, end, max_steps, rules, w, cancel, [&](int why, double best) {
    if (why == 0) {
      logger.info("Route search hit step limit ({} steps)", max_steps);
    } else {
      logger.info("Bidirectional A*: stopping after {} post-meeting expansions (best cost {})", kPostMeetingCap,
                  log::plain(best));
    }
  });
  if (m.cancelled) return std::unexpected(RouteFindError::cancelled());
  const NodeLabels& fwd = w.forward;
  const NodeLabels& bwd = w.backward;

  if (m.node != kNoIndex && m.best < kUnset) {
    RouteSearchResult result;
    if (!fwd.append_chain(m.node, result.path)) return std::unexpected(RouteFindError::unreachable());
    std::reverse(result.path.begin(), result.path.end());
    const std::size_t joined = result.path.size();
    if (!bwd.append_chain(m.node, result.path)) return std::unexpected(RouteFindError::unreachable());
    result.path.erase(result.path.begin() + static_cast<std::ptrdiff_t>(joined));  // the meeting node again
    if (result.path.front() != start || result.path.back() != end) {
      return std::unexpected(RouteFindError::unreachable());
    }
    result.cost = m.best;
    result.pops = m.pops;
    return result;
  }
  const double to_end = fwd.g(end);
  if (to_end < kUnset) {
    logger.info("Forward search DID reach end node with cost={}, using forward-only path", log::plain(to_end));
    RouteSearchResult result;
    if (!fwd.append_chain(end, result.path)) return std::unexpected(RouteFindError::unreachable());
    std::reverse(result.path.begin(), result.path.end());
    if (result.path.front() != start) return std::unexpected(RouteFindError::unreachable());
    result.cost = to_end;
    result.pops = m.pops;
    return result;
  }
  if (m.step_limit) return std::unexpected(RouteFindError::steps_exhausted(max_steps));
  return std::unexpected(RouteFindError::unreachable());
}

// ---------------------------------------------------------------------------
// States (node, incoming edge): edge pairs, OSM triples, U-turns and near-U-turns.

// Records a cheaper way into a state whose record `index` find() gave (kNoIndex:
// none; set to the new record); true when the state improved.
bool relax(StateTable& states, const StateKey& key, double g, double h, std::uint32_t parent, std::uint32_t& index) {
  const double recorded = index == kNoIndex ? kUnset : states[index].g;
  if (!(g < recorded - kImproveSlack)) return false;
  if (index == kNoIndex) {
    index = states.insert(key, g, h, parent);
  } else {
    states[index].g = g;
    states[index].parent = parent;
  }
  return true;
}

// Near-U-turn: leaving towards t comes back within 60 m of a node the vehicle
// left at most four edges and 350 m ago.
double near_uturn_penalty(const MappedGraph& g, const StateTable& states, std::uint32_t state, std::uint32_t t) {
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

Found find_route_turn_states(const MappedView& view, std::uint32_t start, std::uint32_t end, std::size_t max_steps,
                             std::optional<std::int64_t> approach, Workspace& w,
                             const vantrel::common::CancellationToken& cancel) {
  const MappedGraph& g = view.graph();
  const bool has_triples = !g.restriction_triples().empty();
  w.trim_state_heaps();
  StateTable& states = w.states;
  TurnHeap& heap = w.turn_heap;
  states.reset();
  heap.clear();
  const Toward<MappedView> to_end(view, end);

  std::uint32_t e0 = kNoEdge;
  if (approach) e0 = g.incoming_edge_idx_from_source_osm(start, *approach).value_or(kNoEdge);
  const double h_start = to_end(start);
  const std::uint32_t first = states.insert({start, e0}, 0.0, h_start, kNoIndex);
  heap.push({h_start, 0.0, first});

  std::size_t pops = 0;
  while (true) {
    if (heap.empty()) return std::unexpected(RouteFindError::unreachable());
    if (pops == max_steps) return std::unexpected(RouteFindError::steps_exhausted(max_steps));
    if (cancel_due(pops, cancel)) return std::unexpected(RouteFindError::cancelled());
    const TurnEntry top = heap.pop();
    ++pops;
    const StateKey key = states[top.state].key;
    if (top.g > states[top.state].g + kStaleSlack) continue;
    const auto node = static_cast<std::uint32_t>(key.a);
    if (node == end) {
      RouteSearchResult result;
      if (!states.path_to(top.state, false, result.path)) return std::unexpected(RouteFindError::unreachable());
      result.cost = top.g;
      result.pops = pops;
      return result;
    }
    const std::uint32_t in = key.b;
    const std::int64_t node_osm = g.node_osm_id(node);
    const std::uint32_t p = in == kNoEdge ? kNoIndex : tail_of(g, in);
    const std::int64_t p_osm = p == kNoIndex ? 0 : g.node_osm_id(p);
    std::optional<UturnTest> uturn;
    if (p != kNoIndex) uturn.emplace(g, p, node);
    view.for_each_out(node, [&](std::uint32_t x, std::uint32_t t, float c, std::uint32_t) {
      double penalty = 0.0;
      if (in == kNoEdge) {
        // Only the start state lacks an incoming edge; the approach still bans triples.
        if (approach && node == start && has_triples && triple_banned(g, *approach, node_osm, g.node_osm_id(t))) {
          return;
        }
      } else {
        if (pair_banned(g, in, x)) return;
        if (has_triples && triple_banned(g, p_osm, node_osm, g.node_osm_id(t))) return;
        penalty = uturn->cost(t);
        if (penalty == 0.0) penalty = near_uturn_penalty(g, states, top.state, t);
      }
      const double ng = (top.g + static_cast<double>(c)) + penalty;
      std::uint32_t index = states.find({t, x});
      const double h = index == kNoIndex ? to_end(t) : states[index].h;
      if (relax(states, {t, x}, ng, h, top.state, index)) heap.push({ng + h, ng, index});
    });
  }
}

std::optional<RouteFindError> check_ends(const MappedGraph& graph, std::uint32_t start, std::uint32_t end) {
  const std::uint32_t n = graph.node_count();
  if (start >= n) return RouteFindError::node_out_of_range(start, n);
  if (end >= n) return RouteFindError::node_out_of_range(end, n);
  return std::nullopt;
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
    case Kind::Cancelled:
      return "Route search cancelled";
  }
  return {};
}

vantrel::common::Error RouteFindError::to_error() const {
  if (kind_ == Kind::Cancelled) return vantrel::common::Error::cancelled(message());
  return vantrel::common::Error(message());
}

double uturn_cost(const MappedGraph& graph, std::uint32_t incoming_edge, std::uint32_t via, std::uint32_t next) {
  const std::uint32_t n = graph.node_count();
  if (via >= n || next >= n) return 0.0;
  return UturnTest(graph, tail_of(graph, incoming_edge), via).cost(next);
}

std::expected<RouteSearchResult, RouteFindError> find_route_with_approach(
    const MappedGraph& graph, std::uint32_t start, std::uint32_t end, const RoutingProfile& profile,
    std::size_t max_steps, std::optional<std::int64_t> approach, SearchWorkspace& workspace,
    const vantrel::common::CancellationToken& cancel) {
  if (auto bad = check_ends(graph, start, end)) return std::unexpected(*bad);
  const MappedView view(graph, profile);
  Workspace& w = workspace.detail();
  const bool pairs = !graph.restriction_pairs().empty();
  if (!pairs && graph.restriction_triples().empty()) return bidirectional(view, start, end, max_steps, w, cancel);
  // The turn-aware searches log nothing: the answer of an equal search stands for a new one.
  const MemoKey key{graph.search_tables(), start, end, approach.value_or(0), max_steps,
                    (pairs ? 1u : 2u) | (approach ? 4u : 0u), view.search_key()};
  const auto tables = graph.search_tables_handle();
  if (auto kept = w.memo.find(key, tables)) return std::move(*kept);
  auto answer = pairs ? find_route_turn_states(view, start, end, max_steps, approach, w, cancel)
                      : triple_search<TripleRules::Mapped>(view, start, end, approach.value_or(kNoPreviousOsm),
                                                           max_steps, w, cancel);
  w.memo.keep(key, tables, answer);
  return answer;
}

std::expected<RouteSearchResult, RouteFindError> find_route_with_approach(const MappedGraph& graph,
                                                                          std::uint32_t start, std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps,
                                                                          std::optional<std::int64_t> approach) {
  SearchWorkspace workspace;
  return find_route_with_approach(graph, start, end, profile, max_steps, approach, workspace);
}

std::expected<RouteSearchResult, RouteFindError> find_route_bidirectional(
    const MappedGraph& graph, std::uint32_t start, std::uint32_t end, const RoutingProfile& profile,
    std::size_t max_steps, SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel) {
  if (auto bad = check_ends(graph, start, end)) return std::unexpected(*bad);
  return bidirectional(MappedView(graph, profile), start, end, max_steps, workspace.detail(), cancel);
}

std::expected<RouteSearchResult, RouteFindError> find_route_bidirectional(const MappedGraph& graph, std::uint32_t start,
                                                                          std::uint32_t end,
                                                                          const RoutingProfile& profile,
                                                                          std::size_t max_steps) {
  SearchWorkspace workspace;
  return find_route_bidirectional(graph, start, end, profile, max_steps, workspace);
}

}  // namespace velmora_routing
