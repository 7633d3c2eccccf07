#pragma once
// The graph artifact store's records and its file format ("graph_artifacts.json"):
// a strict reader (the whole store or nothing) and the exact pretty writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/common/error.hpp"

namespace vantrel::admin {

inline constexpr const char* kRolloutPending = "pending";
inline constexpr const char* kRolloutActive = "active";
inline constexpr const char* kRolloutRolledBack = "rolled_back";

// One stored graph file. Field order = key order in the store file.
struct GraphArtifactMeta {
  std::string artifact_id;
  std::string file_path;
  std::string channel = "stable";
  std::int64_t created_at_unix = 0;
  std::string checksum_sha256{};
  bool active = false;
  std::string rollout_state = kRolloutPending;

  bool operator==(const GraphArtifactMeta&) const = default;
};

// The whole store: records in ascending `created_at_unix`, equal times in insertion order.
struct ArtifactStore {
  std::vector<GraphArtifactMeta> artifacts;
};

// Inserts the record: removes every record with its id, appends it, and stable-sorts by
// creation time (so it goes after older records of the same second).
void upsert_record(ArtifactStore& store, GraphArtifactMeta meta);

// Parses a store document. Refused: anything but an object with an "artifacts" array of
// objects, a record without "artifact_id" or "file_path", a key given twice in one object,
// a known key of the wrong type (null included), a "created_at_unix" that is not an integer
// in the signed 64-bit range, text after the document. Unknown keys are ignored.
common::Result<ArtifactStore> parse_artifact_store(std::string_view text);

// The store as written: two-space indentation, keys in field order, no final line feed.
std::string artifact_store_json(const ArtifactStore& store);

}  // namespace vantrel::admin
