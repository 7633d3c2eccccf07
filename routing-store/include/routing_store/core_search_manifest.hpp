#pragma once
// The core-search manifest: where the files of one offline location-search index lie,
// their formats and the index's size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "routing_store/document.hpp"
#include "vantrel/common/error.hpp"

namespace routing_store {

// Paths are held as written; the search runtime resolves them against the manifest's
// directory. Only the paths are used: the patterns, formats and counts describe the
// index and are read for completeness.
struct CoreSearchManifest {
  std::uint32_t schema_version = 0;
  UtcTimestamp created_at;
  std::string source_label;
  std::string target_db;
  std::optional<std::string> routing_manifest;
  std::string docs_file;
  std::optional<std::string> text_file;
  std::string lexical_file;
  std::optional<std::string> lexical_bucket_dir;
  std::optional<std::string> lexical_bucket_file_pattern;
  std::optional<std::string> lexical_bucket_index_file_pattern;
  std::optional<std::string> lexical_bucket_format;
  std::optional<std::string> lexical_bucket_index_format;
  std::optional<std::string> docs_format;
  std::optional<std::uint16_t> lexical_bucket_count;
  std::uint64_t doc_count = 0;
  std::uint64_t token_count = 0;

  bool operator==(const CoreSearchManifest&) const = default;
};

// Reads a core-search manifest. Errors: "Failed to read core search manifest: {path}" or
// "Failed to parse core search manifest: {path}".
vantrel::common::Result<CoreSearchManifest> load_core_search_manifest(const std::filesystem::path& path);

}  // namespace routing_store
