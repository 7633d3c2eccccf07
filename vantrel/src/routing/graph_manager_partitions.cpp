// Graph manager: switching the active graph by label, the partition-graph cache,
// the GPS-anchor preload and the partition overlays.

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "routing/graph_manager.hpp"
#include "routing/mapped_file_guard.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/unicode.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::routing {
namespace {

// Moves routing between graph files named by a label, and keeps opened partition graphs at hand.
// Choosing a graph for waypoints and restoring one after an EV route both end in the same label
// switch, which opens the file the manifest names, replaces the caller's session and then
// publishes it. Partition graphs go through a cache keyed by path and file identity, which the GPS
// preload fills and the overlays report on. Graph files are opened outside cache_mutex_, so a slow
// open does not hold up other lookups.
constexpr common::log::Logger log("vantrel::routing::graph");

// How many partitions around the car are kept warm.
constexpr std::size_t kAnchorPreloadLimit = 9;

}  // namespace

common::Result<void> GraphManager::switch_active_graph_label(GraphSession& session, std::string_view label) {
  // Only a set label can match. With no manifest the call still succeeds and the session stays as
  // it was.
  if (session.label && *session.label == label) return {};
  const ManifestHandle manifest = routing_manifest();
  if (!manifest) return {};
  const std::filesystem::path path = manifest->graph_path_for_label(label);
  log.info("Switching active mapped graph to '{}' ({})", label, common::path_text(path));
  auto graph = open_graph_file(path);
  if (!graph) return common::fail(std::move(graph.error()));
  // Assigned only once the open has succeeded, so a failed switch leaves the caller on its old
  // graph and publishes nothing.
  session = GraphSession{std::move(*graph), std::string(label)};
  publish_switch(session, manifest);
  return {};
}

common::Result<void> GraphManager::switch_active_graph_label(std::string_view label) {
  GraphSession session = begin_graph_session();
  return switch_active_graph_label(session, label);
}

common::Result<GraphHandle> GraphManager::get_partition_graph_cached(const std::filesystem::path& path) {
  const std::string key = path.native();
  // Read before the open: a file renamed over the path in between is cached under
  // the older identity and opened anew on the next lookup, never the other way.
  const std::optional<FileIdentity> file = file_identity(path);
  if (file) {
    std::lock_guard lock(cache_mutex_);
    if (GraphHandle cached = cache_.get(key, *file)) return cached;
  }
  // Opened without the lock, so two callers may map the same file at once; insert then settles
  // which graph they use.
  auto opened = open_mapped_graph(path);
  if (!opened) {
    return common::fail(
        std::move(opened.error()).context(fmt::format("Failed to open partition graph {}", common::path_text(path))));
  }
  GraphHandle graph = std::move(*opened);
  if (!file) return graph;  // the file appeared between the two: not cached, opened again next time
  GraphHandle dropped;
  GraphHandle cached;
  {
    std::lock_guard lock(cache_mutex_);
    cached = cache_.insert(key, *file, graph, dropped);
  }
  return cached;  // a dropped graph, or ours when another caller won, is released outside the lock
}

void GraphManager::drop_replaced_partition_graphs() {
  std::vector<std::pair<std::string, FileIdentity>> cached;
  {
    std::lock_guard lock(cache_mutex_);
    cached = cache_.files();
  }
  std::vector<GraphHandle> dropped;
  for (const auto& [path, file] : cached) {
    // An empty identity compares unequal to the cached one, so that graph is dropped as well. The
    // entry may change between snapshot and erase, which is why erase is given the identity and
    // not just the path.
    if (file_identity(path) == file) continue;
    std::lock_guard lock(cache_mutex_);
    dropped.push_back(cache_.erase(path, file));
  }
}  // their mappings go here, outside the lock, unless a search still holds them

common::Result<void> GraphManager::maybe_switch_graph_for_waypoints(GraphSession& session,
                                                                    std::span<const LatLon> points) {
  const ManifestHandle manifest = routing_manifest();
  if (!manifest || points.empty()) return {};
  const auto* partition = first_partition_containing_all(manifest->manifest, points);
  // One partition must hold every point: two waypoints in different partitions, with none covering
  // both, give the coarse label.
  const std::string label = partition != nullptr ? partition->id : std::string(kCoarseLabel);
  return switch_active_graph_label(session, label);
}

common::Result<void> GraphManager::maybe_switch_graph_for_waypoints(std::span<const LatLon> points) {
  GraphSession session = begin_graph_session();
  return maybe_switch_graph_for_waypoints(session, points);
}

void GraphManager::restore_graph_label_after_ev_route(const std::optional<std::string>& previous_label, LatLon start,
                                                      LatLon end) {
  if (previous_label) {
    if (auto restored = switch_active_graph_label(*previous_label); !restored) {
      log.warn("Could not restore active graph label {}: {}", common::debug_quoted(*previous_label), restored.error().message());
    }
    return;
  }
  const LatLon points[] = {start, end};
  (void)maybe_switch_graph_for_waypoints(points);
}

void GraphManager::update_gps_anchor_partition(double lat, double lon) {
  std::string anchor;
  {
    const ManifestHandle manifest = routing_manifest();
    // Written as a negated range test so that NaN is refused too: fabs(NaN) <= 90.0 is false, as
    // it is for a latitude of 91.
    if (!manifest || !(std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0)) return;
    const LatLon point{lat, lon};
    const auto* partition = first_partition_containing_all(manifest->manifest, std::span(&point, 1));
    if (partition == nullptr) return;
    anchor = partition->id;
  }
  {
    std::shared_lock lock(anchor_mutex_);
    if (gps_anchor_ == anchor) return;
  }
  {
    std::unique_lock lock(anchor_mutex_);
    // Recorded before the preload, so that further calls for the same partition return at the
    // check above while the loading is still under way.
    gps_anchor_ = anchor;
  }

  std::vector<std::string> ids;
  if (const ManifestHandle manifest = routing_manifest()) {
    ids = partition_ids_gps_moore_halo_one(manifest->manifest, anchor);
  } else {
    ids = {anchor};
  }
  if (ids.size() > kAnchorPreloadLimit) ids.resize(kAnchorPreloadLimit);

  std::size_t loaded = 0;
  std::optional<std::string> first_error;
  for (const auto& id : ids) {
    const std::string_view trimmed = common::trim_unicode(id);
    // Gives a result for each id, so one failure does not stop the rest. A blank id or the coarse
    // label counts as loaded without opening anything. The manifest is fetched again each time, so
    // an id taken from an older one can end as unknown.
    const auto preload = [&]() -> common::Result<void> {
      if (trimmed.empty() || trimmed == kCoarseLabel) return {};
      const ManifestHandle manifest = routing_manifest();
      if (!manifest) return common::fail("No routing manifest loaded");
      const auto* partition = find_partition(manifest->manifest, trimmed);
      if (partition == nullptr) return common::fail(fmt::format("Unknown partition id '{}'", trimmed));
      // The handle is let go at once; the call is made for the entry it leaves in the cache.
      auto graph = get_partition_graph_cached(manifest->resolve(partition->file));
      if (!graph) return common::fail(std::move(graph.error()));
      return {};
    };
    if (auto done = preload(); done) {
      ++loaded;
    } else {
      if (!first_error) first_error = fmt::format("{}: {}", trimmed, done.error().message());
    }
  }
  if (!first_error) {
    log.info("GPS anchor neighborhood mmap-preloaded: center='{}' partitions={} ({})", anchor, ids.size(),
             fmt::join(ids, ", "));
  } else {
    log.warn("GPS anchor neighborhood preload: center='{}' loaded {}/{} partitions; first error: {}", anchor, loaded,
             ids.size(), *first_error);
  }
}

std::vector<FinePartitionOverlay> GraphManager::fine_partition_overlays() const {
  ManifestHandle manifest;
  std::optional<std::string> label;
  {
    // Manifest and label are copied under one lock so that they belong to the same published
    // state.
    std::shared_lock lock(active_mutex_);
    manifest = active_.manifest;
    label = active_.label;
  }
  if (!manifest) return {};
  std::vector<std::string> paths;
  paths.reserve(manifest->manifest.partitions.size());
  // Built before cache_mutex_ is taken, in the same native form that get_partition_graph_cached
  // uses as its key.
  for (const auto& p : manifest->manifest.partitions) paths.push_back(manifest->resolve(p.file).native());

  std::vector<FinePartitionOverlay> out;
  out.reserve(paths.size());
  std::lock_guard lock(cache_mutex_);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& p = manifest->manifest.partitions[i];
    out.push_back({p.id, p.min_lon, p.min_lat, p.max_lon, p.max_lat, cache_.contains(paths[i]),
                   label.has_value() && *label == p.id});
  }
  return out;
}

}  // namespace vantrel::routing
