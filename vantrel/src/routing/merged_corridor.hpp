#pragma once
// The merged corridor graph: the partition graphs around a long route glued
// into one in-memory graph (nodes with the same OSM id become one, duplicate
// edges of overlapping partitions collapse, the turn bans of all partitions
// apply), and the route search on it.
//
// The graph owns copies of everything it needs: it is independent of the
// partition graphs once built, immutable, and any number of searches may share
// it. Searches run on the calling thread, in the caller's workspace.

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
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {

class GraphManager;

// The merged graph is a corridor graph: its nodes, edges (targets are merged
// node indices) and turn bans are laid out as the library's searches and the
// EV planners read them, so the route's corridor goes to the EV planner as it
// is.
using MergedEdge = velmora_routing::CorridorEdge;
using MergedNode = velmora_routing::CorridorNode;

class MergedCorridorGraph : public velmora_routing::CorridorGraph {
public:
  // From nodes and out-edge lists, or from out-edges laid out by source (see
  // CorridorGraph): the incoming edges and degrees are derived; the triples
  // are sorted and deduplicated.
  using CorridorGraph::CorridorGraph;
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
// holds across an intermediate waypoint.
// Runs its searches in the caller's workspace (or a fresh one) and polls the
// token between and inside them; a raised `cancel` ends it with kRouteCancelled.
common::Result<MergedRoute> calculate_route_on_merged_graph(const MergedCorridorGraph& graph,
                                                           std::span<const LatLon> waypoints,
                                                           const velmora_routing::RoutingProfile& profile,
                                                           std::size_t max_steps,
                                                           velmora_routing::SearchWorkspace& workspace,
                                                           const common::CancellationToken& cancel = {});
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
