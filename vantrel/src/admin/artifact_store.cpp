/*
 * Converts between the JSON store document and GraphArtifactMeta records, and keeps a record list
 * in time order. Parsing has two stages: a callback watches the keys while nlohmann builds the
 * tree, then read_record turns each array element into a record, and the first error ends the
 * call. Records leave the parser in document order; sorting happens in upsert_record. No state is
 * kept between calls.
 */
#include "admin/artifact_store.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::admin {

namespace {

using json = nlohmann::json;
using common::fail;
using common::Result;

std::string_view type_of(const json& value) { return value.type_name(); }

// An absent key counts as success and leaves the field untouched, so the struct's default
// survives: a record without "channel" keeps "stable".
Result<void> read_text(const json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it == record.end()) return {};
  if (!it->is_string()) return fail(fmt::format("\"{}\" must be a string, found {}", key, type_of(*it)));
  out = it->get<std::string>();
  return {};
}

Result<GraphArtifactMeta> read_record(const json& record, std::size_t index) {
  if (!record.is_object()) return fail(fmt::format("artifact {} is not an object", index));
  // read_text accepts absent keys, so required ones are checked here first. Only presence is
  // tested; an empty string passes.
  for (const char* key : {"artifact_id", "file_path"}) {
    if (!record.contains(key)) return fail(fmt::format("artifact {} has no \"{}\"", index, key));
  }
  GraphArtifactMeta meta;
  for (auto [key, field] : {std::pair{"artifact_id", &meta.artifact_id}, std::pair{"file_path", &meta.file_path},
                            std::pair{"channel", &meta.channel}, std::pair{"checksum_sha256", &meta.checksum_sha256},
                            std::pair{"rollout_state", &meta.rollout_state}}) {
    if (auto r = read_text(record, key, *field); !r) return fail(std::move(r.error()));
  }
  if (auto it = record.find("created_at_unix"); it != record.end()) {
    // nlohmann keeps non-negative integers unsigned and fractions or exponents as floats.
    if (it->is_number_integer() && it->is_number_unsigned()) {
      // Checked before the cast, which would turn 9223372036854775808 into a negative time.
      const auto value = it->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(fmt::format("\"created_at_unix\" {} is out of range", value));
      }
      meta.created_at_unix = static_cast<std::int64_t>(value);
    } else if (it->is_number_integer()) {
      // Parsed integers reach this branch only when negative, such as -5, and already fit the
      // signed type.
      meta.created_at_unix = it->get<std::int64_t>();
    } else {
      // Refuses 1.0 and 1e9 too, and integers beyond 64 bits, which nlohmann parses as floats.
      return fail(fmt::format("\"created_at_unix\" must be an integer, found {}", it->dump()));
    }
  }
  if (auto it = record.find("active"); it != record.end()) {
    if (!it->is_boolean()) return fail(fmt::format("\"active\" must be a boolean, found {}", type_of(*it)));
    meta.active = it->get<bool>();
  }
  return meta;
}

}  // namespace

void upsert_record(ArtifactStore& store, GraphArtifactMeta meta) {
  // The predicate reads meta.artifact_id, so meta may be moved from only after this.
  std::erase_if(store.artifacts, [&](const GraphArtifactMeta& a) { return a.artifact_id == meta.artifact_id; });
  store.artifacts.push_back(std::move(meta));
  // With stored times 10, 20, 30, a new record of time 20 lands third, behind the older 20.
  std::ranges::stable_sort(store.artifacts, {}, &GraphArtifactMeta::created_at_unix);
}

Result<ArtifactStore> parse_artifact_store(std::string_view text) {
  // nlohmann keeps the last of two equal keys; the store refuses them, so each object's
  // keys are collected while parsing.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  const json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.back().insert(parsed.get<std::string>()).second &&
               duplicate.empty()) {
      duplicate = parsed.get<std::string>();
    }
    // Returning false would drop the value from the tree.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch_keys);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  // Covers objects at every depth, including those under keys that are otherwise ignored.
  if (!duplicate.empty()) return fail(fmt::format("duplicate key \"{}\"", duplicate));
  if (!doc.is_object()) return fail("the store is not an object");
  auto artifacts = doc.find("artifacts");
  if (artifacts == doc.end()) return fail("missing \"artifacts\"");
  if (!artifacts->is_array()) return fail("\"artifacts\" is not an array");
  ArtifactStore store;
  store.artifacts.reserve(artifacts->size());
  for (std::size_t i = 0; i < artifacts->size(); ++i) {
    auto meta = read_record((*artifacts)[i], i);
    if (!meta) return fail(std::move(meta.error()));
    store.artifacts.push_back(std::move(*meta));
  }
  return store;
}

std::string artifact_store_json(const ArtifactStore& store) {
  using ordered = nlohmann::ordered_json;
  // An explicit array makes an empty store print as [], not null; ordered_json keeps insertion
  // order where plain json would sort the keys.
  ordered artifacts = ordered::array();
  for (const auto& a : store.artifacts) {
    artifacts.push_back(ordered{{"artifact_id", a.artifact_id},
                                {"file_path", a.file_path},
                                {"channel", a.channel},
                                {"created_at_unix", a.created_at_unix},
                                {"checksum_sha256", a.checksum_sha256},
                                {"active", a.active},
                                {"rollout_state", a.rollout_state}});
  }
  // Controls are escaped (\n, \u001f), non-ASCII stays raw UTF-8, "/" is not escaped.
  return ordered{{"artifacts", std::move(artifacts)}}.dump(2, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace vantrel::admin
