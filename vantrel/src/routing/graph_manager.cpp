// Graph manager: creation, the graph loaders and the graph-input rule, settings
// and snapshots of the parts.

#include <fmt/format.h>

#include "routing/graph_manager.hpp"
#include "routing/mapped_file_guard.hpp"
#include "routing/profile_adjustments.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::routing {
namespace {

constexpr common::log::Logger log("vantrel::routing::graph");

}  // namespace

std::filesystem::path LoadedManifest::graph_path_for_label(std::string_view label) const {
  if (label != kCoarseLabel) {
    if (const auto* partition = find_partition(manifest, label)) return resolve(partition->file);
  }
  return resolve(manifest.coarse_graph_file);
}

GraphManager::GraphManager()
    : stations_(std::make_shared<const std::vector<velmora_routing::ChargingStation>>()),
      cache_(kPartitionCacheCapacity) {}

common::Result<GraphHandle> GraphManager::open_graph_file(const std::filesystem::path& path) const {
  log.info("Loading memory-mapped graph from: {}", common::path_text(path));
  auto opened = open_mapped_graph(path);
  if (!opened) {
    return common::fail(std::move(opened.error()).context(fmt::format("Failed to open graph file: {}", common::path_text(path))));
  }
  return opened;
}

void GraphManager::install(ActiveSlot next) {
  std::unique_lock lock(active_mutex_);
  std::swap(active_, next);
  log.info("MappedGraph loaded: {} nodes, {} edges", active_.graph->node_count(), active_.graph->edge_count());
  lock.unlock();
}  // the previous graph and manifest are released here, outside the lock

void GraphManager::publish_switch(const GraphSession& session, const ManifestHandle& manifest) {
  GraphHandle previous = session.graph;
  {
    std::unique_lock lock(active_mutex_);
    // A load swapped in meanwhile: this graph belongs to the manifest it replaced.
    if (active_.manifest != manifest) return;
    std::swap(active_.graph, previous);
    active_.label = session.label;
    log.info("MappedGraph loaded: {} nodes, {} edges", session.graph->node_count(), session.graph->edge_count());
  }
}  // the previous graph is released here, outside the lock

bool is_manifest_path(const std::filesystem::path& path) {
  // "a.json/" names the file a.json; path::extension() would see an empty last component.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text).extension() == ".json";
}

common::Result<GraphInputLoad> GraphManager::load_graph_input(const std::filesystem::path& input) {
  auto loaded = is_manifest_path(input) ? load_mapped_graph_from_manifest(input) : load_mapped_graph(input);
  if (!loaded) return common::fail(std::move(loaded.error()));
  return GraphInputLoad{*loaded, load_charging_stations()};
}

common::Result<GraphCounts> GraphManager::load_mapped_graph(const std::filesystem::path& path) {
  auto graph = open_graph_file(path);
  if (!graph) return common::fail(std::move(graph.error()));
  const GraphCounts counts{(*graph)->node_count(), (*graph)->edge_count()};
  // A plain file is the whole routing state: a manifest kept from before would
  // send the next route to its partitions and coarse graph instead of this file.
  install(ActiveSlot{std::move(*graph), std::nullopt, nullptr});
  return counts;
}

common::Result<GraphCounts> GraphManager::load_mapped_graph_from_manifest(const std::filesystem::path& path) {
  auto manifest = routing_store::load_manifest(path);
  if (!manifest) {
    return common::fail(std::move(manifest.error())
                            .context(fmt::format("Failed to load routing manifest: {}", common::path_text(path))));
  }
  // The root and the empty path have no parent; a bare file name has the empty one.
  if (!path.has_relative_path()) return common::fail("Manifest path has no parent directory");
  auto loaded = std::make_shared<const LoadedManifest>(LoadedManifest{std::move(*manifest), path.parent_path()});
  const std::filesystem::path coarse = loaded->resolve(loaded->manifest.coarse_graph_file);
  log.info("Loading graph from manifest {} -> {}", common::path_text(path), common::path_text(coarse));

  auto graph = open_graph_file(coarse);
  if (!graph) return common::fail(std::move(graph.error()));
  const GraphCounts counts{(*graph)->node_count(), (*graph)->edge_count()};
  install(ActiveSlot{std::move(*graph), std::string(kCoarseLabel), std::move(loaded)});
  drop_replaced_partition_graphs();
  return counts;
}

bool GraphManager::has_mapped_graph() const {
  std::shared_lock lock(active_mutex_);
  return active_.graph != nullptr;
}

void GraphManager::set_ev_config(velmora_routing::EvConfig config) {
  std::unique_lock lock(ev_config_mutex_);
  std::swap(ev_config_, config);
}

velmora_routing::EvConfig GraphManager::ev_config() const {
  std::shared_lock lock(ev_config_mutex_);
  return ev_config_;
}

void GraphManager::set_toll_avoidance_overrides(const TollAvoidanceMap& overrides) {
  TollAvoidanceMap normalized;
  for (const auto& [key, avoid] : overrides) {
    auto [it, inserted] = normalized.emplace(normalize_country_key(key), avoid);
    if (!inserted) it->second = it->second && avoid;
  }
  std::unique_lock lock(toll_mutex_);
  std::swap(toll_avoidance_, normalized);
}

TollAvoidanceMap GraphManager::toll_avoidance_overrides() const {
  std::shared_lock lock(toll_mutex_);
  return toll_avoidance_;
}

GraphSession GraphManager::begin_graph_session() const {
  std::shared_lock lock(active_mutex_);
  return {active_.graph, active_.label};
}

GraphHandle GraphManager::active_graph() const {
  std::shared_lock lock(active_mutex_);
  return active_.graph;
}

std::optional<std::string> GraphManager::active_graph_label() const {
  std::shared_lock lock(active_mutex_);
  return active_.label;
}

ManifestHandle GraphManager::routing_manifest() const {
  std::shared_lock lock(active_mutex_);
  return active_.manifest;
}

std::optional<std::string> GraphManager::gps_anchor_partition() const {
  std::shared_lock lock(anchor_mutex_);
  return gps_anchor_;
}

}  // namespace vantrel::routing
