// The in-memory corridor graph: construction, its searches and its snaps.

#include "velmora_routing/corridor_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "corridor_lookups.hpp"
#include "search_tables.hpp"
#include "search_core.hpp"
#include "vantrel/common/geo.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/profile.hpp"

namespace velmora_routing {
namespace {

using namespace search_detail;  // NOLINT: the search core's own names

template <class T>
void check_length(const char* name, const std::vector<T>& v, std::size_t expected) {
  if (v.size() != expected) {
    throw std::logic_error(fmt::format("corridor graph: {} length {} != osm_ids length {}", name, v.size(), expected));
  }
}

bool is_mainline(std::uint8_t highway_code) {
  // motorway, motorway_link, trunk, trunk_link
  return highway_code <= 3;
}

// Running totals with a leading zero: lists of 2, 0 and 3 edges give 0, 2, 2, 5, so list i covers
// positions offsets[i] up to but not including offsets[i + 1]. The order must match concatenated,
// which lays the edges out list by list.
std::vector<std::uint32_t> list_offsets(const std::vector<std::vector<CorridorEdge>>& lists) {
  std::vector<std::uint32_t> offsets{0};
  offsets.reserve(lists.size() + 1);
  for (const auto& list : lists) offsets.push_back(offsets.back() + static_cast<std::uint32_t>(list.size()));
  return offsets;
}

std::vector<CorridorEdge> concatenated(const std::vector<std::vector<CorridorEdge>>& lists) {
  std::vector<CorridorEdge> out;
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The graph as StateIndex::build reads it.
struct StateSource {
  const CorridorGraph& g;
  std::uint32_t node_count() const { return g.node_count(); }
  std::uint32_t edge_count() const { return static_cast<std::uint32_t>(g.edge_count()); }
  std::int64_t osm_id(std::uint32_t v) const { return g.nodes()[v].osm_id; }
  std::pair<std::uint32_t, std::uint32_t> out_range(std::uint32_t v) const {
    return {g.first_out_edge_index(v), g.first_out_edge_index(v + 1)};
  }
  std::uint32_t edge_target(std::uint32_t e) const { return g.out_edges_flat()[e].target; }
  std::pair<std::uint32_t, std::uint32_t> in_range(std::uint32_t v) const { return g.in_positions(v); }
  InEdge in_entry(std::uint32_t p) const { return g.in_entry(p); }
  std::span<const RestrictionTriple> triples() const { return g.turn_restrictions(); }
};

// The corridor graph as the search core reads it.
class CorridorView {
public:
  // The view holds a reference and raw pointers into the graph, so the graph must outlive it.
  // States are fetched first because the price tables are asked for with them, and the coster is
  // ready by then, as the initialiser list has run before `price` is called.
  CorridorView(const CorridorGraph& g, const RoutingProfile& profile)
      : g_(g), nodes_(g.nodes().data()), edges_(g.out_edges_flat().data()), coster_(profile), n_(g.node_count()) {
    // A corridor is searched right after it is built, and much of it: its costs
    // are worked out in one pass rather than edge by edge during the search.
    if (g.search_tables() != nullptr) {
      // States are numbered for the searches of graphs with turn bans only.
      if (!g.turn_restrictions().empty()) states_ = g.search_tables()->states(StateSource{g});
      tables_ = g.search_tables()->costs().tables_for(coster_.price_key(), states_, [&](const auto& table) {
        table.fill(static_cast<std::uint32_t>(g.edge_count()), [&](std::uint32_t e) { return price(e); });
      });
      table_states_ = states_ != nullptr && tables_.forward_states != nullptr && tables_.forward_states->has_states();
    }
  }

  std::uint32_t node_count() const { return n_; }
  double lat(std::uint32_t v) const { return nodes_[v].lat; }
  double lon(std::uint32_t v) const { return nodes_[v].lon; }
  double cos_lat(std::uint32_t v, double lat) const { return g_.search_tables()->trig().cos(v, lat); }
  std::int64_t osm_id(std::uint32_t v) const { return nodes_[v].osm_id; }
  void prefetch_node(std::uint32_t v) const {
    __builtin_prefetch(&nodes_[v]);
    g_.prefetch_out_offset(v);
  }
  double estimate(double distance_m) const { return coster_.estimate(distance_m); }
  EdgeCoster::SearchKey search_key() const { return coster_.search_key(); }

  PricedEdge price(std::uint32_t e) const { return {edges_[e].target, coster_.cost(edges_[e].to_graph_edge())}; }
  // Edge e's target and cost; a search that finds them in the table does not touch the edge.
  PricedEdge out_edge(std::uint32_t e) const {
    return tables_.out(e, [this](std::uint32_t i) { return price(i); });
  }
  float cost(std::uint32_t e) const { return out_edge(e).cost; }

  template <class Visit>
  void for_each_out(std::uint32_t u, Visit&& visit) const {
    const std::uint32_t end = g_.first_out_edge_index(u + 1);
    for (std::uint32_t x = g_.first_out_edge_index(u); x < end; ++x) {
      const PricedEdge e = out_edge(x);
      // Such an edge stays in the edge array but must not reach a search, since using its target
      // as an index would go past the end of the nodes.
      if (e.node >= n_) continue;
      if (!usable_cost(e.cost)) continue;
      visit(x, e.node, e.cost, state_entry(x));
    }
  }
  template <class Visit>
  void for_each_in(std::uint32_t u, Visit&& visit) const {
    // No range check is needed as in for_each_out: derive_incoming records only edges with a
    // target inside the graph, and their sources are node indices by construction.
    for (const InEdge in : g_.in_edge_refs(u)) {
      const float c = cost(in.edge);
      if (!usable_cost(c)) continue;
      visit(in.source, c);
    }
  }

  bool banned(std::int64_t before, std::int64_t via, std::int64_t after) const {
    const auto& triples = g_.turn_restrictions();
    // Relies on the order that the constructors establish by sorting; in an unsorted list a ban
    // could go unnoticed. Triples hold OSM ids, not node indices.
    return std::binary_search(triples.begin(), triples.end(), RestrictionTriple{before, via, after});
  }
  // Corridors have no turn costs.
  auto turn_cost(std::int64_t, std::uint32_t, std::optional<std::uint32_t>) const {
    return [](std::uint32_t, std::uint32_t) { return 0.0; };
  }

  // Gives 0 when the graph has no state numbering, as for graphs without turn bans, whose searches
  // work on nodes alone.
  std::uint32_t state_entry(std::uint32_t x) const {
    if (table_states_) return tables_.forward_states->state_entry(x);
    return states_ != nullptr ? states_->entry_of_edge(x) : 0;
  }

  // The state numbering of the graph and what it needs.
  const StateIndex* state_index() const { return states_; }
  std::pair<std::uint32_t, std::uint32_t> in_range(std::uint32_t v) const { return g_.in_positions(v); }
  InEdge in_entry(std::uint32_t p) const { return g_.in_entry(p); }
  std::uint32_t edge_target(std::uint32_t e) const { return edges_[e].target; }

private:
  const CorridorGraph& g_;
  const CorridorNode* nodes_;
  const CorridorEdge* edges_;
  EdgeCoster coster_;
  std::uint32_t n_;
  const StateIndex* states_ = nullptr;
  PriceTables tables_;
  bool table_states_ = false;  // the table holds the state entries
};

}  // namespace

// Keeps the road class and country as codes only and drops the names; to_graph_edge looks them up
// again. The target comes from the argument, not from the edge, so a caller can give it another
// numbering.
CorridorEdge CorridorEdge::from_graph_edge(const GraphEdge& edge, std::uint32_t target) {
  CorridorEdge e;
  e.highway_code = edge.highway_code;
  e.country_code = edge.country_code;
  e.target = target;
  e.length_m = edge.length_m;
  e.elev_from_m = edge.elev_from_m;
  e.elev_to_m = edge.elev_to_m;
  e.extra = edge.extra;
  e.maxspeed_kmh = edge.maxspeed_kmh;
  e.toll = edge.toll;
  e.flag1 = edge.flag1;
  e.flag2 = edge.flag2;
  e.has_elevation = edge.has_elevation;
  return e;
}

GraphEdge CorridorEdge::to_graph_edge() const {
  GraphEdge e;
  e.highway = highway_name(highway_code);
  e.country = country_name(country_code);
  e.target = target;
  e.length_m = length_m;
  e.elev_from_m = elev_from_m;
  e.elev_to_m = elev_to_m;
  e.extra = extra;
  e.maxspeed_kmh = maxspeed_kmh;
  e.highway_code = highway_code;
  e.country_code = country_code;
  e.toll = toll;
  e.flag1 = flag1;
  e.flag2 = flag2;
  e.has_elevation = has_elevation;
  return e;
}

// Builds the graph from parallel per-node columns, which must all have the length of osm_ids.
// in_degree is taken as given, not counted from the edges, and targets may lie outside the graph:
// for_each_out and derive_incoming pass over those.
CorridorGraph::CorridorGraph(std::vector<std::int64_t> osm_ids, std::vector<float> lat, std::vector<float> lon,
                             std::vector<std::vector<GraphEdge>> out_edges, std::vector<std::uint32_t> in_degree,
                             std::vector<RestrictionTriple> turn_restrictions)
    : in_degree_(std::move(in_degree)), turn_restrictions_(std::move(turn_restrictions)) {
  const std::size_t n = osm_ids.size();
  check_length("lat", lat, n);
  check_length("lon", lon, n);
  check_length("out_edges", out_edges, n);
  check_length("in_degree", in_degree_, n);
  if (n >= std::numeric_limits<std::uint32_t>::max()) throw std::logic_error("corridor graph: too many nodes");
  nodes_.reserve(n);
  out_offsets_.reserve(n + 1);
  for (std::size_t v = 0; v < n; ++v) {
    nodes_.push_back({osm_ids[v], lat[v], lon[v]});
    for (const GraphEdge& e : out_edges[v]) out_.push_back(CorridorEdge::from_graph_edge(e, e.target));
    // Tested before the cast below, which would wrap a larger total to a small offset.
    if (out_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::logic_error("corridor graph: too many edges");
    out_offsets_.push_back(static_cast<std::uint32_t>(out_.size()));
  }
  std::sort(turn_restrictions_.begin(), turn_restrictions_.end());
  derive_incoming();
}

CorridorGraph::CorridorGraph(std::vector<CorridorNode> nodes, const std::vector<std::vector<CorridorEdge>>& out_edges,
                             std::vector<RestrictionTriple> turn_restrictions)
    : CorridorGraph(std::move(nodes), list_offsets(out_edges), concatenated(out_edges), std::move(turn_restrictions)) {}

CorridorGraph::CorridorGraph(std::vector<CorridorNode> nodes, std::vector<std::uint32_t> offsets,
                             std::vector<CorridorEdge> edges, std::vector<RestrictionTriple> turn_restrictions)
    : nodes_(std::move(nodes)),
      out_offsets_(std::move(offsets)),
      out_(std::move(edges)),
      turn_restrictions_(std::move(turn_restrictions)) {
  const std::size_t n = nodes_.size();
  // The order of the conditions matters: front and back are read only once the size is known to be
  // n + 1, hence not zero. Offsets that start at 0, do not fall and end at the edge count keep
  // each node's range inside the edge array. With 2 nodes and 5 edges, 0, 3, 5 passes and 0, 6, 5
  // does not.
  const bool laid_out = n < std::numeric_limits<std::uint32_t>::max() && out_offsets_.size() == n + 1 &&
                        out_offsets_.front() == 0 && out_offsets_.back() == out_.size() &&
                        std::is_sorted(out_offsets_.begin(), out_offsets_.end()) &&
                        std::ranges::all_of(out_, [n](const CorridorEdge& e) { return e.target < n; });
  if (!laid_out) throw std::logic_error("merged corridor graph: edge offsets or targets do not fit the nodes");
  in_degree_.assign(n, 0);
  // Targets index in_degree_ directly here, which depends on the test above having shown them to
  // be below n.
  for (const CorridorEdge& e : out_) ++in_degree_[e.target];
  std::sort(turn_restrictions_.begin(), turn_restrictions_.end());
  turn_restrictions_.erase(std::unique(turn_restrictions_.begin(), turn_restrictions_.end()), turn_restrictions_.end());
  derive_incoming();
}

CorridorGraph::~CorridorGraph() = default;

// The incoming references by target, by ascending source, then out-edge order
// (edges whose target lies outside the graph have none).
void CorridorGraph::derive_incoming() {
  const std::size_t n = nodes_.size();
  in_offsets_.assign(n + 1, 0);
  // Counts go one slot to the right, so that the running sum below turns in_offsets_[v] into the
  // start of node v's block. With edges 0 to 2, 1 to 2 and 2 to 0, the counts are 0, 1, 0, 2 and
  // the sums 0, 1, 1, 3: node 2 owns positions 1 and 2.
  for (const CorridorEdge& e : out_) {
    if (e.target < n) ++in_offsets_[e.target + 1];
  }
  for (std::size_t v = 0; v < n; ++v) in_offsets_[v + 1] += in_offsets_[v];
  in_.resize(in_offsets_[n]);
  // A copy of the block starts that moves on as the blocks fill, because in_offsets_ itself has to
  // stay unchanged. Walking sources and their edges in ascending order is what gives a block its
  // order.
  std::vector<std::uint32_t> cursor(in_offsets_.begin(), in_offsets_.end() - 1);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t x = out_offsets_[s]; x < out_offsets_[s + 1]; ++x) {
      const std::uint32_t t = out_[x].target;
      if (t < n) in_[cursor[t]++] = {s, x};
    }
  }
  // Comes after the edges and turn restrictions are final, because the tables are sized from them
  // and told whether there are any bans. find_route also uses the address of these tables as part
  // of its memo key.
  search_tables_ = std::make_shared<SearchTables>(nodes_.size(), out_.size(), 0, !turn_restrictions_.empty());
  lookups_ = std::make_shared<const corridor_detail::CorridorLookups>();
}

double CorridorGraph::distance_to(std::uint32_t v, double lat, double lon) const {
  return vantrel::common::haversine_m(lat, lon, nodes_[v].lat, nodes_[v].lon);
}

// Answers from the workspace's memo when an equal search has been kept, otherwise searches and
// offers the answer to the memo. Graphs without turn restrictions use the plain node search; the
// others need the triple search, as a ban depends on the node that came before the turn.
std::expected<RouteSearchResult, RouteFindError> CorridorGraph::find_route(
    std::uint32_t start, std::uint32_t end, const RoutingProfile& profile, std::size_t max_steps,
    SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel) const {
  // A max_steps of 0 counts as 1, and values above kCorridorMaxSteps are cut down to it. The memo
  // key holds this clamped budget, so two oversized requests count as equal.
  const std::size_t budget = std::clamp<std::size_t>(max_steps, 1, kCorridorMaxSteps);
  const std::uint32_t n = node_count();
  if (n == 0) return std::unexpected(RouteFindError::unreachable());
  if (start >= n) return std::unexpected(RouteFindError::node_out_of_range(start, n));
  if (end >= n) return std::unexpected(RouteFindError::node_out_of_range(end, n));
  const CorridorView view(*this, profile);
  // The searches log nothing: the answer of an equal search stands for a new one.
  Workspace& w = workspace.detail();
  const MemoKey key{search_tables_.get(), start, end, 0, budget, 8, view.search_key()};
  const auto tables = search_tables_handle();
  if (auto kept = w.memo.find(key, tables)) return std::move(*kept);
  auto answer = turn_restrictions_.empty()
                    ? node_search(view, start, end, budget, w, cancel)
                    : triple_search<TripleRules::Corridor>(view, start, end, kNoPreviousOsm, budget, w, cancel);
  w.memo.keep(key, tables, answer);
  return answer;
}

std::expected<RouteSearchResult, RouteFindError> CorridorGraph::find_route(std::uint32_t start, std::uint32_t end,
                                                                           const RoutingProfile& profile,
                                                                           std::size_t max_steps) const {
  SearchWorkspace workspace;
  return find_route(start, end, profile, max_steps, workspace);
}

// previous_osm matters only when the graph has turn restrictions; without them it is ignored.
// Unlike find_route, this neither consults the memo nor clamps max_steps, and a budget of 0 means
// unreachable.
std::expected<RouteSearchResult, RouteFindError> CorridorGraph::find_leg(
    std::uint32_t from, std::uint32_t to, std::int64_t previous_osm, const RoutingProfile& profile,
    std::size_t max_steps, SearchWorkspace& workspace, const vantrel::common::CancellationToken& cancel) const {
  const std::uint32_t n = node_count();
  if (from >= n) return std::unexpected(RouteFindError::node_out_of_range(from, n));
  if (to >= n) return std::unexpected(RouteFindError::node_out_of_range(to, n));
  if (max_steps == 0) return std::unexpected(RouteFindError::unreachable());
  const CorridorView view(*this, profile);
  Workspace& w = workspace.detail();
  if (!turn_restrictions_.empty()) {
    return triple_search<TripleRules::Merged>(view, from, to, previous_osm, max_steps, w, cancel);
  }
  const Meeting m = bidirectional_core(view, from, to, max_steps, BidirectionalRules{.meet_when_settled = true}, w,
                                       cancel, [](int, double) {});
  // Cancellation is tested before the meeting node, so that a search stopped early is not reported
  // as a missing route.
  if (m.cancelled) return std::unexpected(RouteFindError::cancelled());
  if (m.node == kNoIndex || !std::isfinite(m.best)) return std::unexpected(RouteFindError::unreachable());
  RouteSearchResult leg;
  // The forward chain is written from the meeting node back to the start, so it has to end in
  // `from` and is then reversed. Example: from 3 to 9 with meeting node 7, the forward part 7, 5,
  // 3 is turned to 3, 5, 7, the backward part adds 7, 8, 9, and erasing position 3 leaves 3, 5, 7,
  // 8, 9.
  if (!w.forward.append_chain(m.node, leg.path) || leg.path.back() != from) {
    return std::unexpected(RouteFindError::unreachable());
  }
  std::reverse(leg.path.begin(), leg.path.end());
  const std::size_t joined = leg.path.size();
  if (!w.backward.append_chain(m.node, leg.path)) return std::unexpected(RouteFindError::unreachable());
  leg.path.erase(leg.path.begin() + static_cast<std::ptrdiff_t>(joined));  // the meeting node again
  if (leg.path.back() != to) leg.path.push_back(to);
  leg.path.erase(std::unique(leg.path.begin(), leg.path.end()), leg.path.end());
  leg.cost = m.best;
  leg.pops = m.pops;
  return leg;
}

// The nodes handed to `visit` are candidates, not a checked result: when the grid declines by
// returning false, every node of the graph is visited whatever its distance, and the visitor's
// answer is ignored. Callers must therefore measure the distance themselves.
void CorridorGraph::visit_nodes_near(double lat, double lon, double radius_m, NodePredicate visit) const {
  const corridor_detail::NodeGrid& grid = lookups_->grid([this] {
    return corridor_detail::NodeGrid(
        node_count(), [this](std::uint32_t v) { return static_cast<double>(nodes_[v].lat); },
        [this](std::uint32_t v) { return static_cast<double>(nodes_[v].lon); });
  });
  if (grid.visit_near(lat, lon, radius_m, visit)) return;
  for (std::uint32_t v = 0; v < node_count(); ++v) visit(v);
}

namespace {

// Whether (d, v) comes before the best so far: nearer, or as near with a lower index.
bool nearer(const std::optional<NodeDistance>& best, double d, std::uint32_t v) {
  // The index rule makes the choice independent of the order in which nodes are visited, so the
  // grid and the full scan need not agree on one.
  return !best || d < best->distance_m || (d == best->distance_m && v < best->node);
}

}  // namespace

// Keeps two candidates in one pass: the nearest usable node, and the nearest usable node with an
// edge off motorway and trunk roads, going out or coming in. The second wins even when farther:
// within a radius of 100 m, a side-road node at 80 m beats a motorway node at 10 m. Without any
// such node the nearest usable one is returned.
std::optional<NodeDistance> CorridorGraph::snap_station(const ChargingStation& station, double radius_m) const {
  // Whether an edge of another node with no class or a non-mainline class enters
  // the node; worked out once per graph, when some candidate first needs it.
  const auto entered_off_mainline = [&](std::uint32_t v) {
    return static_cast<bool>(lookups_->side_road_entry([this] {
      const std::uint32_t n = node_count();
      std::vector<bool> side_road_entry(n, false);
      for (std::uint32_t u = 0; u < n; ++u) {
        for (const CorridorEdge& edge : out_edges(u)) {
          // Self-loops do not count, as such an edge leaves the node itself and own_side_road sees
          // it already; the range test keeps the write inside the vector.
          if (edge.target < n && edge.target != u && !is_mainline(edge.highway_code)) side_road_entry[edge.target] = true;
        }
      }
      return side_road_entry;
    })[v]);
  };

  std::optional<NodeDistance> best_access;
  std::optional<NodeDistance> best_any;
  visit_nodes_near(station.lat, station.lon, radius_m, [&](std::uint32_t v) {
    if (!is_usable(v)) return true;
    const double d = distance_to(v, station.lat, station.lon);
    if (!(d <= radius_m)) return true;
    if (nearer(best_any, d, v)) best_any = NodeDistance{v, d};
    // Skips the edge checks for nodes that could not win, and so puts off asking for the side-road
    // table until a candidate has no side road of its own.
    if (!nearer(best_access, d, v)) return true;
    const bool own_side_road =
        std::ranges::any_of(out_edges(v), [](const CorridorEdge& e) { return !is_mainline(e.highway_code); });
    if (own_side_road || entered_off_mainline(v)) best_access = NodeDistance{v, d};
    return true;
  });
  return best_access ? best_access : best_any;
}

// Any usable node within the radius counts here, whatever the class of its roads, unlike in
// snap_station. A distance equal to the radius is still accepted.
std::optional<std::uint32_t> CorridorGraph::snap_coord_routable(double lat, double lon, double radius_m) const {
  std::optional<NodeDistance> best;
  visit_nodes_near(lat, lon, radius_m, [&](std::uint32_t v) {
    if (!is_usable(v)) return true;
    const double d = distance_to(v, lat, lon);
    if (d <= radius_m && nearer(best, d, v)) best = NodeDistance{v, d};
    return true;
  });
  return best ? std::optional(best->node) : std::nullopt;
}

std::optional<GraphEdge> CorridorGraph::find_out_edge(std::uint32_t from, std::uint32_t to) const {
  if (from >= node_count()) return std::nullopt;
  // Takes the first match in out-edge order, so with parallel edges to the same node the later
  // ones are not considered, shorter or not.
  for (const CorridorEdge& edge : out_edges(from)) {
    if (edge.target == to) return edge.to_graph_edge();
  }
  return std::nullopt;
}

}  // namespace velmora_routing
