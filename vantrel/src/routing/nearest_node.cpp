// The nearest routable node of a coordinate.

#include "routing/nearest_node.hpp"

#include "routing/mapped_file_guard.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::routing {

using velmora_routing::MappedGraph;

common::Result<std::optional<NearestRoutableNode>> find_nearest_routable_by_coordinates(GraphManager& manager,
                                                                                        double lat, double lon,
                                                                                        double radius_m) {
  GraphSession session = manager.begin_graph_session();
  const LatLon point{lat, lon};
  // The switch may open a graph file and the search reads the graph: a file
  // truncated meanwhile ends this call, not the process.
  return guard_mapped_reads([&]() -> common::Result<std::optional<NearestRoutableNode>> {
    if (auto switched = manager.maybe_switch_graph_for_waypoints(session, std::span(&point, 1)); !switched) {
      return common::fail(std::move(switched.error()));
    }
    if (!session.graph) return common::fail(std::string(kNoGraphLoaded));
    const MappedGraph& graph = *session.graph;
    const auto routable = [&graph](std::uint32_t v) { return graph.is_routable_any_direction(v); };
    const auto found = graph.find_nearest(lat, lon, radius_m, routable);
    if (!found) return std::optional<NearestRoutableNode>();
    return NearestRoutableNode{graph.node_osm_id(found->node), graph.node_lat(found->node),
                               graph.node_lon(found->node), found->distance_m};
  });
}

}  // namespace vantrel::routing
