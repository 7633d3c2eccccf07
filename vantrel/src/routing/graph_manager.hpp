#pragma once
// The one routing state of the process: the active road graph and its label,
// the routing manifest, the cache of opened partition graphs, the charging
// stations, the vehicle's EvConfig, the configured toll-avoidance map and the
// partition around the car's last GPS fix.
//
// Thread-safe and synchronous. Each part has its own lock, held only to copy or
// swap a value: never across opening a file, a search or a suspension point,
// and never two at once. Graphs are shared handles; a search holds a handle,
// not a lock, so a reload never waits for running searches and the old mapping
// goes with its last handle.
//
// The active graph is one value for the whole process, yet each call that
// switches it and then searches must search the graph its own switch selected.
// Such a call works on a GraphSession: a copy of the active graph, its label and
// whether the label is backed by that graph, taken when the call starts. A
// switch through the session compares against the session's label, and on a
// real load publishes the new graph and label to the process (last writer wins)
// and updates the session; searches run on the session's graph.
//
//   GraphSession session = manager.begin_graph_session();
//   if (auto switched = manager.switch_active_graph_label(session, "coarse"); !switched) ...
//   auto leg = manager.calculate_route_on_active_graph(session, std::nullopt, waypoints, profile, max_steps);
//
// Anything that reads node indices after the call returns must keep
// session.graph with them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routing/partition_graph_cache.hpp"
#include "routing/partition_selection.hpp"
#include "routing_store/manifest.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/ev_config.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {

inline constexpr std::size_t kPartitionCacheCapacity = 32;
inline constexpr std::string_view kNoGraphLoaded = "No binary graph loaded. Call LoadGraphFile first.";

struct GraphCounts {
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;

  bool operator==(const GraphCounts&) const = default;
};

// A routing manifest with the directory its relative files resolve against.
struct LoadedManifest {
  routing_store::RoutingManifest manifest;
  std::filesystem::path directory;

  std::filesystem::path resolve(const std::string& file) const { return directory / file; }
  // The graph file of a label: the coarse graph for "coarse" and for an id that
  // no partition has, else the first partition with that id.
  std::filesystem::path graph_path_for_label(std::string_view label) const;
};
using ManifestHandle = std::shared_ptr<const LoadedManifest>;
using StationsHandle = std::shared_ptr<const std::vector<velmora_routing::ChargingStation>>;

// One call's view of the active graph; see the file comment.
struct GraphSession {
  GraphHandle graph;                 // what this call searches; null: no graph loaded
  std::optional<std::string> label;  // the graph label as this call knows it
  bool backed = true;                // false: the label does not name `graph`; a switch must load
};

// A partition box as the map shows it.
struct FinePartitionOverlay {
  std::string id;
  double min_lon = 0.0;
  double min_lat = 0.0;
  double max_lon = 0.0;
  double max_lat = 0.0;
  bool cached = false;  // its graph file is in the partition cache
  bool active = false;  // its id is the active graph label

  bool operator==(const FinePartitionOverlay&) const = default;
};

// Carries a route across a change of graph: it enters at the entry node, coming from the approach node.
struct Stitch {
  std::int64_t approach_osm_id = 0;
  std::int64_t entry_osm_id = 0;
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
};

// One directed road edge prepared for an energy map.
struct ArtifactRoadSegment {
  std::string highway;                        // class name, "road" when the edge has none
  std::array<std::pair<double, double>, 2> geometry{};  // (lon, lat) of start and end
  std::int64_t id = 0;                        // start node × 2^32 + edge index, in the graph it came from
  double length_m = 0.0;
  double energy_wh = 0.0;
  double wh_per_km = 0.0;
  double elev_from_m = -1.0;  // -1: no elevation data
  double elev_to_m = -1.0;
  double grade_percent = 0.0;
  double soc_delta_percent = 0.0;
  double soc_after_percent = 0.0;
  bool from_artifact = true;
};

struct NearestRoutableNode {
  std::int64_t osm_id = 0;
  double lat = 0.0;
  double lon = 0.0;
  double distance_m = 0.0;
};

struct DriveStats {
  double distance_m = 0.0;
  double time_s = 0.0;
};

// Country code → avoid toll roads there.
using TollAvoidanceMap = std::map<std::string, bool>;

class GraphManager {
public:
  GraphManager();
  GraphManager(const GraphManager&) = delete;
  GraphManager& operator=(const GraphManager&) = delete;

  // ---- loading and settings ----

  // Opens a road-graph file and makes it the active graph; label and manifest stay.
  common::Result<GraphCounts> load_mapped_graph(const std::filesystem::path& path);
  // Reads a routing manifest, keeps it, sets the label "coarse" and loads the coarse graph.
  // When that load fails the manifest and the label stay, marked as not backed.
  common::Result<GraphCounts> load_mapped_graph_from_manifest(const std::filesystem::path& path);
  bool has_mapped_graph() const;

  void set_ev_config(velmora_routing::EvConfig config);
  velmora_routing::EvConfig ev_config() const;
  // Keys are trimmed of Unicode white space and upper-cased (full mapping); the whole
  // map is replaced. Keys that become equal: false (allow) wins, as for request overrides.
  void set_toll_avoidance_overrides(const TollAvoidanceMap& overrides);
  TollAvoidanceMap toll_avoidance_overrides() const;

  GraphSession begin_graph_session() const;
  GraphHandle active_graph() const;
  std::optional<std::string> active_graph_label() const;
  ManifestHandle routing_manifest() const;
  std::optional<std::string> gps_anchor_partition() const;

  // ---- partitions ----

  // Makes the graph of `label` active for this session and the process. Success
  // without a load when the session already has that label (backed), and
  // without any change when no manifest is loaded.
  common::Result<void> switch_active_graph_label(GraphSession& session, std::string_view label);
  common::Result<void> switch_active_graph_label(std::string_view label);
  // The graph of a file through the 32-entry cache; files are opened without a lock.
  common::Result<GraphHandle> get_partition_graph_cached(const std::filesystem::path& path);
  // Switches to the first partition holding every point, else to "coarse".
  common::Result<void> maybe_switch_graph_for_waypoints(GraphSession& session, std::span<const LatLon> points);
  common::Result<void> maybe_switch_graph_for_waypoints(std::span<const LatLon> points);
  // Never fails: a failed switch back is logged.
  void restore_graph_label_after_ev_route(const std::optional<std::string>& previous_label, LatLon start,
                                          LatLon end);
  // Preloads the partitions around a GPS fix into the cache when the fix enters a new partition.
  void update_gps_anchor_partition(double lat, double lon);
  std::vector<FinePartitionOverlay> fine_partition_overlays() const;

  // ---- legs and profile adjustments ----

  // Snaps the waypoints, searches leg by leg on the session's graph and joins the legs.
  common::Result<LegRoute> calculate_route_on_active_graph(const GraphSession& session,
                                                           const std::optional<Stitch>& stitch,
                                                           std::span<const LatLon> waypoints,
                                                           const velmora_routing::RoutingProfile& profile,
                                                           std::size_t max_steps) const;
  // The same on the active graph as it is now.
  common::Result<LegRoute> calculate_route_on_active_graph(const std::optional<Stitch>& stitch,
                                                           std::span<const LatLon> waypoints,
                                                           const velmora_routing::RoutingProfile& profile,
                                                           std::size_t max_steps) const;
  velmora_routing::RoutingProfile apply_default_toll_overrides(velmora_routing::RoutingProfile profile) const;
  static velmora_routing::RoutingProfile apply_request_toll_overrides(velmora_routing::RoutingProfile profile,
                                                                      const std::optional<TollAvoidanceMap>& overrides);

  // ---- charging stations ----

  // Reloads the list from the charger overlay named by CHARGER_OVERLAY_MANIFEST.
  common::Result<std::size_t> load_charging_stations();
  // Stations inside the box (inclusive), in list order, at most clamp(limit, 1, 5000).
  std::vector<velmora_routing::ChargingStation> charging_stations_in_bbox(const BBox& box, std::size_t limit) const;
  std::optional<velmora_routing::ChargingStation> find_charging_station(std::int64_t id) const;
  // The whole list, sorted by id.
  StationsHandle charging_stations() const;

  // ---- map data ----

  // The road segments of a box from the partition (or coarse) graph that fits it,
  // through the cache; the active graph is not switched.
  common::Result<std::vector<ArtifactRoadSegment>> get_artifact_road_segments(const BBox& box, std::size_t maximum,
                                                                              double battery_capacity_kwh,
                                                                              double reference_soc_percent);
  // Switches for the point, then the nearest node routable in any direction within the radius.
  common::Result<std::optional<NearestRoutableNode>> find_nearest_routable_by_coordinates(double lat, double lon,
                                                                                          double radius_m);
  // Length and expected drive time along consecutive OSM node ids on the active graph.
  common::Result<DriveStats> estimate_drive_stats_along_osm_route(std::span<const std::int64_t> osm_ids) const;

private:
  // Active graph and label together, so that a reader never sees one without the other.
  struct ActiveSlot {
    GraphHandle graph;
    std::optional<std::string> label;
    bool backed = true;
  };

  common::Result<GraphHandle> open_graph_file(const std::filesystem::path& path) const;
  GraphCounts publish_graph(GraphHandle graph);
  void publish_session(const GraphSession& session);

  mutable std::shared_mutex active_mutex_;
  ActiveSlot active_;

  mutable std::shared_mutex stations_mutex_;
  StationsHandle stations_;

  mutable std::shared_mutex ev_config_mutex_;
  velmora_routing::EvConfig ev_config_;

  mutable std::shared_mutex toll_mutex_;
  TollAvoidanceMap toll_avoidance_;

  mutable std::shared_mutex manifest_mutex_;
  ManifestHandle manifest_;

  mutable std::mutex cache_mutex_;
  PartitionGraphCache cache_;

  mutable std::shared_mutex anchor_mutex_;
  std::optional<std::string> gps_anchor_;
};

// Trimmed of Unicode white space, fully upper-cased: how country keys are compared.
std::string normalize_country_key(std::string_view key);

// Rescales an EV profile's time weight by the route objective (1: energy first,
// 0 or 2: time first); car profiles and absent codes are left alone.
velmora_routing::RoutingProfile apply_ev_spine_objective(velmora_routing::RoutingProfile profile,
                                                         std::optional<std::int32_t> code);

// 0 motorway … 6 anything else; lower is more important.
int highway_rank(std::string_view highway);
// Expected seconds to drive an edge, from its length and speed limit.
double edge_drive_time_s(const velmora_routing::GraphEdge& edge);

}  // namespace vantrel::routing
