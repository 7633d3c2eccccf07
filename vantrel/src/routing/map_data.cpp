// Road segments of a box with their EV energy.
//
// A box at a low zoom can hold millions of edges of which a few thousand are
// answered, so the scan keeps only the sort keys of the best `maximum` segments
// (a bounded heap) and builds the answer for those alone. Which direction of a
// two-way road is answered depends on the order the nodes are met in (nearest
// the centre first); that is decided from the two end nodes' edges, with one
// bit per graph node for "already scanned", instead of a set of every road seen.

#include "routing/map_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "routing/mapped_file_guard.hpp"
#include "vantrel/common/geo.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {
namespace {

using velmora_routing::EdgeRange;
using velmora_routing::GraphEdge;
using velmora_routing::MappedGraph;
using velmora_routing::NodeDistance;

// What the scan keeps of a segment: its sort key; the id names its edge.
struct RankedSegment {
  int rank = 0;
  double distance_m = 0.0;
  std::int64_t id = 0;
};

// Rank, then distance, then id: a total order, as ids are unique.
bool before(const RankedSegment& a, const RankedSegment& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.distance_m != b.distance_m) return a.distance_m < b.distance_m;
  return a.id < b.id;
}

std::int64_t segment_id(std::uint32_t node, std::uint32_t edge) {
  const std::uint64_t bits = (std::uint64_t{node} << 32) + edge;
  std::int64_t id;
  std::memcpy(&id, &bits, sizeof id);
  return id;
}

std::uint32_t id_node(std::int64_t id) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) >> 32); }
std::uint32_t id_edge(std::int64_t id) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id)); }

std::string_view highway_of(const GraphEdge& edge) { return edge.highway.value_or("road"); }

// Whether one of the edges first .. end-1 leads to `to` with this rank.
bool has_edge_to(const MappedGraph& graph, std::uint32_t first, std::uint32_t end, std::uint32_t to, int rank) {
  for (std::uint32_t e = first; e < end; ++e) {
    if (graph.edge_target(e) == to && highway_rank(highway_of(graph.edge(e))) == rank) return true;
  }
  return false;
}

// The two directions of a road, of one rank, count as one segment: the one met
// first. Edge `e` of `u` to `t` was met before when an earlier edge of u leads
// to t with that rank, or when t was scanned already and has such an edge to u.
bool met_before(const MappedGraph& graph, const std::vector<bool>& scanned, std::uint32_t u, EdgeRange range,
                std::uint32_t e, std::uint32_t t, int rank) {
  if (has_edge_to(graph, range.first, e, t, rank)) return true;
  if (t == u || !scanned[t]) return false;
  const EdgeRange back = graph.out_edge_range(t);
  return has_edge_to(graph, back.first, back.end, u, rank);
}

// Offers a segment to the `maximum` best kept so far: a max-heap in the
// answer's order, whose front is the first to give way.
void keep_if_among_best(std::vector<RankedSegment>& best, std::size_t maximum, const RankedSegment& s) {
  if (best.size() < maximum) {
    best.push_back(s);
    std::ranges::push_heap(best, before);
  } else if (!best.empty() && before(s, best.front())) {
    std::ranges::pop_heap(best, before);
    best.back() = s;
    std::ranges::push_heap(best, before);
  }
}

// What the answer's figures need besides the edge.
struct SegmentFigures {
  velmora_routing::EvProfile ev;
  double capacity_kwh = 0.0;
  double reference_soc_percent = 0.0;
};

ArtifactRoadSegment artifact_segment(const MappedGraph& graph, std::int64_t id, const SegmentFigures& figures) {
  const std::uint32_t u = id_node(id);
  const GraphEdge edge = graph.edge(id_edge(id));
  const std::uint32_t t = edge.target;
  ArtifactRoadSegment s;
  s.highway = std::string(highway_of(edge));
  const double u_lat = graph.node_lat(u);
  const double u_lon = graph.node_lon(u);
  const double t_lat = graph.node_lat(t);
  const double t_lon = graph.node_lon(t);
  s.geometry = {{{u_lon, u_lat}, {t_lon, t_lat}}};
  s.id = id;
  s.length_m = edge.length_m;
  s.energy_wh = figures.ev.compute_energy_inline(edge);
  s.wh_per_km = s.length_m > 1.0 ? s.energy_wh / (s.length_m / 1000.0) : 0.0;
  if (edge.has_elevation) {
    s.elev_from_m = edge.elev_from_m;
    s.elev_to_m = edge.elev_to_m;
    const double dz = s.elev_to_m - s.elev_from_m;
    const double run = std::sqrt(std::max(s.length_m * s.length_m - dz * dz, 0.0));
    s.grade_percent = dz / std::max(run, 1.0) * 100.0;
  }
  const double capacity_wh = figures.capacity_kwh * 1000.0;
  s.soc_delta_percent = capacity_wh > 0.000001 ? -s.energy_wh / capacity_wh * 100.0 : 0.0;
  const double reference = figures.reference_soc_percent;
  if (reference > 0.0 && reference <= 100.0) {
    s.soc_after_percent = std::clamp(reference + s.soc_delta_percent, 0.0, 100.0);
  }
  return s;
}

// What one scan holds. It is made outside the guarded reads, so that a graph
// file truncated under the scan does not leak it.
struct ScanStorage {
  GraphHandle graph;
  std::vector<NodeDistance> candidates;
  std::vector<bool> scanned;  // one bit per graph node
  std::vector<RankedSegment> best;
  std::vector<ArtifactRoadSegment> segments;
};

void scan_box(const BBox& box, std::size_t maximum, const SegmentFigures& figures, ScanStorage& storage) {
  const MappedGraph& graph = *storage.graph;
  const double centre_lat = (box.min_lat + box.max_lat) / 2.0;
  const double centre_lon = (box.min_lon + box.max_lon) / 2.0;
  const double radius_m = 1.05 * std::max(common::haversine_m(centre_lat, centre_lon, box.min_lat, box.min_lon),
                                          common::haversine_m(centre_lat, centre_lon, box.max_lat, box.max_lon));
  storage.candidates = graph.find_within(centre_lat, centre_lon, radius_m);

  const std::uint32_t n = graph.node_count();
  storage.scanned.assign(n, false);
  storage.best.reserve(std::min<std::size_t>(maximum, 1 << 16));
  for (const NodeDistance& candidate : storage.candidates) {
    const std::uint32_t u = candidate.node;
    const double u_lat = graph.node_lat(u);
    const double u_lon = graph.node_lon(u);
    if (!(box.min_lat <= u_lat && u_lat <= box.max_lat && box.min_lon <= u_lon && u_lon <= box.max_lon)) continue;
    if (storage.scanned[u]) continue;  // listed twice (a damaged grid): its edges were all met
    const EdgeRange range = graph.out_edge_range(u);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const GraphEdge edge = graph.edge(e);
      const std::uint32_t t = edge.target;
      if (t >= n) continue;  // damaged file: the target names no node
      const int rank = highway_rank(highway_of(edge));
      if (met_before(graph, storage.scanned, u, range, e, t, rank)) continue;
      const double t_lat = graph.node_lat(t);
      const double t_lon = graph.node_lon(t);
      double distance = common::haversine_m(centre_lat, centre_lon, (u_lat + t_lat) / 2.0, (u_lon + t_lon) / 2.0);
      if (std::isnan(distance)) distance = HUGE_VAL;  // keeps the sort key ordered on damaged coordinates
      keep_if_among_best(storage.best, maximum, {rank, distance, segment_id(u, e)});
    }
    storage.scanned[u] = true;
  }
  std::ranges::sort_heap(storage.best, before);

  storage.segments.reserve(storage.best.size());
  for (const RankedSegment& kept : storage.best) storage.segments.push_back(artifact_segment(graph, kept.id, figures));
}

}  // namespace

int highway_rank(std::string_view highway) {
  if (highway == "motorway" || highway == "motorway_link") return 0;
  if (highway == "trunk" || highway == "trunk_link") return 1;
  if (highway == "primary" || highway == "primary_link") return 2;
  if (highway == "secondary" || highway == "secondary_link") return 3;
  if (highway == "tertiary" || highway == "tertiary_link") return 4;
  if (highway == "residential" || highway == "service" || highway == "unclassified") return 5;
  return 6;
}

common::Result<std::vector<ArtifactRoadSegment>> get_artifact_road_segments(GraphManager& manager, const BBox& box,
                                                                            std::size_t maximum,
                                                                            double battery_capacity_kwh,
                                                                            double reference_soc_percent) {
  std::filesystem::path path;
  {
    const ManifestHandle manifest = manager.routing_manifest();
    if (!manifest) return common::fail("No routing manifest loaded");
    path = manifest->graph_path_for_label(desired_partition_label_for_bbox(manifest->manifest, box));
  }
  const velmora_routing::EvConfig config = manager.ev_config();
  const auto profile = velmora_routing::RoutingProfile::by_name_with_config("ev-default", config);
  const SegmentFigures figures{
      profile.ev() != nullptr ? *profile.ev() : velmora_routing::EvProfile::from_config(config),
      battery_capacity_kwh > 0.0 ? battery_capacity_kwh : static_cast<double>(config.battery_capacity_kwh),
      reference_soc_percent};

  ScanStorage storage;
  // A graph file truncated while it is opened or scanned ends this call, not the process.
  auto scanned = guard_mapped_reads([&]() -> common::Result<void> {
    auto cached = manager.get_partition_graph_cached(path);
    if (!cached) return common::fail(std::move(cached.error()));
    storage.graph = std::move(*cached);
    scan_box(box, maximum, figures, storage);
    return {};
  });
  if (!scanned) return common::fail(std::move(scanned.error()));
  return std::move(storage.segments);
}

}  // namespace vantrel::routing
