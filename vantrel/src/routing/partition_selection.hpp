#pragma once
// Choosing partitions of a routing manifest by position: which partition holds
// some points or a box, which partitions lie around a polyline or around one
// partition. Boxes are closed intervals compared in f64; NaN lies nowhere; where
// several partitions fit, the first in manifest order wins.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routing/types.hpp"
#include "routing_store/manifest.hpp"

namespace vantrel::routing {

// A partition chosen around a polyline, with its graph file resolved.
struct CorridorPartition {
  std::string id;
  std::filesystem::path path;
  double min_lat = 0.0;
  double min_lon = 0.0;
  double max_lat = 0.0;
  double max_lon = 0.0;

  bool operator==(const CorridorPartition&) const = default;
};

bool partition_contains(const routing_store::PartitionMeta& partition, LatLon point);
// Boxes that only touch overlap.
bool partition_overlaps(const routing_store::PartitionMeta& partition, const BBox& box);

// The first partition holding every point; none for an empty list.
const routing_store::PartitionMeta* first_partition_containing_all(const routing_store::RoutingManifest& manifest,
                                                                   std::span<const LatLon> points);
// The first partition with this id.
const routing_store::PartitionMeta* find_partition(const routing_store::RoutingManifest& manifest,
                                                   std::string_view id);

// The box widened by `km` on every side: km / 111 degrees of latitude and
// km / (max(|cos(mean_lat)|, 0.2) × 111) degrees of longitude.
BBox widen_box_km(const BBox& box, double km, double mean_lat_deg);

// The first partition holding the whole box, else the first holding its centre, else "coarse".
std::string desired_partition_label_for_bbox(const routing_store::RoutingManifest& manifest, const BBox& box);

// The partition and its neighbours: the ids of every partition overlapping the
// partition's box widened by half its span on each side, sorted byte-wise without
// duplicates. An unknown id gives just that id.
std::vector<std::string> partition_ids_gps_moore_halo_one(const routing_store::RoutingManifest& manifest,
                                                          std::string_view center_id);

// Every partition (manifest order) overlapping the polyline's bounding box widened
// by `buffer_km` around the mean latitude of its points; paths joined to `directory`.
std::vector<CorridorPartition> corridor_partitions_for_polyline_bbox(const routing_store::RoutingManifest& manifest,
                                                                     const std::filesystem::path& directory,
                                                                     std::span<const LatLon> polyline,
                                                                     double buffer_km);

}  // namespace vantrel::routing
