#pragma once
// The merged corridor graph: the partition graphs around a long route glued
// into one in-memory graph (nodes with the same OSM id become one, duplicate
// edges of overlapping partitions collapse, the turn bans of all partitions
// apply), and the route search on it.
//
// The graph owns copies of everything it needs: it is independent of the
// partition graphs once built, immutable, and any number of searches may share
// it. Searches run on the calling thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routing/partition_selection.hpp"
#include "vantrel/common/cancellation.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {

class GraphManager;

// An edge of the merged graph: the fields of a road-graph edge, with the class
// and country kept as their codes and `target` a merged node index.
struct MergedEdge {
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

  static MergedEdge from_graph_edge(const velmora_routing::GraphEdge& edge, std::uint32_t target);
  // The same edge as the profiles price it.
  velmora_routing::GraphEdge to_graph_edge() const;

  bool operator==(const MergedEdge&) const = default;
};

struct MergedNode {
  std::int64_t osm_id = 0;
  float lat = 0.0f;
  float lon = 0.0f;

  bool operator==(const MergedNode&) const = default;
};

class MergedCorridorGraph {
public:
  MergedCorridorGraph() = default;
  // From per-node out-edge lists (targets are node indices below nodes.size()).
  // The incoming lists and degrees are derived; the triples are sorted and
  // deduplicated.
  MergedCorridorGraph(std::vector<MergedNode> nodes, const std::vector<std::vector<MergedEdge>>& out_edges,
                      std::vector<velmora_routing::RestrictionTriple> turn_restrictions);
  // The same from the out-edges laid out by source: node v's edges are
  // edges[offsets[v] .. offsets[v + 1]). Both throw std::logic_error when the
  // offsets or a target do not fit the nodes.
  MergedCorridorGraph(std::vector<MergedNode> nodes, std::vector<std::uint32_t> offsets, std::vector<MergedEdge> edges,
                      std::vector<velmora_routing::RestrictionTriple> turn_restrictions);

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // The sum of the out-edge list lengths.
  std::size_t edge_count() const { return out_.size(); }
  const std::vector<MergedNode>& nodes() const { return nodes_; }
  std::span<const MergedEdge> out_edges(std::uint32_t v) const {
    return {out_.data() + out_offsets_[v], out_.data() + out_offsets_[v + 1]};
  }
  // Copies of the edges entering v with `target` set to their source, by
  // ascending source, then out-edge order.
  std::span<const MergedEdge> in_edges(std::uint32_t v) const {
    return {in_.data() + in_offsets_[v], in_.data() + in_offsets_[v + 1]};
  }
  const std::vector<std::uint32_t>& in_degree() const { return in_degree_; }
  // Sorted, without duplicates.
  const std::vector<velmora_routing::RestrictionTriple>& turn_restrictions() const { return turn_restrictions_; }

private:
  std::vector<MergedNode> nodes_;
  std::vector<std::uint32_t> out_offsets_{0};
  std::vector<MergedEdge> out_;
  std::vector<std::uint32_t> in_offsets_{0};
  std::vector<MergedEdge> in_;
  std::vector<std::uint32_t> in_degree_;
  std::vector<velmora_routing::RestrictionTriple> turn_restrictions_;
};

// A partition of a corridor whose graph file is missing or unreadable.
struct MissingPartition {
  std::string id;
  std::filesystem::path path;
  std::string error;  // what the file system reported
};

// What merging a corridor gave: the graph; or nothing, for an empty list or when no
// node was found; or, instead of a graph, the first partition whose graph file is
// missing: a merge without it would not hold the corridor, and a route on it could
// stop short of a waypoint that lies in the missing part.
struct MergedCorridorBuild {
  std::optional<MergedCorridorGraph> graph;
  std::optional<MissingPartition> missing;
};

// Merges the graphs of the partitions, in list order. A graph file whose metadata
// cannot be read is reported as missing; a graph that cannot be opened fails the
// whole build.
common::Result<MergedCorridorBuild> build_merged_corridor_graph(GraphManager& manager,
                                                                std::span<const CorridorPartition> partitions);

// A route through waypoints on a merged graph.
struct MergedRoute {
  std::vector<std::int64_t> osm_node_ids;
  std::vector<LatLon> geometry;
  double distance_m = 0.0;
  double cost = 0.0;
  std::size_t explored = 0;
  double ascent_m = 0.0;
  double descent_m = 0.0;
  std::vector<std::uint32_t> path;  // merged node indices
};

// Snaps each waypoint within 12 km (later ones preferring nodes in the
// direction of travel), then searches leg by leg: a bidirectional A* without
// turn bans, a (previous OSM id, node) state search with them; a ban also
// holds across an intermediate waypoint. A raised `cancel` ends it between
// waypoints and legs with kRouteCancelled.
common::Result<MergedRoute> calculate_route_on_merged_graph(const MergedCorridorGraph& graph,
                                                           std::span<const LatLon> waypoints,
                                                           const velmora_routing::RoutingProfile& profile,
                                                           std::size_t max_steps,
                                                           const common::CancellationToken& cancel = {});

// The profile's remaining-cost estimate for the great-circle distance between
// two merged nodes (indices below nodes.size()).
double merged_heuristic(std::span<const MergedNode> nodes, std::uint32_t node, std::uint32_t target,
                        const velmora_routing::RoutingProfile& profile);

}  // namespace vantrel::routing
