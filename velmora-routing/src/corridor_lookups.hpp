#pragma once
// What the corridor graph's snaps look nodes up in, built on first use: a grid
// of the nodes by position, so that a snap reads the nodes near its point
// instead of every node, and whether an edge of another node with no class or
// a non-mainline class enters each node.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "vantrel/common/geo.hpp"

namespace velmora_routing::corridor_detail {

class NodeGrid {
public:
  template <class Lat, class Lon>
  NodeGrid(std::uint32_t n, Lat&& lat, Lon&& lon) {
    if (n == 0) return;
    min_lat_ = max_lat_ = lat(0);
    min_lon_ = max_lon_ = lon(0);
    for (std::uint32_t v = 0; v < n; ++v) {
      const double a = lat(v);
      const double o = lon(v);
      // A position that is not a number makes the grid unusable: snaps then read every node.
      if (!std::isfinite(a) || !std::isfinite(o)) return;
      min_lat_ = std::min(min_lat_, a);
      max_lat_ = std::max(max_lat_, a);
      min_lon_ = std::min(min_lon_, o);
      max_lon_ = std::max(max_lon_, o);
    }
    rows_ = cells_along(max_lat_ - min_lat_);
    cols_ = cells_along(max_lon_ - min_lon_);
    starts_.assign(std::size_t{rows_} * cols_ + 1, 0);
    std::vector<std::uint32_t> cell(n);
    for (std::uint32_t v = 0; v < n; ++v) {
      cell[v] = row_of(lat(v)) * cols_ + col_of(lon(v));
      ++starts_[cell[v] + 1];
    }
    for (std::size_t c = 1; c < starts_.size(); ++c) starts_[c] += starts_[c - 1];
    nodes_.resize(n);
    std::vector<std::uint32_t> cursor(starts_.begin(), starts_.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v) nodes_[cursor[cell[v]]++] = v;
    usable_ = true;
  }

  // Calls visit(v) for every node within radius_m metres of (lat, lon), and for
  // some more; false when the grid cannot tell (the caller reads every node).
  template <class Visit>
  bool visit_near(double lat, double lon, double radius_m, Visit&& visit) const {
    if (!usable_ || !std::isfinite(lat) || !std::isfinite(lon) || !(radius_m >= 0.0)) return false;
    // A point within r of (lat, lon) is at most r / R radians of latitude away,
    // and, at a latitude whose cosine is at least c, at most 2·asin(sin(r / 2R) / c)
    // of longitude. Bounds are widened so that rounding never leaves a node out.
    const double arc = radius_m / vantrel::common::kEarthRadiusM;
    if (arc > 0.5) return false;
    const double dlat = arc * vantrel::common::kRadToDeg * 1.001 + 1e-6;
    const double far_lat = std::max(std::fabs(lat - dlat), std::fabs(lat + dlat));
    if (far_lat > 80.0) return false;
    const double c = std::cos(far_lat * vantrel::common::kDegToRad);
    const double s = std::sin(arc / 2.0) / c;
    if (s >= 1.0) return false;
    const double dlon = 2.0 * std::asin(s) * vantrel::common::kRadToDeg * 1.001 + 1e-6;
    if (lat + dlat < min_lat_ || lat - dlat > max_lat_ || lon + dlon < min_lon_ || lon - dlon > max_lon_) return true;
    const std::uint32_t r0 = row_of(lat - dlat);
    const std::uint32_t r1 = row_of(lat + dlat);
    const std::uint32_t c0 = col_of(lon - dlon);
    const std::uint32_t c1 = col_of(lon + dlon);
    for (std::uint32_t r = r0; r <= r1; ++r) {
      const std::size_t first = std::size_t{r} * cols_;
      for (std::uint32_t i = starts_[first + c0]; i < starts_[first + c1 + 1]; ++i) visit(nodes_[i]);
    }
    return true;
  }

private:
  static constexpr double kCellDeg = 0.01;

  static std::uint32_t cells_along(double span) {
    return static_cast<std::uint32_t>(std::min(span / kCellDeg, 4096.0)) + 1;
  }
  std::uint32_t row_of(double lat) const { return index_of(lat, min_lat_, max_lat_, rows_); }
  std::uint32_t col_of(double lon) const { return index_of(lon, min_lon_, max_lon_, cols_); }
  // The cell of a coordinate, clamped to the grid.
  static std::uint32_t index_of(double x, double lo, double hi, std::uint32_t count) {
    if (!(x > lo) || hi <= lo) return 0;
    const double cell = std::floor((x - lo) / (hi - lo) * count);
    return static_cast<std::uint32_t>(std::min(cell, static_cast<double>(count - 1)));
  }

  bool usable_ = false;
  double min_lat_ = 0.0;
  double max_lat_ = 0.0;
  double min_lon_ = 0.0;
  double max_lon_ = 0.0;
  std::uint32_t rows_ = 0;
  std::uint32_t cols_ = 0;
  std::vector<std::uint32_t> starts_;  // per cell, row by row, + 1
  std::vector<std::uint32_t> nodes_;   // by cell
};

// The grid and the side-road entries of one corridor graph, each built once.
class CorridorLookups {
public:
  template <class Build>
  const NodeGrid& grid(Build&& build) const {
    std::call_once(grid_once_, [&] { grid_ = std::make_unique<NodeGrid>(build()); });
    return *grid_;
  }
  template <class Build>
  const std::vector<bool>& side_road_entry(Build&& build) const {
    std::call_once(side_roads_once_, [&] { side_roads_ = build(); });
    return side_roads_;
  }

private:
  mutable std::once_flag grid_once_;
  mutable std::unique_ptr<NodeGrid> grid_;
  mutable std::once_flag side_roads_once_;
  mutable std::vector<bool> side_roads_;
};

}  // namespace velmora_routing::corridor_detail
