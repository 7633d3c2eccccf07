#pragma once
// The one routing state of the process: the active road graph and its label,
// the routing manifest, the cache of opened partition graphs, the charging
// stations, the vehicle's EvConfig, the configured toll-avoidance map and the
// partition around the car's last GPS fix. It holds and publishes state only;
// routes, map data and queries are free functions over a GraphSession or the
// manager (legs.hpp, route_pipeline.hpp, ev_route.hpp, map_data.hpp,
// nearest_node.hpp, drive_stats.hpp, station_queries.hpp).
//
// Thread-safe and synchronous. Each part has its own lock, held only to copy or
// swap a value: never across opening a file, a search or a suspension point,
// and never two at once. Graphs are shared handles; a search holds a handle,
// not a lock, so a reload never waits for running searches and the old mapping
// goes with its last handle.
//
// The active graph, its label and the routing manifest are one part: a load
// opens and checks everything first and then swaps the three in with one step,
// so a load that fails changes nothing, and no reader ever sees a manifest with
// another load's graph or label.
//
// The active graph is one value for the whole process, yet each call that
// switches it and then searches must search the graph its own switch selected.
// Such a call works on a GraphSession: a copy of the active graph and its label,
// taken when the call starts. A switch through the session compares against the
// session's label, and on a real load publishes the new graph and label to the
// process (last writer wins, unless a load has replaced the manifest meanwhile)
// and updates the session; searches run on the session's graph.
//
//   GraphSession session = manager.begin_graph_session();
//   if (auto switched = manager.switch_active_graph_label(session, "coarse"); !switched) ...
//   auto leg = calculate_route_on_active_graph(session, std::nullopt, waypoints, profile, max_steps);
//
// Anything that reads node indices after the call returns must keep
// session.graph with them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
#include "routing/types.hpp"
#include "routing_store/manifest.hpp"
#include "vantrel/common/error.hpp"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/ev_config.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace vantrel::routing {

inline constexpr std::size_t kPartitionCacheCapacity = 32;
inline constexpr std::string_view kNoGraphLoaded = "No binary graph loaded. Call LoadGraphFile first.";

struct GraphCounts {
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;

  bool operator==(const GraphCounts&) const = default;
};

// What loading a graph input did: the graph's counts, and how the station reload after it went.
struct GraphInputLoad {
  GraphCounts counts;
  common::Result<std::size_t> stations;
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
  std::optional<std::string> label;  // the graph label of `graph`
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

class GraphManager {
public:
  GraphManager();
  GraphManager(const GraphManager&) = delete;
  GraphManager& operator=(const GraphManager&) = delete;

  // ---- loading and settings ----

  // The graph-input rule, for every caller that loads a graph by path: a routing
  // manifest when `is_manifest_path`, else a graph file; after a successful load
  // the charging stations are reloaded.
  common::Result<GraphInputLoad> load_graph_input(const std::filesystem::path& input);
  // Opens a road-graph file and makes it the active graph; a manifest loaded before
  // and its label are forgotten, so routes run on this file alone.
  common::Result<GraphCounts> load_mapped_graph(const std::filesystem::path& path);
  // Reads a routing manifest and opens its coarse graph, then makes the two active
  // with the label "coarse".
  // Either load leaves graph, label and manifest as they were when it fails.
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
  // without a load when the session already has that label, and without any
  // change when no manifest is loaded. When a load replaced the manifest while
  // the file was opened, only the session switches: the load's state stands.
  common::Result<void> switch_active_graph_label(GraphSession& session, std::string_view label);
  common::Result<void> switch_active_graph_label(std::string_view label);
  // The graph of a file through the 32-entry cache; files are opened without a lock.
  // A cached graph serves only while its path names the file it was opened from.
  common::Result<GraphHandle> get_partition_graph_cached(const std::filesystem::path& path);
  // Lets go of cached graphs whose path names another file now (or none), so that
  // a map update gives their mappings back without waiting for their next lookup.
  void drop_replaced_partition_graphs();
  // Switches to the first partition holding every point, else to "coarse".
  common::Result<void> maybe_switch_graph_for_waypoints(GraphSession& session, std::span<const LatLon> points);
  common::Result<void> maybe_switch_graph_for_waypoints(std::span<const LatLon> points);
  // Never fails: a failed switch back is logged.
  void restore_graph_label_after_ev_route(const std::optional<std::string>& previous_label, LatLon start,
                                          LatLon end);
  // Preloads the partitions around a GPS fix into the cache when the fix enters a new partition.
  void update_gps_anchor_partition(double lat, double lon);
  std::vector<FinePartitionOverlay> fine_partition_overlays() const;

  // ---- charging stations ----

  // Reloads the list from the charger overlay named by CHARGER_OVERLAY_MANIFEST.
  common::Result<std::size_t> load_charging_stations();
  // The whole list, sorted by id.
  StationsHandle charging_stations() const;

  // ---- search memory ----
  // Workspaces for route calls: a call leases one for all its searches.
  velmora_routing::SearchWorkspacePool& search_workspaces() const { return search_workspaces_; }

private:
  // The routing state a load replaces whole: the active graph, its label (none
  // without a manifest) and the manifest the label belongs to.
  struct ActiveSlot {
    GraphHandle graph;
    std::optional<std::string> label;
    ManifestHandle manifest;
  };

  common::Result<GraphHandle> open_graph_file(const std::filesystem::path& path) const;
  // Swaps a completely loaded state in.
  void install(ActiveSlot next);
  // Publishes a switch made under `manifest`; nothing when a load has replaced it since.
  void publish_switch(const GraphSession& session, const ManifestHandle& manifest);

  mutable std::shared_mutex active_mutex_;
  ActiveSlot active_;

  mutable std::shared_mutex stations_mutex_;
  StationsHandle stations_;

  mutable std::shared_mutex ev_config_mutex_;
  velmora_routing::EvConfig ev_config_;

  mutable std::shared_mutex toll_mutex_;
  TollAvoidanceMap toll_avoidance_;

  mutable std::mutex cache_mutex_;
  PartitionGraphCache cache_;

  mutable std::shared_mutex anchor_mutex_;
  std::optional<std::string> gps_anchor_;

  mutable velmora_routing::SearchWorkspacePool search_workspaces_;  // locks itself
};

// Whether a graph input names a routing manifest: its extension is exactly "json".
bool is_manifest_path(const std::filesystem::path& path);

}  // namespace vantrel::routing
