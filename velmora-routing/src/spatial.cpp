// Grid queries of the road graph: nearest node, nodes within a radius, the node
// that best matches a point and a direction, and the node with an OSM id.
//
// The radius queries scan the query point's home cell, then further cells in
// ascending order of a lower bound on their distance, and stop as soon as no
// unvisited cell can hold a better answer. The lower bound clamps latitude and
// longitude separately, which is not an exact bound on a sphere; the pruning is
// deliberate and fixes which node wins.
//
// Damaged grids (zero, negative or NaN cell size, NaN origin) must not fail a
// query: cell indices saturate, clamps accept bounds in either order, and the
// visited set bounds the work.

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <queue>
#include <unordered_set>

#include "vantrel/common/geo.hpp"
#include "vantrel/common/numeric.hpp"
#include "velmora_routing/graph.hpp"

namespace velmora_routing {
namespace {

using vantrel::common::bearing_deg;
using vantrel::common::clamp_between;
using vantrel::common::haversine_m;

constexpr double kNoScore = std::numeric_limits<double>::max();

struct CellLb {
  double lb = 0.0;  // lower bound of the distance from the query point to the cell, metres
  std::int32_t row = 0;
  std::int32_t col = 0;
};

// Heap order: the smallest (lb under IEEE total order, row, col) comes out first.
struct PopsLater {
  bool operator()(const CellLb& a, const CellLb& b) const {
    if (auto c = std::strong_order(a.lb, b.lb); c != 0) return c > 0;
    if (a.row != b.row) return a.row > b.row;
    return a.col > b.col;
  }
};

struct CellBounds {
  double south, north, west, east;
};

// The distance from the point to the nearest side of the cell, measured along
// its meridian or parallel (for a point inside the cell).
double dist_query_inside_cell_to_boundary_m(double lat, double lon, const CellBounds& b) {
  const double clat = clamp_between(lat, b.south, b.north);
  const double clon = clamp_between(lon, b.west, b.east);
  return std::fmin(std::fmin(haversine_m(lat, lon, b.south, clon), haversine_m(lat, lon, b.north, clon)),
                   std::fmin(haversine_m(lat, lon, clat, b.west), haversine_m(lat, lon, clat, b.east)));
}

// The cell walk of one query: the home cell, the queue of cells by lower bound
// and the set of cells already scanned.
class CellWalk {
public:
  CellWalk(const MappedGraph& graph, double lat, double lon, double radius_m)
      : graph_(graph), lat_(lat), lon_(lon), radius_m_(radius_m) {
    const float c = graph.cell_size_deg();
    const float row = std::floor((static_cast<float>(lat) - graph.grid_min_lat()) / c);
    const float col = std::floor((static_cast<float>(lon) - graph.grid_min_lon()) / c);
    home_ = {0.0, vantrel::common::saturating_cast<std::int32_t>(row),
             vantrel::common::saturating_cast<std::int32_t>(col)};
  }

  bool home_on_grid() const { return on_grid(home_.row, home_.col); }
  const CellLb& home() const { return home_; }
  double home_boundary_m() const { return dist_query_inside_cell_to_boundary_m(lat_, lon_, bounds(home_.row, home_.col)); }

  // Marks the cell scanned and queues its on-grid neighbours within the radius.
  void visit_and_queue_neighbours(const CellLb& cell) {
    visited_.insert(key(cell.row, cell.col));
    const std::int64_t r = cell.row;
    const std::int64_t c = cell.col;
    queue_if_near(r - 1, c);
    queue_if_near(r + 1, c);
    queue_if_near(r, c - 1);
    queue_if_near(r, c + 1);
  }

  // The next queued cell that lies within the radius, is not skipped by
  // `skip(lb)` and was not scanned yet; it is marked scanned.
  template <class Skip>
  std::optional<CellLb> next(Skip skip) {
    while (!queue_.empty()) {
      const CellLb cell = queue_.top();
      queue_.pop();
      if (cell.lb > radius_m_ || skip(cell.lb) || visited_.contains(key(cell.row, cell.col))) continue;
      visited_.insert(key(cell.row, cell.col));
      return cell;
    }
    return std::nullopt;
  }

  // Nodes of an on-grid cell in stored order.
  CellNodes nodes(const CellLb& cell) const {
    return graph_.cell_nodes(static_cast<std::uint32_t>(cell.row), static_cast<std::uint32_t>(cell.col));
  }

  double distance_to(std::uint32_t node) const {
    return haversine_m(lat_, lon_, static_cast<double>(graph_.node_lat(node)),
                       static_cast<double>(graph_.node_lon(node)));
  }

private:
  static std::uint64_t key(std::int64_t row, std::int64_t col) {
    return (static_cast<std::uint64_t>(row) << 32) | static_cast<std::uint32_t>(col);
  }

  bool on_grid(std::int64_t row, std::int64_t col) const {
    return row >= 0 && col >= 0 && row < std::int64_t{graph_.grid_rows()} && col < std::int64_t{graph_.grid_cols()};
  }

  CellBounds bounds(std::int64_t row, std::int64_t col) const {
    const double c = graph_.cell_size_deg();
    const double south = c * static_cast<double>(row) + static_cast<double>(graph_.grid_min_lat());
    const double west = c * static_cast<double>(col) + static_cast<double>(graph_.grid_min_lon());
    return {south, south + c, west, west + c};
  }

  void queue_if_near(std::int64_t row, std::int64_t col) {
    if (!on_grid(row, col)) return;
    const CellBounds b = bounds(row, col);
    const double lb = haversine_m(lat_, lon_, clamp_between(lat_, b.south, b.north), clamp_between(lon_, b.west, b.east));
    if (lb <= radius_m_) queue_.push({lb, static_cast<std::int32_t>(row), static_cast<std::int32_t>(col)});
  }

  const MappedGraph& graph_;
  double lat_;
  double lon_;
  double radius_m_;
  CellLb home_;
  std::priority_queue<CellLb, std::vector<CellLb>, PopsLater> queue_;
  std::unordered_set<std::uint64_t> visited_;
};

// One cell of find_nearest: ties keep the node found first.
void scan_cell_nearest(const CellWalk& walk, const CellLb& cell, double max_m, NodePredicate accept,
                       std::optional<NodeDistance>& best) {
  for (std::uint32_t node : walk.nodes(cell)) {
    if (!accept(node)) continue;
    const double d = walk.distance_to(node);
    if (d <= max_m && (!best || d < best->distance_m)) best = NodeDistance{node, d};
  }
}

void collect_cell_within(const MappedGraph& graph, const CellWalk& walk, const CellLb& cell, double radius_m,
                         std::vector<NodeDistance>& out) {
  for (std::uint32_t node : walk.nodes(cell)) {
    if (!graph.is_routable_outbound(node)) continue;
    const double d = walk.distance_to(node);
    if (d <= radius_m) out.push_back({node, d});
  }
}

struct CorridorQuery {
  double max_m;
  double ref_lat;
  double ref_lon;
  double target_bearing;
  double heading_weight;
};

void scan_cell_corridor(const MappedGraph& graph, const CellWalk& walk, const CellLb& cell, const CorridorQuery& q,
                        std::optional<NodeDistance>& best, double& best_score) {
  for (std::uint32_t node : walk.nodes(cell)) {
    if (!graph.is_routable_any_direction(node)) continue;
    const double d = walk.distance_to(node);
    if (d > q.max_m) continue;
    const double beta = bearing_deg(q.ref_lat, q.ref_lon, static_cast<double>(graph.node_lat(node)),
                                    static_cast<double>(graph.node_lon(node)));
    double diff = std::fmod(std::fabs(q.target_bearing - beta), 360.0);
    if (diff > 180.0) diff = 360.0 - diff;
    const double score = d + q.heading_weight * diff;
    if (score < best_score) {
      best = NodeDistance{node, d};
      best_score = score;
    }
  }
}

}  // namespace

std::optional<NodeDistance> MappedGraph::find_nearest(double lat, double lon, double max_m,
                                                      NodePredicate accept) const {
  CellWalk walk(*this, lat, lon, max_m);
  if (!walk.home_on_grid()) return std::nullopt;
  const double b = walk.home_boundary_m();
  std::optional<NodeDistance> best;
  scan_cell_nearest(walk, walk.home(), max_m, accept, best);
  if (best && best->distance_m < b) return best;
  walk.visit_and_queue_neighbours(walk.home());
  while (auto cell = walk.next([&](double lb) { return best && lb >= best->distance_m; })) {
    scan_cell_nearest(walk, *cell, max_m, accept, best);
    if (best && best->distance_m < b) return best;
    walk.visit_and_queue_neighbours(*cell);
  }
  return best;
}

std::vector<NodeDistance> MappedGraph::find_within(double lat, double lon, double radius_m) const {
  std::vector<NodeDistance> out;
  CellWalk walk(*this, lat, lon, radius_m);
  if (!walk.home_on_grid()) return out;
  collect_cell_within(*this, walk, walk.home(), radius_m, out);
  walk.visit_and_queue_neighbours(walk.home());
  while (auto cell = walk.next([](double) { return false; })) {
    collect_cell_within(*this, walk, *cell, radius_m, out);
    walk.visit_and_queue_neighbours(*cell);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NodeDistance& a, const NodeDistance& b) { return a.distance_m < b.distance_m; });
  return out;
}

std::optional<NodeDistance> MappedGraph::find_nearest_corridor_aligned(double lat, double lon, double max_m,
                                                                       double ref_lat, double ref_lon,
                                                                       double heading_weight) const {
  const CorridorQuery q{max_m, ref_lat, ref_lon, bearing_deg(ref_lat, ref_lon, lat, lon), heading_weight};
  CellWalk walk(*this, lat, lon, max_m);
  if (!walk.home_on_grid()) return std::nullopt;
  const double b = walk.home_boundary_m();
  std::optional<NodeDistance> best;
  double best_score = kNoScore;
  scan_cell_corridor(*this, walk, walk.home(), q, best, best_score);
  // The early exit looks at the distance, not the score: a node in a
  // neighbouring cell could still score lower, and is not looked for.
  if (best && best->distance_m < b) return best;
  walk.visit_and_queue_neighbours(walk.home());
  while (auto cell = walk.next([&](double lb) { return best_score < kNoScore && lb >= best_score; })) {
    scan_cell_corridor(*this, walk, *cell, q, best, best_score);
    if (best && best->distance_m < b) return best;
    walk.visit_and_queue_neighbours(*cell);
  }
  return best;
}

std::optional<std::uint32_t> MappedGraph::find_routable_node_by_osm_id(std::int64_t osm_id) const {
  for (std::uint32_t v = 0; v < n_; ++v) {
    if (node_osm_id(v) == osm_id && is_routable_any_direction(v)) return v;
  }
  return std::nullopt;
}

}  // namespace velmora_routing
