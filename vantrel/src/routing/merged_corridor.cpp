// Merged corridor graph: building it from partition graphs, and routes through waypoints on it.

#include "routing/merged_corridor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "routing/graph_manager.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/numeric.hpp"
#include "velmora_routing/router.hpp"

namespace vantrel::routing {
namespace {

constexpr common::log::Logger log("vantrel::routing::graph");

using common::log::plain;
using velmora_routing::GraphEdge;
using velmora_routing::RestrictionTriple;
using velmora_routing::RoutingProfile;

constexpr double kSnapRadiusM = 12'000.0;
constexpr double kHeadingWeight = 6.0;
// Merged node index "none".
constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Building.

// What makes two partition edges the same merged edge (the source is implied:
// keys are compared among the edges of one source). Classes and countries that
// the tables do not know compare as "none", like their decoded names.
struct EdgeKey {
  std::uint32_t target;
  std::int32_t length_dm;
  std::int32_t extra;
  std::uint16_t elev_from_dm;
  std::uint16_t elev_to_dm;
  std::uint8_t highway;
  std::uint8_t country;
  std::uint8_t maxspeed_kmh;
  std::uint8_t flags;

  bool operator==(const EdgeKey&) const = default;
};

struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& k) const noexcept {
    std::uint64_t x = (std::uint64_t{k.target} << 32) ^ static_cast<std::uint32_t>(k.length_dm);
    x ^= (std::uint64_t{k.elev_from_dm} << 48) ^ (std::uint64_t{k.elev_to_dm} << 32) ^
         static_cast<std::uint32_t>(k.extra);
    x ^= (std::uint64_t{k.highway} << 24) ^ (std::uint64_t{k.country} << 16) ^ (std::uint64_t{k.maxspeed_kmh} << 8) ^
         k.flags;
    x *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x ^ (x >> 29));
  }
};

// Tenths rounded half away from zero; the product is taken in f32, as the field is.
std::int32_t tenths_i32(float value) { return common::saturating_cast<std::int32_t>(std::round(value * 10.0f)); }
std::uint16_t tenths_u16(float value) { return common::saturating_cast<std::uint16_t>(std::round(value * 10.0f)); }

EdgeKey identity(const MergedEdge& e) {
  const bool known_class = e.highway_code < velmora_routing::kHighwayNames.size();
  const bool known_country = e.country_code >= 1 && e.country_code <= velmora_routing::kCountryCodes.size();
  return {e.target,
          tenths_i32(e.length_m),
          e.extra,
          tenths_u16(e.elev_from_m),
          tenths_u16(e.elev_to_m),
          static_cast<std::uint8_t>(known_class ? e.highway_code : 255),
          static_cast<std::uint8_t>(known_country ? e.country_code : 0),
          e.maxspeed_kmh,
          static_cast<std::uint8_t>((e.toll ? 1 : 0) | (e.flag1 ? 2 : 0) | (e.flag2 ? 4 : 0))};
}

// Keeps the first edge of every identity among edges[first, end), in order;
// returns the new end.
std::uint32_t keep_first_of_each(std::vector<MergedEdge>& edges, std::uint32_t first, std::uint32_t end,
                                 std::uint32_t out, std::unordered_set<EdgeKey, EdgeKeyHash>& seen) {
  // Most nodes have a handful of edges: compare directly below this count, with
  // the identities of the edges kept so far at hand.
  constexpr std::uint32_t kLinearLimit = 24;
  const bool hashed = end - first > kLinearLimit;
  if (hashed) seen.clear();
  std::array<EdgeKey, kLinearLimit> kept;
  std::uint32_t kept_count = 0;
  for (std::uint32_t i = first; i < end; ++i) {
    const EdgeKey key = identity(edges[i]);
    bool duplicate = false;
    if (hashed) {
      duplicate = !seen.insert(key).second;
    } else {
      duplicate = std::find(kept.begin(), kept.begin() + kept_count, key) != kept.begin() + kept_count;
      if (!duplicate) kept[kept_count++] = key;
    }
    if (!duplicate) edges[out++] = edges[i];
  }
  return out;
}

// For each of `ids` (the nodes of all graphs, in enumeration order), the
// position of the first node with the same OSM id. A sort by id (least
// significant digit first, so equal ids keep their order) rather than a hash
// table: the nodes of a corridor run to millions, and a sort reads them in order.
std::vector<std::uint32_t> first_of_each_id(const std::vector<std::int64_t>& ids) {
  struct Keyed {
    std::uint64_t key;  // sorts as the signed id does
    std::uint32_t at;
  };
  const std::size_t n = ids.size();
  std::vector<Keyed> order(n);
  std::vector<Keyed> spare(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = {static_cast<std::uint64_t>(ids[i]) ^ (std::uint64_t{1} << 63), i};
  constexpr int kBits = 16;
  constexpr std::uint64_t kDigit = (std::uint64_t{1} << kBits) - 1;
  std::vector<std::uint32_t> count((std::size_t{1} << kBits) + 1);
  for (int shift = 0; shift < 64; shift += kBits) {
    std::fill(count.begin(), count.end(), 0u);
    for (const Keyed& k : order) ++count[((k.key >> shift) & kDigit) + 1];
    // A digit that all ids share (the high ones, mostly) orders nothing.
    if (std::ranges::find(count, static_cast<std::uint32_t>(n)) != count.end()) continue;
    for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (const Keyed& k : order) spare[count[(k.key >> shift) & kDigit]++] = k;
    order.swap(spare);
  }
  std::vector<std::uint32_t> first(n);
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && order[b].key == order[a].key) ++b;
    for (std::size_t c = a; c < b; ++c) first[order[c].at] = order[a].at;
    a = b;
  }
  return first;
}

// Bearing difference in degrees, 0 to 180.
double bearing_difference(double a, double b) {
  double diff = std::fmod(std::fabs(a - b), 360.0);
  if (diff > 180.0) diff = 360.0 - diff;
  return diff;
}

}  // namespace

// ---------------------------------------------------------------------------

common::Result<MergedCorridorBuild> build_merged_corridor_graph(GraphManager& manager,
                                                                std::span<const CorridorPartition> partitions) {
  if (partitions.empty()) return MergedCorridorBuild{};
  std::vector<GraphHandle> graphs;
  for (const CorridorPartition& partition : partitions) {
    std::error_code ec;
    const auto status = std::filesystem::status(partition.path, ec);
    if (ec || !std::filesystem::exists(status)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return MergedCorridorBuild{std::nullopt, MissingPartition{partition.id, partition.path, ec.message()}};
    }
    auto graph = manager.get_partition_graph_cached(partition.path);
    if (!graph) return std::unexpected(std::move(graph.error()));
    graphs.push_back(std::move(*graph));
  }

  // Nodes in order of first appearance; per graph, its node index → merged index.
  std::size_t total_nodes = 0;
  for (const auto& g : graphs) total_nodes += g->node_count();
  if (total_nodes == 0) return MergedCorridorBuild{};
  if (total_nodes >= kNoIndex) return common::fail("Merged corridor graph: too many nodes");
  std::vector<MergedNode> nodes;
  nodes.reserve(total_nodes);
  std::vector<std::vector<std::uint32_t>> merged_index(graphs.size());
  {
    std::vector<std::int64_t> ids;
    ids.reserve(total_nodes);
    for (const auto& g : graphs) {
      for (std::uint32_t v = 0; v < g->node_count(); ++v) ids.push_back(g->node_osm_id(v));
    }
    const std::vector<std::uint32_t> first = first_of_each_id(ids);
    ids = {};
    std::vector<std::uint32_t> index_at(total_nodes);
    std::uint32_t at = 0;
    for (std::size_t k = 0; k < graphs.size(); ++k) {
      const velmora_routing::MappedGraph& g = *graphs[k];
      merged_index[k].resize(g.node_count());
      for (std::uint32_t v = 0; v < g.node_count(); ++v, ++at) {
        if (first[at] == at) {
          index_at[at] = static_cast<std::uint32_t>(nodes.size());
          nodes.push_back({g.node_osm_id(v), g.node_lat(v), g.node_lon(v)});
        } else {
          index_at[at] = index_at[first[at]];
        }
        merged_index[k][v] = index_at[at];
      }
    }
  }

  // Edges laid out by merged source, keeping the enumeration order (graph,
  // node, stored edge) within each source, then the first of each identity.
  // An edge whose target lies outside its file's nodes is damage and skipped.
  const auto for_each_edge = [&](auto visit) {
    for (std::size_t k = 0; k < graphs.size(); ++k) {
      const velmora_routing::MappedGraph& g = *graphs[k];
      for (std::uint32_t v = 0; v < g.node_count(); ++v) {
        const auto range = g.out_edge_range(v);
        for (std::uint32_t e = range.first; e < range.end; ++e) visit(k, v, e);
      }
    }
  };
  const std::size_t n = nodes.size();
  std::vector<std::uint32_t> offsets(n + 1, 0);
  std::uint64_t total_edges = 0;
  for_each_edge([&](std::size_t k, std::uint32_t v, std::uint32_t e) {
    if (graphs[k]->edge_target(e) >= graphs[k]->node_count()) return;
    ++offsets[merged_index[k][v] + 1];
    ++total_edges;
  });
  if (total_edges >= kNoIndex) return common::fail("Merged corridor graph: too many edges");
  for (std::size_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  std::vector<MergedEdge> edges(total_edges);
  {
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for_each_edge([&](std::size_t k, std::uint32_t v, std::uint32_t e) {
      const GraphEdge edge = graphs[k]->edge(e);
      if (edge.target >= graphs[k]->node_count()) return;
      edges[cursor[merged_index[k][v]]++] = MergedEdge::from_graph_edge(edge, merged_index[k][edge.target]);
    });
  }
  std::unordered_set<EdgeKey, EdgeKeyHash> seen;
  std::uint32_t kept = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t first = offsets[v];
    offsets[v] = kept;
    kept = keep_first_of_each(edges, first, offsets[v + 1], kept, seen);
  }
  offsets[n] = kept;
  // The room of the dropped duplicates (border overlaps, a small share) stays
  // reserved: shrinking would copy every edge while both copies are alive.
  edges.resize(kept);

  std::vector<RestrictionTriple> triples;
  for (const auto& g : graphs) {
    const auto t = g->restriction_triples();
    triples.insert(triples.end(), t.begin(), t.end());
  }
  merged_index.clear();
  graphs.clear();  // the merged graph owns copies; the partition handles go back
  return MergedCorridorBuild{
      MergedCorridorGraph(std::move(nodes), std::move(offsets), std::move(edges), std::move(triples)), std::nullopt};
}

double merged_heuristic(std::span<const MergedNode> nodes, std::uint32_t node, std::uint32_t target,
                        const RoutingProfile& profile) {
  const MergedNode& a = nodes[node];
  const MergedNode& b = nodes[target];
  return profile.remaining_cost_estimate(common::haversine_m(a.lat, a.lon, b.lat, b.lon));
}

common::Result<MergedRoute> calculate_route_on_merged_graph(const MergedCorridorGraph& graph,
                                                           std::span<const LatLon> waypoints,
                                                           const RoutingProfile& profile, std::size_t max_steps,
                                                           const common::CancellationToken& cancel) {
  velmora_routing::SearchWorkspace workspace;
  return calculate_route_on_merged_graph(graph, waypoints, profile, max_steps, workspace, cancel);
}

common::Result<MergedRoute> calculate_route_on_merged_graph(const MergedCorridorGraph& graph,
                                                           std::span<const LatLon> waypoints,
                                                           const RoutingProfile& profile, std::size_t max_steps,
                                                           velmora_routing::SearchWorkspace& workspace,
                                                           const common::CancellationToken& cancel) {
  const auto& nodes = graph.nodes();

  std::vector<std::uint32_t> snapped;
  snapped.reserve(waypoints.size());
  for (std::size_t k = 0; k < waypoints.size(); ++k) {
    if (cancel.cancelled()) return common::fail(route_cancelled_error());
    const LatLon wp = waypoints[k];
    const LatLon* from = k > 0 ? &waypoints[k - 1] : nullptr;
    const double heading = from ? common::bearing_deg(from->lat, from->lon, wp.lat, wp.lon) : 0.0;
    std::uint32_t best = kNoIndex;
    double best_score = 0.0;
    double best_distance = 0.0;
    // The lowest score wins; on an equal score the lower index.
    graph.visit_nodes_near(wp.lat, wp.lon, kSnapRadiusM, [&](std::uint32_t v) {
      if (graph.out_edges(v).empty() && graph.in_degree()[v] == 0) return true;
      const double d = common::haversine_m(wp.lat, wp.lon, nodes[v].lat, nodes[v].lon);
      if (!(d <= kSnapRadiusM)) return true;
      double score = d;
      if (from) {
        const double to_node = common::bearing_deg(from->lat, from->lon, nodes[v].lat, nodes[v].lon);
        score = d + kHeadingWeight * bearing_difference(heading, to_node);
      }
      if (best == kNoIndex || score < best_score || (score == best_score && v < best)) {
        best = v;
        best_score = score;
        best_distance = d;
      }
      return true;
    });
    if (best == kNoIndex) {
      return common::fail(fmt::format("No merged routable node within 12km of waypoint {} ({}, {})", k, plain(wp.lat),
                                      plain(wp.lon)));
    }
    log.info("  [merged] Waypoint {} ({}, {}) -> node {} (snap {:.0f}m{})", k, plain(wp.lat), plain(wp.lon),
             nodes[best].osm_id, best_distance, k > 0 ? " (corridor-aligned)" : "");
    snapped.push_back(best);
  }

  MergedRoute route;
  std::int64_t previous = velmora_routing::CorridorGraph::kNoPreviousNode;
  for (std::size_t k = 0; k + 1 < snapped.size(); ++k) {
    if (cancel.cancelled()) return common::fail(route_cancelled_error());
    const std::uint32_t a = snapped[k];
    const std::uint32_t b = snapped[k + 1];
    velmora_routing::RouteSearchResult leg{{a}, 0.0, 0};
    if (a != b) {
      auto found = graph.find_leg(a, b, previous, profile, max_steps, workspace, cancel);
      if (!found) {
        if (found.error().is_cancelled()) return common::fail(route_cancelled_error());
        return common::fail(fmt::format("No merged route found between waypoints {} and {}", k, k + 1));
      }
      leg = std::move(*found);
    }
    const auto& p = leg.path;
    previous = p.size() >= 2 ? nodes[p[p.size() - 2]].osm_id : velmora_routing::CorridorGraph::kNoPreviousNode;
    route.path.insert(route.path.end(), route.path.empty() ? p.begin() : p.begin() + 1, p.end());
    route.cost += leg.cost;
    route.explored += leg.pops;
  }

  route.osm_node_ids.reserve(route.path.size());
  route.geometry.reserve(route.path.size());
  for (std::size_t i = 0; i < route.path.size(); ++i) {
    const MergedNode& node = nodes[route.path[i]];
    route.osm_node_ids.push_back(node.osm_id);
    route.geometry.push_back({node.lat, node.lon});
    if (i == 0) continue;
    for (const MergedEdge& e : graph.out_edges(route.path[i - 1])) {
      if (e.target != route.path[i]) continue;
      route.distance_m += e.length_m;
      if (e.has_elevation) {
        const double d = static_cast<double>(e.elev_to_m) - static_cast<double>(e.elev_from_m);
        if (d > 0) {
          route.ascent_m += d;
        } else {
          route.descent_m -= d;
        }
      }
      break;
    }
  }
  return route;
}

}  // namespace vantrel::routing
