#pragma once
// Location search over the offline lexical index: 256 bucket files of posting
// lists, their token index files (built on first use when missing), a file of
// fixed-size document records and a file of document texts. Nothing is kept in
// memory between searches.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/core_search.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::routing {

using NearBias = routing_store::core_search::NearBias;

struct SearchDocHit {
  std::uint64_t id = 0;
  std::string text;
  float latitude = 0.0f;
  float longitude = 0.0f;
  std::uint8_t kind_code = 0;
  std::uint8_t subkind_code = 0;
  std::uint16_t extra_code = 0;  // 65535: none
  double score = 0.0;
};

class CoreSearchRuntime {
public:
  // Reads the core-search manifest and resolves its files against the
  // manifest's directory. Touches no other file.
  static common::Result<CoreSearchRuntime> load_from_manifest(const std::filesystem::path& manifest_path);

  // Hits for the query by descending score, at most max(limit, 1). Blocks on
  // file reads; may write a missing bucket index file.
  common::Result<std::vector<SearchDocHit>> search(std::string_view query, std::size_t limit,
                                                   const std::optional<NearBias>& near) const;

  const std::filesystem::path& docs_path() const { return docs_path_; }
  const std::filesystem::path& text_path() const { return text_path_; }
  const std::filesystem::path& bucket_dir() const { return bucket_dir_; }

private:
  CoreSearchRuntime() = default;

  std::filesystem::path docs_path_;
  std::filesystem::path text_path_;
  std::filesystem::path bucket_dir_;
};

// The manifest to load at start-up: CORE_SEARCH_MANIFEST when set (even empty),
// else "core-search-manifest.json" in CORE_SEARCH_DIR when that is set, else none.
// A variable counts as set when present with a valid UTF-8 value.
std::optional<std::filesystem::path> core_search_manifest_path_from_env();

}  // namespace vantrel::routing
