/*
 * Finds the least total cost from s to t with a plain Dijkstra search that ignores turn bans,
 * giving an empty result if t cannot be reached.
 */
#include "fixtures/reference_dijkstra.hpp"

#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::fixtures {

std::optional<double> reference_dijkstra(const velmora_routing::MappedGraph& graph,
                                         const velmora_routing::RoutingProfile& profile, std::uint32_t s,
                                         std::uint32_t t) {
  const std::uint32_t n = graph.node_count();
  std::vector<double> dist(n, std::numeric_limits<double>::infinity());
  using Item = std::pair<double, std::uint32_t>;
  // The heap has no way to lower a key, so a better distance is pushed as a second item.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  dist[s] = 0;
  heap.push({0, s});
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (d > dist[u]) continue;
    // Final once popped, provided no cost is negative; testing at push time could return a longer
    // route.
    if (u == t) return d;
    const velmora_routing::EdgeRange range = graph.out_edge_range(u);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const velmora_routing::GraphEdge edge = graph.edge(e);
      if (edge.target >= n) continue;
      const float c = profile.compute_cost_inline(edge);
      if (c >= velmora_routing::kImpassableCost) continue;
      if (d + c < dist[edge.target]) {
        dist[edge.target] = d + c;
        heap.push({d + c, edge.target});
      }
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::fixtures
