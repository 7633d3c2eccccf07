#pragma once
// The route pipeline: a route through two or more waypoints over a coarse
// whole-region graph and regional partition graphs. In order, the first stage
// that yields a route ends it: one partition holding every waypoint; the coarse
// route C, from which every later stage starts; merged corridor graphs of the
// partitions around C (tight, expanded, then wide fixed buffers); and a
// refinement that routes short pieces of C on single partitions and stitches
// them. With one graph file and no manifest it is one search on that graph.
//
// Every switch and search of one call runs on that call's graph session, so
// concurrent pipelines never search a graph another call switched to.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "routing/graph_manager.hpp"
#include "routing/merged_corridor.hpp"

namespace vantrel::routing {

// The merged graph a route was found on, with the route as its node indices.
struct MergedCorridorRoute {
  std::shared_ptr<const MergedCorridorGraph> graph;
  std::vector<std::uint32_t> path;
};

struct RouteFastOutcome {
  std::vector<std::int64_t> osm_node_ids;
  std::vector<LatLon> geometry;
  // Present only for a route found on a merged corridor graph.
  std::optional<MergedCorridorRoute> merged_corridor;
  double distance_m = 0.0;
  double cost = 0.0;  // in the profile's unit
  std::size_t explored = 0;
  double ascent_m = 0.0;
  double descent_m = 0.0;
};

// A raised `cancel` (the caller has gone) ends the pipeline between stages,
// waypoints and legs, and inside a search, with the error kRouteCancelled.
// Every search of the call runs in `workspace`, or without one in a workspace
// leased from the manager for the call.
common::Result<RouteFastOutcome> calculate_route_fast_outcome(GraphManager& manager, std::span<const LatLon> waypoints,
                                                              std::string_view profile_name, std::size_t max_steps,
                                                              const std::optional<TollAvoidanceMap>& toll_overrides,
                                                              std::optional<std::int32_t> ev_objective,
                                                              const common::CancellationToken& cancel = {},
                                                              velmora_routing::SearchWorkspace* workspace = nullptr);

// Merges the partitions and routes the waypoints on the result. No route for an
// empty list, when nothing merged, when a partition's graph file is missing, or
// when the search fails (each logged under `label`); an error when a partition
// graph cannot be opened or `cancel` was raised.
common::Result<std::optional<RouteFastOutcome>> try_route_on_merged_partitions(
    GraphManager& manager, std::span<const CorridorPartition> partitions, std::span<const LatLon> waypoints,
    const velmora_routing::RoutingProfile& profile, std::string_view label, std::size_t max_steps,
    const common::CancellationToken& cancel = {}, velmora_routing::SearchWorkspace* workspace = nullptr);

// Corridor widths around a coarse route of the given length: the tight and
// expanded buffers in km, and the wide buffers in km (none up to 100 km).
struct CorridorWidths {
  double tight_km = 0.0;
  double expanded_km = 0.0;
  std::vector<double> wide_buffers_km;
};
CorridorWidths corridor_widths(double coarse_distance_m);

}  // namespace vantrel::routing
