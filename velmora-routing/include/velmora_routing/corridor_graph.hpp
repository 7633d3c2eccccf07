#pragma once
// A small road graph held entirely in memory: the nodes and edges of a corridor
// around a route, cut out of one or several partition graphs. It has its own A*
// search (same profiles, result and errors as the mapped graph's search, without
// approach, edge-pair restrictions or U-turn costs), station and coordinate
// snaps, and single-edge lookups.
//
// Immutable after construction: any number of searches and snaps may run on one
// shared instance at once, each with its own working state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "velmora_routing/graph.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing {

class RoutingProfile;
struct ChargingStation;

class CorridorGraph {
public:
  // All vectors are indexed by the corridor's node index; edge targets are
  // corridor node indices. Edges carry their raw class and country codes, as
  // MappedGraph::edge fills them: the costs are computed from those.
  // Throws std::logic_error naming both lengths when lat, lon, out_edges or
  // in_degree (checked in that order) differs in length from osm_ids: that is
  // a programming error of the caller, and it must end only the caller's task.
  // The triples are sorted.
  CorridorGraph(std::vector<std::int64_t> osm_ids, std::vector<float> lat, std::vector<float> lon,
                std::vector<std::vector<GraphEdge>> out_edges, std::vector<std::uint32_t> in_degree,
                std::vector<RestrictionTriple> turn_restrictions);

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(osm_ids_.size()); }
  const std::vector<std::int64_t>& osm_ids() const { return osm_ids_; }
  const std::vector<float>& lat() const { return lat_; }
  const std::vector<float>& lon() const { return lon_; }
  const std::vector<std::vector<GraphEdge>>& out_edges() const { return out_edges_; }
  const std::vector<std::uint32_t>& in_degree() const { return in_degree_; }
  const std::vector<RestrictionTriple>& turn_restrictions() const { return turn_restrictions_; }

  // The cheapest path from start to end within a budget of max_steps clamped to
  // 1 .. 30,000,000. Node search without restrictions, (previous OSM id, node)
  // state search with them. Indices outside the graph give NodeOutOfRange.
  std::expected<RouteSearchResult, RouteFindError> find_route(std::uint32_t start, std::uint32_t end,
                                                              const RoutingProfile& profile,
                                                              std::size_t max_steps) const;

  // The nearest usable node within radius_m of the station that a car can reach
  // off the mainline (motorway, trunk and their links); failing that, the
  // nearest usable node. Earlier nodes win ties.
  std::optional<NodeDistance> snap_station(const ChargingStation& station, double radius_m) const;

  // The nearest usable node within radius_m; the lower index wins ties.
  std::optional<std::uint32_t> snap_coord_routable(double lat, double lon, double radius_m) const;

  // A copy of the first out-edge of `from`, in stored order, that leads to `to`;
  // none when there is none or `from` is outside the graph.
  std::optional<GraphEdge> find_out_edge(std::uint32_t from, std::uint32_t to) const;

  // Usable for snapping: at least one out-edge and at least one edge entering.
  bool is_usable(std::uint32_t v) const { return !out_edges_[v].empty() && in_degree_[v] > 0; }

private:
  double distance_to(std::uint32_t v, double lat, double lon) const;

  std::vector<std::int64_t> osm_ids_;
  std::vector<float> lat_;
  std::vector<float> lon_;
  std::vector<std::vector<GraphEdge>> out_edges_;
  std::vector<std::uint32_t> in_degree_;
  std::vector<RestrictionTriple> turn_restrictions_;
};

// The largest budget a corridor search accepts.
inline constexpr std::size_t kCorridorMaxSteps = 30'000'000;

}  // namespace velmora_routing
