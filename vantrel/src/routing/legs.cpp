// Routing waypoints leg by leg on one mapped graph.

#include "routing/legs.hpp"

#include <cmath>

#include <fmt/format.h>

#include "routing/graph_lookup.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/numeric.hpp"
#include "velmora_routing/router.hpp"

namespace vantrel::routing {
namespace {

// Turns waypoints into one joined route on a single graph, in three passes. The first snaps each
// waypoint to a node, the second searches between neighbouring nodes and joins the paths, and the
// third walks the joined path to collect ids, geometry, length and climb. Each leg hands the next
// the node it arrived from, and a stitch supplies that node for the first leg when the route comes
// from another graph. The other overloads only provide a workspace or a session and forward to the
// full one.
constexpr common::log::Logger log("vantrel::routing::graph");

using common::log::plain;
using velmora_routing::MappedGraph;
using velmora_routing::NodeDistance;
using velmora_routing::RoutingProfile;

// The error texts below spell this out as 5km, so they have to change with it.
constexpr double kSnapRadiusM = 5000.0;
constexpr double kSnapHeadingWeight = 6.0;

std::int64_t whole_metres(double metres) { return common::saturating_cast<std::int64_t>(std::round(metres)); }

}  // namespace

common::Result<LegRoute> calculate_route_on_active_graph(const GraphSession& session,
                                                         const std::optional<Stitch>& stitch,
                                                         std::span<const LatLon> waypoints,
                                                         const RoutingProfile& profile, std::size_t max_steps,
                                                         velmora_routing::SearchWorkspace& workspace,
                                                         const common::CancellationToken& cancel) {
  if (!session.graph) return common::fail(std::string(kNoGraphLoaded));
  if (waypoints.empty()) return common::fail("At least 2 waypoints required for route calculation");
  const MappedGraph& graph = *session.graph;
  const auto routable = [&graph](std::uint32_t v) { return graph.is_routable_any_direction(v); };

  std::vector<std::uint32_t> nodes;
  nodes.reserve(waypoints.size());
  for (std::size_t i = 0; i < waypoints.size(); ++i) {
    if (cancel.cancelled()) return common::fail(route_cancelled_error());
    const LatLon wp = waypoints[i];
    std::optional<NodeDistance> snap;
    if (i == 0 && stitch) {
      // The entry node wherever it lies: the route must continue exactly where the previous piece ended.
      if (const auto entry = graph.find_routable_node_by_osm_id(stitch->entry_osm_id)) {
        // The distance is measured only for the log line; no radius limits it here.
        snap = NodeDistance{*entry, common::haversine_m(wp.lat, wp.lon, graph.node_lat(*entry), graph.node_lon(*entry))};
      } else {
        snap = graph.find_nearest(wp.lat, wp.lon, kSnapRadiusM, routable);
      }
      if (!snap) {
        return common::fail(
            fmt::format("No routable node within 5km of waypoint 0 ({}, {}) (stitch entry osm {} missing in this "
                        "partition)",
                        plain(wp.lat), plain(wp.lon), stitch->entry_osm_id));
      }
    } else {
      if (i > 0) {
        // The direction of travel is taken from the previous waypoint as given, not from the node
        // it was snapped to.
        const LatLon ref = waypoints[i - 1];
        snap = graph.find_nearest_corridor_aligned(wp.lat, wp.lon, kSnapRadiusM, ref.lat, ref.lon, kSnapHeadingWeight);
      }
      // Serves the first waypoint of an unstitched route, and later ones for which the aligned
      // search found nothing.
      if (!snap) snap = graph.find_nearest(wp.lat, wp.lon, kSnapRadiusM, routable);
      if (!snap) {
        return common::fail(fmt::format("No routable node found within 5km of waypoint {} ({}, {})", i, plain(wp.lat),
                                        plain(wp.lon)));
      }
    }
    log.info("  Waypoint {} ({}, {}) -> node {} (snap {}m){}{}", i, plain(wp.lat), plain(wp.lon),
             graph.node_osm_id(snap->node), whole_metres(snap->distance_m), i > 0 ? " (corridor-aligned)" : "",
             i == 0 && stitch ? " (partition stitch)" : "");
    nodes.push_back(snap->node);
  }

  LegRoute route;
  std::vector<std::uint32_t> path;
  std::optional<std::int64_t> approach;
  if (stitch) approach = stitch->approach_osm_id;
  route.waypoint_indices.reserve(nodes.size());
  route.waypoint_indices.push_back(0);
  for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
    if (cancel.cancelled()) return common::fail(route_cancelled_error());
    auto leg = velmora_routing::find_route_with_approach(graph, nodes[k], nodes[k + 1], profile, max_steps, approach,
                                                         workspace, cancel);
    if (!leg) {
      // A cancel raised inside the search is reported with the same error as one seen between
      // legs, without the waypoint text.
      if (leg.error().is_cancelled()) return common::fail(route_cancelled_error());
      return common::fail(fmt::format("Between waypoints {} and {}: {}", k, k + 1, leg.error().message()));
    }
    const auto& p = leg->path;
    // A leg A, B, C hands B to the next search, which starts at C. It is kept as an OSM id, the
    // same form a stitch uses. A leg of fewer than two nodes has no such node and clears it.
    approach = p.size() >= 2 ? std::optional(graph.node_osm_id(p[p.size() - 2])) : std::nullopt;
    // A leg starts on the node where the last one ended, so that node is skipped: A, B, C and then
    // C, D join to A, B, C, D, with waypoint indices 0, 2, 3. An empty leg must take the begin()
    // branch, as stepping past its start would be undefined.
    path.insert(path.end(), path.empty() || p.empty() ? p.begin() : p.begin() + 1, p.end());
    route.waypoint_indices.push_back(path.empty() ? 0 : path.size() - 1);
    route.cost += leg->cost;
    route.explored += leg->pops;
  }
  // With a single waypoint no leg was searched and the path is empty, so the leading 0 would point
  // at no node.
  if (nodes.size() < 2) route.waypoint_indices.clear();

  route.osm_node_ids.reserve(path.size());
  route.geometry.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::uint32_t v = path[i];
    route.osm_node_ids.push_back(graph.node_osm_id(v));
    route.geometry.push_back({graph.node_lat(v), graph.node_lon(v)});
    if (i == 0) continue;
    // The path holds nodes only, so the edge of each step is looked up again. A step without one
    // keeps its geometry point but adds no length or climb.
    const auto e = first_edge_between(graph, path[i - 1], v);
    if (!e) continue;
    const auto edge = graph.edge(*e);
    route.distance_m += edge.length_m;
    if (edge.has_elevation) {
      const double diff = static_cast<double>(edge.elev_to_m) - static_cast<double>(edge.elev_from_m);
      if (diff > 0) {
        route.ascent_m += diff;
      } else {
        // The difference is zero or negative here, so subtracting it makes descent grow as a
        // positive figure: from 120 m to 100 m adds 20.
        route.descent_m -= diff;
      }
    }
  }
  return route;
}

common::Result<LegRoute> calculate_route_on_active_graph(const GraphSession& session,
                                                         const std::optional<Stitch>& stitch,
                                                         std::span<const LatLon> waypoints,
                                                         const RoutingProfile& profile, std::size_t max_steps,
                                                         const common::CancellationToken& cancel) {
  // Lives for this call alone; a caller with many routes can pass its own to the overload above.
  velmora_routing::SearchWorkspace workspace;
  return calculate_route_on_active_graph(session, stitch, waypoints, profile, max_steps, workspace, cancel);
}

common::Result<LegRoute> calculate_route_on_active_graph(const GraphManager& manager,
                                                         const std::optional<Stitch>& stitch,
                                                         std::span<const LatLon> waypoints,
                                                         const RoutingProfile& profile, std::size_t max_steps) {
  // Held in a local until the search returns, since the search works in it by reference. The
  // session is a temporary that lasts just as long, so a switch of the active graph meanwhile does
  // not change the graph being searched.
  const auto workspace = manager.search_workspaces().acquire();
  return calculate_route_on_active_graph(manager.begin_graph_session(), stitch, waypoints, profile, max_steps,
                                         *workspace);
}

}  // namespace vantrel::routing
