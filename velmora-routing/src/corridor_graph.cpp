// The in-memory corridor graph: construction, its A* searches and its snaps.

#include "velmora_routing/corridor_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "vantrel/common/geo.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/search_labels.hpp"

namespace velmora_routing {
namespace {

using Found = std::expected<RouteSearchResult, RouteFindError>;

template <class T>
void check_length(const char* name, const std::vector<T>& v, std::size_t expected) {
  if (v.size() != expected) {
    throw std::logic_error(fmt::format("corridor graph: {} length {} != osm_ids length {}", name, v.size(), expected));
  }
}

bool is_mainline(const GraphEdge& edge) {
  if (!edge.highway) return false;
  const std::string_view h = *edge.highway;
  return h == "motorway" || h == "motorway_link" || h == "trunk" || h == "trunk_link";
}

// Working state of one thread's corridor searches, kept for reuse.
struct CorridorWorkspace {
  SearchState labels;
  NodeHeap heap;
  PreviousNodeLabels states;
  PreviousNodeHeap state_heap;
};

CorridorWorkspace& workspace() {
  thread_local CorridorWorkspace w;
  return w;
}

}  // namespace

CorridorGraph::CorridorGraph(std::vector<std::int64_t> osm_ids, std::vector<float> lat, std::vector<float> lon,
                             std::vector<std::vector<GraphEdge>> out_edges, std::vector<std::uint32_t> in_degree,
                             std::vector<RestrictionTriple> turn_restrictions)
    : osm_ids_(std::move(osm_ids)),
      lat_(std::move(lat)),
      lon_(std::move(lon)),
      out_edges_(std::move(out_edges)),
      in_degree_(std::move(in_degree)),
      turn_restrictions_(std::move(turn_restrictions)) {
  const std::size_t n = osm_ids_.size();
  check_length("lat", lat_, n);
  check_length("lon", lon_, n);
  check_length("out_edges", out_edges_, n);
  check_length("in_degree", in_degree_, n);
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::logic_error("corridor graph: too many nodes");
  std::sort(turn_restrictions_.begin(), turn_restrictions_.end());
}

double CorridorGraph::distance_to(std::uint32_t v, double lat, double lon) const {
  return vantrel::common::haversine_m(lat, lon, lat_[v], lon_[v]);
}

Found CorridorGraph::find_route(std::uint32_t start, std::uint32_t end, const RoutingProfile& profile,
                                std::size_t max_steps) const {
  const std::size_t budget = std::clamp<std::size_t>(max_steps, 1, kCorridorMaxSteps);
  const std::uint32_t n = node_count();
  if (n == 0) return std::unexpected(RouteFindError::unreachable());
  if (start >= n) return std::unexpected(RouteFindError::node_out_of_range(start, n));
  if (end >= n) return std::unexpected(RouteFindError::node_out_of_range(end, n));

  const EdgeCoster coster(profile);
  const double end_lat = lat_[end];
  const double end_lon = lon_[end];
  const auto h = [&](std::uint32_t v) { return coster.estimate(distance_to(v, end_lat, end_lon)); };
  // Calls visit(target, cost) for each edge of v whose target is in the graph
  // and whose cost is finite and below the impassable marker.
  const auto for_each_edge = [&](std::uint32_t v, auto visit) {
    for (const GraphEdge& edge : out_edges_[v]) {
      if (edge.target >= n) continue;
      const float c = coster.cost(edge);
      if (!(c < kImpassableCost)) continue;  // also skips NaN
      visit(edge, c);
    }
  };
  CorridorWorkspace& w = workspace();

  if (turn_restrictions_.empty()) {
    SearchState& s = w.labels;
    NodeHeap& heap = w.heap;
    s.reset(n);
    heap.clear();
    s.set(start, 0.0, SearchState::kNoParent);
    heap.push({h(start), start});
    std::size_t pops = 0;
    while (true) {
      const NodeEntry top = heap.pop();
      if (pops == budget) return std::unexpected(RouteFindError::steps_exhausted(budget));
      ++pops;
      const std::uint32_t u = top.node;
      if (!s.closed(u)) {
        s.close(u);
        if (u == end) {
          RouteSearchResult result;
          if (!append_parent_chain(s, end, result.path) || result.path.back() != start) {
            return std::unexpected(RouteFindError::unreachable());
          }
          std::reverse(result.path.begin(), result.path.end());
          result.cost = s.dist(end);
          result.pops = pops;
          return result;
        }
        const double du = s.dist(u);
        for_each_edge(u, [&](const GraphEdge& edge, float c) {
          const double nd = du + static_cast<double>(c);
          if (nd < s.dist(edge.target)) {
            s.set(edge.target, nd, u);
            heap.push({nd + h(edge.target), edge.target});
          }
        });
      }
      if (heap.empty()) return std::unexpected(RouteFindError::unreachable());
    }
  }

  PreviousNodeLabels& states = w.states;
  PreviousNodeHeap& heap = w.state_heap;
  states.clear();
  heap.clear();
  states.insert(kNoPreviousOsm, start, 0.0, kNoIndex);
  heap.push({kNoPreviousOsm, start, h(start)});
  std::size_t expansions = 0;
  while (true) {
    if (heap.empty()) return std::unexpected(RouteFindError::unreachable());
    const PreviousNodeEntry top = heap.pop();
    // Past the budget one more entry decides: anything left means the budget ran out.
    if (expansions == budget) return std::unexpected(RouteFindError::steps_exhausted(budget));
    const std::uint32_t r = states.find(top.previous, top.node);
    if (r == kNoIndex) continue;
    const double g = states[r].g;
    if (std::fabs(g + h(top.node) - top.f) > 0.001) continue;
    if (states[r].closed) continue;
    states[r].closed = true;
    if (top.node == end) {
      RouteSearchResult result;
      if (!states.path_to(r, result.path)) return std::unexpected(RouteFindError::unreachable());
      result.cost = g;
      result.pops = expansions + 1;
      return result;
    }
    const std::int64_t node_osm = osm_ids_[top.node];
    for_each_edge(top.node, [&](const GraphEdge& edge, float c) {
      const RestrictionTriple move{top.previous, node_osm, osm_ids_[edge.target]};
      if (std::binary_search(turn_restrictions_.begin(), turn_restrictions_.end(), move)) return;
      const double ng = g + static_cast<double>(c);
      std::uint32_t next = states.find(node_osm, edge.target);
      if (next != kNoIndex && !(ng < states[next].g)) return;
      if (next == kNoIndex) {
        next = states.insert(node_osm, edge.target, ng, r);
      } else {
        states[next].g = ng;
        states[next].parent = r;
      }
      heap.push({node_osm, edge.target, ng + h(edge.target)});
    });
    ++expansions;
  }
}

std::optional<NodeDistance> CorridorGraph::snap_station(const ChargingStation& station, double radius_m) const {
  const std::uint32_t n = node_count();
  // Whether an edge of another node with no class or a non-mainline class enters
  // the node; worked out once, and only when some candidate needs it.
  std::vector<bool> side_road_entry;
  const auto entered_off_mainline = [&](std::uint32_t v) {
    if (side_road_entry.empty()) {
      side_road_entry.assign(n, false);
      for (std::uint32_t u = 0; u < n; ++u) {
        for (const GraphEdge& edge : out_edges_[u]) {
          if (edge.target < n && edge.target != u && !is_mainline(edge)) side_road_entry[edge.target] = true;
        }
      }
    }
    return static_cast<bool>(side_road_entry[v]);
  };

  std::optional<NodeDistance> best_access;
  std::optional<NodeDistance> best_any;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (!is_usable(v)) continue;
    const double d = distance_to(v, station.lat, station.lon);
    if (!(d <= radius_m)) continue;
    if (!best_any || d < best_any->distance_m) best_any = NodeDistance{v, d};
    if (best_access && !(d < best_access->distance_m)) continue;
    const bool own_side_road = std::ranges::any_of(out_edges_[v], [](const GraphEdge& e) { return !is_mainline(e); });
    if (own_side_road || entered_off_mainline(v)) best_access = NodeDistance{v, d};
  }
  return best_access ? best_access : best_any;
}

std::optional<std::uint32_t> CorridorGraph::snap_coord_routable(double lat, double lon, double radius_m) const {
  std::optional<std::uint32_t> best;
  double best_d = 0.0;
  for (std::uint32_t v = 0; v < node_count(); ++v) {
    if (!is_usable(v)) continue;
    const double d = distance_to(v, lat, lon);
    if (d <= radius_m && (!best || d < best_d)) {
      best = v;
      best_d = d;
    }
  }
  return best;
}

std::optional<GraphEdge> CorridorGraph::find_out_edge(std::uint32_t from, std::uint32_t to) const {
  if (from >= node_count()) return std::nullopt;
  for (const GraphEdge& edge : out_edges_[from]) {
    if (edge.target == to) return edge;
  }
  return std::nullopt;
}

}  // namespace velmora_routing
