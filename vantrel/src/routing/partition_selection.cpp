/*
 * Answers position queries by linear scans over the manifest's partitions, built on two tests: a
 * point inside a box, and two boxes overlapping. Searches for a single partition stop at the first
 * match, while the halo and corridor queries first widen a box and then gather all overlaps.
 * Partition pointers returned from here point into the manifest passed in, so they last no longer
 * than it does.
 */
#include "routing/partition_selection.hpp"

#include <algorithm>
#include <cmath>

#include "vantrel/common/geo.hpp"

namespace vantrel::routing {

using routing_store::PartitionMeta;
using routing_store::RoutingManifest;

namespace {

// Two opposite corners are enough, since both boxes are aligned to the axes.
bool box_contains(const PartitionMeta& p, const BBox& box) {
  return partition_contains(p, {box.min_lat, box.min_lon}) && partition_contains(p, {box.max_lat, box.max_lon});
}

}  // namespace

bool partition_contains(const PartitionMeta& p, LatLon point) {
  return p.min_lat <= point.lat && point.lat <= p.max_lat && p.min_lon <= point.lon && point.lon <= p.max_lon;
}

bool partition_overlaps(const PartitionMeta& p, const BBox& box) {
  return p.max_lat >= box.min_lat && box.max_lat >= p.min_lat && p.max_lon >= box.min_lon &&
         box.max_lon >= p.min_lon;
}

const PartitionMeta* first_partition_containing_all(const RoutingManifest& manifest, std::span<const LatLon> points) {
  // Without this check an empty list would match the first partition, because all_of is true for
  // an empty range.
  if (points.empty()) return nullptr;
  for (const auto& p : manifest.partitions) {
    if (std::ranges::all_of(points, [&](LatLon point) { return partition_contains(p, point); })) return &p;
  }
  return nullptr;
}

const PartitionMeta* find_partition(const RoutingManifest& manifest, std::string_view id) {
  for (const auto& p : manifest.partitions) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

BBox widen_box_km(const BBox& box, double km, double mean_lat_deg) {
  const double lat_pad = km / 111.0;
  // A degree of longitude shrinks with the cosine of the latitude, and the floor of 0.2 keeps the
  // pad finite at the poles. For 11.1 km the latitude pad is 0.1 degrees; the longitude pad is 0.2
  // at latitude 60 (cosine 0.5) and 0.5 at latitude 90, where the floor applies.
  const double lon_pad = km / (std::max(std::fabs(std::cos(mean_lat_deg * common::kDegToRad)), 0.2) * 111.0);
  return {box.min_lat - lat_pad, box.min_lon - lon_pad, box.max_lat + lat_pad, box.max_lon + lon_pad};
}

std::string desired_partition_label_for_bbox(const RoutingManifest& manifest, const BBox& box) {
  for (const auto& p : manifest.partitions) {
    if (box_contains(p, box)) return p.id;
  }
  const LatLon centre{(box.min_lat + box.max_lat) / 2.0, (box.min_lon + box.max_lon) / 2.0};
  for (const auto& p : manifest.partitions) {
    if (partition_contains(p, centre)) return p.id;
  }
  return std::string(kCoarseLabel);
}

std::vector<std::string> partition_ids_gps_moore_halo_one(const RoutingManifest& manifest,
                                                          std::string_view center_id) {
  const PartitionMeta* center = find_partition(manifest, center_id);
  if (center == nullptr) return {std::string(center_id)};
  // A partition from latitude 10 to 12 has a half span of 1, so its halo runs from 9 to 13. The
  // minimum span gives even a box of zero height or width a small halo.
  const double hlat = std::max(std::fabs(center->max_lat - center->min_lat), 0.00001) / 2.0;
  const double hlon = std::max(std::fabs(center->max_lon - center->min_lon), 0.00001) / 2.0;
  const BBox halo{center->min_lat - hlat, center->min_lon - hlon, center->max_lat + hlat, center->max_lon + hlon};
  std::vector<std::string> ids;
  for (const auto& p : manifest.partitions) {
    if (partition_overlaps(p, halo)) ids.push_back(p.id);
  }
  std::ranges::sort(ids);
  // std::unique drops only adjacent equals, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<CorridorPartition> corridor_partitions_for_polyline_bbox(const RoutingManifest& manifest,
                                                                     const std::filesystem::path& directory,
                                                                     std::span<const LatLon> polyline,
                                                                     double buffer_km) {
  if (polyline.empty()) return {};
  // The box starts at the first point; starting from zeros would stretch it to latitude and
  // longitude 0.
  BBox box{polyline.front().lat, polyline.front().lon, polyline.front().lat, polyline.front().lon};
  double lat_sum = 0.0;
  for (const LatLon point : polyline) {
    box.min_lat = std::min(box.min_lat, point.lat);
    box.max_lat = std::max(box.max_lat, point.lat);
    box.min_lon = std::min(box.min_lon, point.lon);
    box.max_lon = std::max(box.max_lon, point.lon);
    lat_sum += point.lat;
  }
  const BBox padded = widen_box_km(box, buffer_km, lat_sum / static_cast<double>(polyline.size()));
  std::vector<CorridorPartition> out;
  for (const auto& p : manifest.partitions) {
    if (!partition_overlaps(p, padded)) continue;
    out.push_back({p.id, directory / p.file, p.min_lat, p.min_lon, p.max_lat, p.max_lon});
  }
  return out;
}

}  // namespace vantrel::routing
