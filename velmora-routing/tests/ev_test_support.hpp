#pragma once
// Road fixtures for the EV planner tests: a north-running line of junctions
// 1 km of road apart, with short side roads ("spurs") where stations stand, and
// the energies the default EV profile gives such roads.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/graph_writer.hpp"
#include "test_graphs.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/ev_config.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/profile.hpp"

namespace velmora_routing::ev_test {

// Wh of a 1,000 m and a 100 m edge without class at 40 km/h under the default
// EvConfig (f32 arithmetic of the energy model).
inline constexpr double kWh1000m = 200.57614135742188;
inline constexpr double kLat0 = 47.0;
inline constexpr double kLon0 = 10.0;
inline constexpr double kStepDeg = 0.0089;     // ≈ 990 m: edges are never shorter than the straight line
inline constexpr double kSpurEastDeg = 0.001;  // ≈ 76 m east of its junction

inline constexpr std::uint8_t kUnclassified = 10;
inline constexpr std::uint8_t kMotorwayLink = 1;

class LineGraph {
public:
  // `count` junctions 0 … count−1 joined both ways by 1 km unclassified roads.
  explicit LineGraph(std::uint32_t count, bool one_way = false) : count_(count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      model_.nodes.push_back({static_cast<float>(kLat0 + kStepDeg * i), static_cast<float>(kLon0), 1000 + i});
    }
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
      road(i, i + 1, 1000.0);
      if (!one_way) road(i + 1, i, 1000.0);
    }
  }

  // A side road of `length_m` (both ways) from junction `at` to a new node east of it.
  std::uint32_t spur(std::uint32_t at, double length_m = 100.0, double east_deg = kSpurEastDeg) {
    const std::uint32_t v = add_node(model_.nodes[at].lat, static_cast<double>(model_.nodes[at].lon) + east_deg);
    road(at, v, length_m);
    road(v, at, length_m);
    return v;
  }

  std::uint32_t add_node(double lat, double lon) {
    const auto v = static_cast<std::uint32_t>(model_.nodes.size());
    model_.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon), 5000 + v});
    return v;
  }

  // One directed road; lengths above 6,553 m go to the long length table.
  void road(std::uint32_t from, std::uint32_t to, double length_m, std::uint8_t highway = kUnclassified) {
    vantrel::fixtures::EdgeSpec e;
    e.source = from;
    e.target = to;
    e.highway_code = highway;
    if (length_m > 6553.0) {
      e.flags = vantrel::fixtures::kFlagLongLength;
      e.length_dm = static_cast<std::uint16_t>(model_.long_lengths.size());
      model_.long_lengths.push_back(static_cast<float>(length_m));
    } else {
      e.length_dm = static_cast<std::uint16_t>(std::lround(length_m * 10.0));
    }
    edges_.push_back(e);
  }

  // Forbids driving from → via → to.
  void ban_turn(std::uint32_t from, std::uint32_t via, std::uint32_t to) {
    model_.triples.push_back({model_.nodes[from].osm_id, model_.nodes[via].osm_id, model_.nodes[to].osm_id});
  }

  std::uint32_t line_count() const { return count_; }
  float lat(std::uint32_t v) const { return model_.nodes[v].lat; }
  float lon(std::uint32_t v) const { return model_.nodes[v].lon; }

  MappedGraph open() const {
    vantrel::fixtures::GraphModel model = model_;
    model.edges = edges_;
    std::stable_sort(model.edges.begin(), model.edges.end(),
                     [](const auto& a, const auto& b) { return a.source < b.source; });
    model.cell_size_deg = 0.01f;
    model.grid_min_lat = static_cast<float>(kLat0 - 0.02);
    model.grid_min_lon = static_cast<float>(kLon0 - 0.05);
    model.grid_rows = static_cast<std::uint32_t>(kStepDeg * count_ / 0.01) + 6;
    model.grid_cols = 35;  // up to 0.3° east of the line
    return test::open_model(model);
  }

private:
  std::uint32_t count_;
  vantrel::fixtures::GraphModel model_;
  std::vector<vantrel::fixtures::EdgeSpec> edges_;
};

inline ChargingStation station_at(std::int64_t id, double lat, double lon, std::optional<float> power_kw = 50.0f,
                                  std::optional<std::string> operator_name = std::nullopt) {
  ChargingStation s;
  s.id = id;
  s.source = "test";
  s.lat = lat;
  s.lon = lon;
  s.power_kw = power_kw;
  s.operator_name = std::move(operator_name);
  s.plug_types = "CCS";
  return s;
}

// A station standing on node v of the line graph.
inline ChargingStation station_on(const LineGraph& g, std::uint32_t v, std::int64_t id,
                                  std::optional<float> power_kw = 50.0f,
                                  std::optional<std::string> operator_name = std::nullopt) {
  return station_at(id, g.lat(v), g.lon(v), power_kw, std::move(operator_name));
}

inline EvPlanParams params(double capacity, double initial, double min, double charge_to,
                           std::size_t max_stops = 20) {
  EvPlanParams p;
  p.battery_capacity_kwh = capacity;
  p.initial_kwh = initial;
  p.min_kwh = min;
  p.charge_to_kwh = charge_to;
  p.max_charge_stops = max_stops;
  return p;
}

// The default EV profiles.
struct Profiles {
  EvConfig config;
  RoutingProfile routing = RoutingProfile::by_name_with_config("ev-default", config);
  const EvProfile& ev() const { return *routing.ev(); }
};

// Node indices 0 … count−1.
inline std::vector<std::uint32_t> line_path(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> path;
  for (std::uint32_t v = from; v <= to; ++v) path.push_back(v);
  return path;
}

// The level after `edges` 1 km edges from `start`, subtracted edge by edge.
inline double level_after(double start, std::size_t edges) {
  double level = start;
  for (std::size_t i = 0; i < edges; ++i) level = level - kWh1000m / 1000.0;
  return level;
}

// The whole mapped graph as an in-memory corridor.
inline std::shared_ptr<const CorridorGraph> corridor_of(const MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  std::vector<std::int64_t> ids(n);
  std::vector<float> lat(n);
  std::vector<float> lon(n);
  std::vector<std::vector<GraphEdge>> out(n);
  std::vector<std::uint32_t> in_degree(n, 0);
  for (std::uint32_t v = 0; v < n; ++v) {
    ids[v] = g.node_osm_id(v);
    lat[v] = g.node_lat(v);
    lon[v] = g.node_lon(v);
    const EdgeRange range = g.out_edge_range(v);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      out[v].push_back(g.edge(e));
      ++in_degree[out[v].back().target];
    }
  }
  return std::make_shared<const CorridorGraph>(std::move(ids), std::move(lat), std::move(lon), std::move(out),
                                               std::move(in_degree), std::vector<RestrictionTriple>{});
}

// A reference along a path of the graph, with copies of its real edges.
inline EvReferencePath reference_along(const MappedGraph& g, const std::vector<std::uint32_t>& path) {
  EvReferencePath r;
  for (std::size_t i = 0; i < path.size(); ++i) {
    r.node_ids.push_back(g.node_osm_id(path[i]));
    r.points.emplace_back(g.node_lat(path[i]), g.node_lon(path[i]));
    if (i + 1 == path.size()) break;
    const EdgeRange range = g.out_edge_range(path[i]);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      GraphEdge edge = g.edge(e);
      if (edge.target != path[i + 1]) continue;
      edge.target = 0;
      r.edges.push_back(edge);
      break;
    }
  }
  return r;
}

}  // namespace velmora_routing::ev_test
