/*
 * Gives the admin tests managers whose settings come from a fixed table, along with sample records
 * and a way to see what reached the disk. Both make_manager forms end in AdminManager::create. A
 * failure to create a manager or to read a file is thrown, so the test stops there instead of
 * going on with an empty result.
 */
#pragma once
// Admin managers over a scratch data directory for the admin tests.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "admin/admin_manager.hpp"
#include "vantrel/common/fs.hpp"

namespace vantrel::admin::testing {

// Settings as a fixed table instead of the process environment.
inline EnvLookup env_from(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    // A setting that is present but empty comes back as "", which differs from nullopt.
    return it->second;
  };
}

inline std::shared_ptr<AdminManager> make_manager(AdminOptions options) {
  // With no lookup given, each setting reads as unset.
  if (!options.env) options.env = env_from({});
  auto manager = AdminManager::create(std::move(options));
  if (!manager) throw std::runtime_error(manager.error().debug());
  return *manager;
}

inline std::shared_ptr<AdminManager> make_manager(const std::filesystem::path& data_dir) {
  return make_manager(AdminOptions{.data_dir = data_dir});
}

inline std::string file_bytes(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return *bytes;
}

inline GraphArtifactMeta record(std::string id, std::int64_t created_at, std::string path = "") {
  GraphArtifactMeta meta;
  meta.artifact_id = std::move(id);
  // Reads meta.artifact_id because id has been moved from; "A" gives "/graphs/A.bin".
  meta.file_path = path.empty() ? "/graphs/" + meta.artifact_id + ".bin" : std::move(path);
  meta.created_at_unix = created_at;
  return meta;
}

}  // namespace vantrel::admin::testing
