#pragma once
// Routing waypoints leg by leg on one mapped graph: each waypoint is snapped to a
// routable node within 5 km (later ones preferring nodes in the direction of
// travel), each leg searched on its own and the legs joined.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "routing/graph_manager.hpp"
#include "routing/types.hpp"
#include "vantrel/common/cancellation.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace vantrel::routing {

// Carries a route across a change of graph: it enters at the entry node, coming from the approach node.
struct Stitch {
  std::int64_t approach_osm_id = 0;
  std::int64_t entry_osm_id = 0;
};

// Snaps the waypoints, searches leg by leg on the session's graph and joins the
// legs. The searches run in the caller's workspace and poll the token between
// waypoints and legs and inside each search; a raised `cancel` ends the call
// with kRouteCancelled. Without a workspace, a fresh one is used.
common::Result<LegRoute> calculate_route_on_active_graph(const GraphSession& session,
                                                         const std::optional<Stitch>& stitch,
                                                         std::span<const LatLon> waypoints,
                                                         const velmora_routing::RoutingProfile& profile,
                                                         std::size_t max_steps,
                                                         velmora_routing::SearchWorkspace& workspace,
                                                         const common::CancellationToken& cancel = {});
common::Result<LegRoute> calculate_route_on_active_graph(const GraphSession& session,
                                                         const std::optional<Stitch>& stitch,
                                                         std::span<const LatLon> waypoints,
                                                         const velmora_routing::RoutingProfile& profile,
                                                         std::size_t max_steps,
                                                         const common::CancellationToken& cancel = {});
// The same on the manager's active graph as it is now.
common::Result<LegRoute> calculate_route_on_active_graph(const GraphManager& manager,
                                                         const std::optional<Stitch>& stitch,
                                                         std::span<const LatLon> waypoints,
                                                         const velmora_routing::RoutingProfile& profile,
                                                         std::size_t max_steps);

}  // namespace vantrel::routing
