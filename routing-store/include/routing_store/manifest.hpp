#pragma once
// The routing manifest: the coarse graph and the regional partition graphs of one set
// of routing artifacts, with each partition's bounding box.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "routing_store/document.hpp"
#include "vantrel/common/error.hpp"

namespace routing_store {

struct PartitionMeta {
  std::string id;    // the graph label while this partition is the active graph
  std::string file;  // as written; relative paths name files beside the manifest
  double min_lat = 0;
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;

  bool operator==(const PartitionMeta&) const = default;
};

struct RoutingManifest {
  std::uint32_t schema_version = 0;
  UtcTimestamp created_at;
  std::int64_t batch_id = 0;
  std::string source_label;
  std::string region_label;
  std::string target_db;
  std::string graph_file;
  std::string coarse_graph_file;
  // In file order: where several partitions fit, users take the first.
  std::vector<PartitionMeta> partitions;

  bool operator==(const RoutingManifest&) const = default;
};

// Reads a routing manifest. Errors: "Failed to read manifest: {path}" or
// "Failed to parse manifest: {path}".
vantrel::common::Result<RoutingManifest> load_manifest(const std::filesystem::path& path);

}  // namespace routing_store
