#pragma once
// The charger overlay: a small manifest naming a record file, and that file, a list of
// public charging stations prepared by the offline import.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "routing_store/document.hpp"
#include "vantrel/common/error.hpp"

namespace routing_store {

struct ChargerOverlayManifest {
  std::uint32_t schema_version = 0;
  UtcTimestamp created_at;
  std::string source_label;
  std::string target_db;
  std::optional<std::string> routing_manifest;
  // As written; a relative path names a file beside the manifest.
  std::string overlay_file;

  bool operator==(const ChargerOverlayManifest&) const = default;
};

struct ConnectorOffer {
  std::string plug;
  std::uint32_t count = 0;
  float power_kw = 0;

  bool operator==(const ConnectorOffer&) const = default;
};

// One station as the import wrote it. No value is checked: coordinates, powers and ids
// read as written.
struct ChargerOverlayRecord {
  std::int64_t id = 0;
  std::string source;
  double lat = 0;
  double lon = 0;
  std::optional<float> power_kw;
  std::vector<ConnectorOffer> connector_offers;  // empty when the key is absent
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_name;  // key "operator"
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated plug names
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::optional<std::int64_t> nearest_node_id;
  std::optional<std::int64_t> nearest_edge_from_node;
  std::optional<std::int64_t> nearest_edge_to_node;
  std::optional<float> edge_offset_m;

  bool operator==(const ChargerOverlayRecord&) const = default;
};

// Errors: "Failed to read charger manifest: {path}" or "Failed to parse charger manifest: {path}".
vantrel::common::Result<ChargerOverlayManifest> load_charger_overlay_manifest(const std::filesystem::path& path);

// The records in file order. Errors: "Failed to read charger overlay records: {path}" or
// "Failed to parse charger overlay records: {path}"; one bad record fails the whole file.
vantrel::common::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(
    const std::filesystem::path& path);

}  // namespace routing_store
