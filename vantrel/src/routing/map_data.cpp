// Road segments of a box with their EV energy.

#include "routing/map_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "vantrel/common/geo.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {
namespace {

using velmora_routing::GraphEdge;
using velmora_routing::MappedGraph;

// The two directions of a road, of one rank, count as one segment.
struct SegmentKey {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  int rank = 0;
  bool operator==(const SegmentKey&) const = default;
};
struct SegmentKeyHash {
  std::size_t operator()(const SegmentKey& k) const noexcept {
    const std::uint64_t x = (std::uint64_t{k.low} << 32 | k.high) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x ^ (x >> 29) ^ static_cast<std::uint64_t>(k.rank) * 0xBF58476D1CE4E5B9ull);
  }
};

struct RankedSegment {
  int rank = 0;
  double distance_m = 0.0;
  ArtifactRoadSegment segment;
};

std::int64_t segment_id(std::uint32_t node, std::uint32_t edge) {
  const std::uint64_t bits = (std::uint64_t{node} << 32) + edge;
  std::int64_t id;
  std::memcpy(&id, &bits, sizeof id);
  return id;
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
  auto cached = manager.get_partition_graph_cached(path);
  if (!cached) return common::fail(std::move(cached.error()));
  const MappedGraph& graph = **cached;

  const velmora_routing::EvConfig config = manager.ev_config();
  const auto profile = velmora_routing::RoutingProfile::by_name_with_config("ev-default", config);
  const velmora_routing::EvProfile ev =
      profile.ev() != nullptr ? *profile.ev() : velmora_routing::EvProfile::from_config(config);
  const double capacity_kwh =
      battery_capacity_kwh > 0.0 ? battery_capacity_kwh : static_cast<double>(config.battery_capacity_kwh);

  const double centre_lat = (box.min_lat + box.max_lat) / 2.0;
  const double centre_lon = (box.min_lon + box.max_lon) / 2.0;
  const double radius_m = 1.05 * std::max(common::haversine_m(centre_lat, centre_lon, box.min_lat, box.min_lon),
                                          common::haversine_m(centre_lat, centre_lon, box.max_lat, box.max_lon));
  const auto candidates = graph.find_within(centre_lat, centre_lon, radius_m);

  const std::uint32_t n = graph.node_count();
  std::unordered_set<SegmentKey, SegmentKeyHash> seen;
  std::vector<RankedSegment> kept;
  for (const auto& candidate : candidates) {
    const std::uint32_t u = candidate.node;
    const double u_lat = graph.node_lat(u);
    const double u_lon = graph.node_lon(u);
    if (!(box.min_lat <= u_lat && u_lat <= box.max_lat && box.min_lon <= u_lon && u_lon <= box.max_lon)) continue;
    const auto range = graph.out_edge_range(u);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const GraphEdge edge = graph.edge(e);
      const std::uint32_t t = edge.target;
      if (t >= n) continue;  // damaged file: the target names no node
      const std::string_view highway = edge.highway.value_or("road");
      const int rank = highway_rank(highway);
      if (!seen.insert({std::min(u, t), std::max(u, t), rank}).second) continue;

      const double t_lat = graph.node_lat(t);
      const double t_lon = graph.node_lon(t);
      ArtifactRoadSegment s;
      s.highway = std::string(highway);
      s.geometry = {{{u_lon, u_lat}, {t_lon, t_lat}}};
      s.id = segment_id(u, e);
      s.length_m = edge.length_m;
      s.energy_wh = ev.compute_energy_inline(edge);
      s.wh_per_km = s.length_m > 1.0 ? s.energy_wh / (s.length_m / 1000.0) : 0.0;
      if (edge.has_elevation) {
        s.elev_from_m = edge.elev_from_m;
        s.elev_to_m = edge.elev_to_m;
        const double dz = s.elev_to_m - s.elev_from_m;
        const double run = std::sqrt(std::max(s.length_m * s.length_m - dz * dz, 0.0));
        s.grade_percent = dz / std::max(run, 1.0) * 100.0;
      }
      s.soc_delta_percent = capacity_kwh * 1000.0 > 0.000001 ? -s.energy_wh / (capacity_kwh * 1000.0) * 100.0 : 0.0;
      if (reference_soc_percent > 0.0 && reference_soc_percent <= 100.0) {
        s.soc_after_percent = std::clamp(reference_soc_percent + s.soc_delta_percent, 0.0, 100.0);
      }
      double distance = common::haversine_m(centre_lat, centre_lon, (u_lat + t_lat) / 2.0, (u_lon + t_lon) / 2.0);
      if (std::isnan(distance)) distance = HUGE_VAL;  // keeps the sort key ordered on damaged coordinates
      kept.push_back({rank, distance, std::move(s)});
    }
  }

  // The id is unique, so the key is total and only the kept prefix needs sorting.
  const auto before = [](const RankedSegment& a, const RankedSegment& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.distance_m != b.distance_m) return a.distance_m < b.distance_m;
    return a.segment.id < b.segment.id;
  };
  if (kept.size() > maximum) {
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(maximum), kept.end(), before);
    kept.resize(maximum);
  }
  std::ranges::sort(kept, before);
  std::vector<ArtifactRoadSegment> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.segment));
  return out;
}

}  // namespace vantrel::routing
