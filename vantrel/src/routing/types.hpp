#pragma once
// The small types every part of the routing floor shares: positions, boxes,
// graph handles, the coarse label, a route on one graph and the toll map.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/common/error.hpp"

namespace velmora_routing {
class MappedGraph;
}

namespace vantrel::routing {

// An opened road graph; it stays mapped while any handle to it lives.
using GraphHandle = std::shared_ptr<const velmora_routing::MappedGraph>;

// The label of the manifest's coarse whole-region graph; any other label names a partition.
inline constexpr std::string_view kCoarseLabel = "coarse";

// The error of a route whose caller has gone or that runs when the service stops
// (its cancellation token was raised); the services answer it with status cancelled.
inline constexpr std::string_view kRouteCancelled =
    "Route calculation cancelled: the caller has gone or the service is stopping";
// That error, marked as a cancellation, whether it was seen between searches or
// inside one.
inline common::Error route_cancelled_error() { return common::Error::cancelled(std::string(kRouteCancelled)); }

struct LatLon {
  double lat = 0.0;
  double lon = 0.0;

  bool operator==(const LatLon&) const = default;
};

// A box in degrees. Named fields, because requests give longitudes first and
// the routing code latitudes first.
struct BBox {
  double min_lat = 0.0;
  double min_lon = 0.0;
  double max_lat = 0.0;
  double max_lon = 0.0;

  bool operator==(const BBox&) const = default;
};

// A route through waypoints on one mapped graph.
struct LegRoute {
  std::vector<std::int64_t> osm_node_ids;
  double distance_m = 0.0;
  double cost = 0.0;
  std::size_t explored = 0;
  std::vector<LatLon> geometry;
  double ascent_m = 0.0;
  double descent_m = 0.0;
  // Where each waypoint lies on the route: the index into `geometry` of its
  // snapped node, one per waypoint. Empty for a route stitched from pieces.
  std::vector<std::size_t> waypoint_indices;
};

// Country code → avoid toll roads there.
using TollAvoidanceMap = std::map<std::string, bool>;

}  // namespace vantrel::routing
