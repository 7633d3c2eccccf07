#pragma once
// A road graph held entirely in memory: the nodes and edges of a corridor
// around a route, cut out of one or several partition graphs. It has its own
// searches (same profiles, result and errors as the mapped graph's search,
// without approach, edge-pair restrictions or U-turn costs), station and
// coordinate snaps, and single-edge lookups.
//
// Laid out for the searches: nodes in one array, out-edges in one array by
// source (compact records with class and country as codes), incoming edges as
// (source, edge index) references into it. A corridor merged from partition
// graphs is built straight into this form and shared as it is with the EV
// planners: nothing is copied.
//
// Immutable after construction: any number of searches and snaps may run on one
// shared instance at once, each with its own workspace.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vantrel/common/cancellation.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/router.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace velmora_routing {

namespace corridor_detail {
class CorridorLookups;
}

class RoutingProfile;
struct ChargingStation;

struct CorridorNode {
  std::int64_t osm_id = 0;
  float lat = 0.0f;
  float lon = 0.0f;

  bool operator==(const CorridorNode&) const = default;
};

// An edge of a corridor graph: the fields of a road-graph edge, with the class
// and country kept as their codes and `target` a corridor node index.
struct CorridorEdge {
  std::uint8_t highway_code = 255;  // code of the class table; 14–255: none
  std::uint8_t country_code = 0;    // code of the country table; 0, 47–255: none
  std::uint32_t target = 0;
  float length_m = 0.0f;
  float elev_from_m = 0.0f;
  float elev_to_m = 0.0f;
  std::int32_t extra = 0;
  std::uint8_t maxspeed_kmh = 0;
  bool toll = false;
  bool flag1 = false;
  bool flag2 = false;
  bool has_elevation = false;

  static CorridorEdge from_graph_edge(const GraphEdge& edge, std::uint32_t target);
  // The same edge as the profiles price it.
  GraphEdge to_graph_edge() const;

  bool operator==(const CorridorEdge&) const = default;
};

class CorridorGraph {
public:
  // One field of every node, read by node index.
  template <class T, T CorridorNode::*Field>
  class NodeField {
  public:
    explicit NodeField(const std::vector<CorridorNode>& nodes) : nodes_(&nodes) {}
    T operator[](std::size_t v) const { return (*nodes_)[v].*Field; }
    std::size_t size() const { return nodes_->size(); }

  private:
    const std::vector<CorridorNode>* nodes_;
  };

  // The edges entering a node, as copies of the out-edges with `target` set to
  // their source, by ascending source, then out-edge order.
  class InEdges {
  public:
    InEdges(const CorridorEdge* edges, std::span<const InEdge> refs) : edges_(edges), refs_(refs) {}
    std::size_t size() const { return refs_.size(); }
    bool empty() const { return refs_.empty(); }
    CorridorEdge operator[](std::size_t i) const {
      CorridorEdge e = edges_[refs_[i].edge];
      e.target = refs_[i].source;
      return e;
    }

  private:
    const CorridorEdge* edges_;
    std::span<const InEdge> refs_;
  };

  CorridorGraph() = default;
  // All vectors are indexed by the corridor's node index; edge targets are
  // corridor node indices (an edge whose target is outside the graph is kept
  // but never searched). Edges carry their raw class and country codes, as
  // MappedGraph::edge fills them: the costs are computed from those.
  // Throws std::logic_error naming both lengths when lat, lon, out_edges or
  // in_degree (checked in that order) differs in length from osm_ids: that is
  // a programming error of the caller, and it must end only the caller's task.
  // The triples are sorted.
  CorridorGraph(std::vector<std::int64_t> osm_ids, std::vector<float> lat, std::vector<float> lon,
                std::vector<std::vector<GraphEdge>> out_edges, std::vector<std::uint32_t> in_degree,
                std::vector<RestrictionTriple> turn_restrictions);
  // From per-node out-edge lists (targets are node indices below nodes.size()).
  // The incoming edges and degrees are derived; the triples are sorted and
  // deduplicated.
  CorridorGraph(std::vector<CorridorNode> nodes, const std::vector<std::vector<CorridorEdge>>& out_edges,
                std::vector<RestrictionTriple> turn_restrictions);
  // The same from the out-edges laid out by source: node v's edges are
  // edges[offsets[v] .. offsets[v + 1]). Both throw std::logic_error when the
  // offsets or a target do not fit the nodes.
  CorridorGraph(std::vector<CorridorNode> nodes, std::vector<std::uint32_t> offsets, std::vector<CorridorEdge> edges,
                std::vector<RestrictionTriple> turn_restrictions);

  CorridorGraph(CorridorGraph&&) noexcept = default;
  CorridorGraph& operator=(CorridorGraph&&) noexcept = default;
  CorridorGraph(const CorridorGraph&) = delete;  // large: shared, never copied
  CorridorGraph& operator=(const CorridorGraph&) = delete;
  ~CorridorGraph();

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // The sum of the out-edge list lengths.
  std::size_t edge_count() const { return out_.size(); }
  const std::vector<CorridorNode>& nodes() const { return nodes_; }
  NodeField<std::int64_t, &CorridorNode::osm_id> osm_ids() const { return NodeField<std::int64_t, &CorridorNode::osm_id>(nodes_); }
  NodeField<float, &CorridorNode::lat> lat() const { return NodeField<float, &CorridorNode::lat>(nodes_); }
  NodeField<float, &CorridorNode::lon> lon() const { return NodeField<float, &CorridorNode::lon>(nodes_); }
  // v < node_count().
  std::span<const CorridorEdge> out_edges(std::uint32_t v) const {
    return {out_.data() + out_offsets_[v], out_.data() + out_offsets_[v + 1]};
  }
  // All out-edges by source; edge index e is out_edges_flat()[e].
  std::span<const CorridorEdge> out_edges_flat() const { return out_; }
  std::uint32_t first_out_edge_index(std::uint32_t v) const { return out_offsets_[v]; }
  // A hint that node v's out-edge offsets are read soon.
  void prefetch_out_offset(std::uint32_t v) const { __builtin_prefetch(&out_offsets_[v]); }
  // v < node_count().
  InEdges in_edges(std::uint32_t v) const {
    return {out_.data(), std::span<const InEdge>(in_.data() + in_offsets_[v], in_.data() + in_offsets_[v + 1])};
  }
  std::span<const InEdge> in_edge_refs(std::uint32_t v) const {
    return {in_.data() + in_offsets_[v], in_.data() + in_offsets_[v + 1]};
  }
  // Positions [first, end) of node v's incoming references among all of them, by target.
  std::pair<std::uint32_t, std::uint32_t> in_positions(std::uint32_t v) const {
    return {in_offsets_[v], in_offsets_[v + 1]};
  }
  InEdge in_entry(std::uint32_t position) const { return in_[position]; }
  const std::vector<std::uint32_t>& in_degree() const { return in_degree_; }
  const std::vector<RestrictionTriple>& turn_restrictions() const { return turn_restrictions_; }

  // The cheapest path from start to end within a budget of max_steps clamped to
  // 1 .. 30,000,000. Node search without restrictions, (previous OSM id, node)
  // state search with them. Indices outside the graph give NodeOutOfRange.
  std::expected<RouteSearchResult, RouteFindError> find_route(std::uint32_t start, std::uint32_t end,
                                                              const RoutingProfile& profile, std::size_t max_steps,
                                                              SearchWorkspace& workspace,
                                                              const vantrel::common::CancellationToken& cancel = {}) const;
  std::expected<RouteSearchResult, RouteFindError> find_route(std::uint32_t start, std::uint32_t end,
                                                              const RoutingProfile& profile,
                                                              std::size_t max_steps) const;

  // One leg of a route through waypoints on a corridor merged from partitions:
  // a bidirectional node A* (meeting at nodes settled in both directions) when
  // the graph has no turn bans, else the (previous OSM id, node) state search
  // starting behind `previous_osm` (the node before `from` on the previous leg,
  // or kNoPreviousNode). A budget of 0 fails at once; any failure is
  // Unreachable (or Cancelled). from != to, both inside the graph.
  static constexpr std::int64_t kNoPreviousNode = std::numeric_limits<std::int64_t>::min();
  std::expected<RouteSearchResult, RouteFindError> find_leg(std::uint32_t from, std::uint32_t to,
                                                            std::int64_t previous_osm, const RoutingProfile& profile,
                                                            std::size_t max_steps, SearchWorkspace& workspace,
                                                            const vantrel::common::CancellationToken& cancel = {}) const;

  // The nearest usable node within radius_m of the station that a car can reach
  // off the mainline (motorway, trunk and their links); failing that, the
  // nearest usable node. Earlier nodes win ties.
  std::optional<NodeDistance> snap_station(const ChargingStation& station, double radius_m) const;

  // The nearest usable node within radius_m; the lower index wins ties.
  std::optional<std::uint32_t> snap_coord_routable(double lat, double lon, double radius_m) const;

  // Calls visit(v) for every node within radius_m metres of (lat, lon) and for
  // some more, in no particular order (the return value of visit is ignored).
  void visit_nodes_near(double lat, double lon, double radius_m, NodePredicate visit) const;

  // A copy of the first out-edge of `from`, in stored order, that leads to `to`;
  // none when there is none or `from` is outside the graph.
  std::optional<GraphEdge> find_out_edge(std::uint32_t from, std::uint32_t to) const;

  // Usable for snapping: at least one out-edge and at least one edge entering.
  bool is_usable(std::uint32_t v) const { return !out_edges(v).empty() && in_degree_[v] > 0; }

  // What the searches keep of this graph.
  search_detail::SearchTables* search_tables() const { return search_tables_.get(); }
  std::shared_ptr<const search_detail::SearchTables> search_tables_handle() const { return search_tables_; }

private:
  void derive_incoming();
  double distance_to(std::uint32_t v, double lat, double lon) const;

  std::vector<CorridorNode> nodes_;
  std::vector<std::uint32_t> out_offsets_{0};
  std::vector<CorridorEdge> out_;
  std::vector<std::uint32_t> in_offsets_{0};
  std::vector<InEdge> in_;  // (source, out-edge index), by target
  std::vector<std::uint32_t> in_degree_;
  std::vector<RestrictionTriple> turn_restrictions_;
  std::shared_ptr<search_detail::SearchTables> search_tables_;
  std::shared_ptr<const corridor_detail::CorridorLookups> lookups_;
};

// The largest budget a corridor search accepts.
inline constexpr std::size_t kCorridorMaxSteps = 30'000'000;

}  // namespace velmora_routing
