/*
 * Loads the trip meters with the defaults as fallback, and saves them by way of a temporary file
 * that is renamed into place. Loading passes no error on: the caller sees only `has_stored_state`,
 * and the reason goes to the log. Saving hands each failure back with the step that caused it.
 */
#include "vehicle/trip_meters_store.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "runtime/state_dir.hpp"
#include "routing_store/document.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"

namespace vantrel::vehicle {
namespace {

constexpr common::log::Logger log("vantrel::trip_meters_store");

}  // namespace

LoadedTripMeters load_from_disk(const std::filesystem::path& path, std::int64_t now_ms) {
  // Built once up front, so that each fallback below gives the same meters and the same `now_ms`.
  const LoadedTripMeters defaults{false, default_trip_meters_file(now_ms)};
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return defaults;  // no file yet: nothing to say

  auto text = routing_store::document::read_text(path);  // also refuses text that is not UTF-8
  if (!text) {
    log.warn("trip_meters: read {}: {}", common::path_text(path), text.error().message());
    return defaults;
  }
  auto file = parse_trip_meters(*text);
  if (!file) {
    log.warn("trip_meters: parse {}: {}", common::path_text(path), file.error().message());
    return defaults;
  }
  return {true, std::move(*file)};
}

common::Result<void> save_to_disk(const std::filesystem::path& path, const TripMetersFile& file) {
  const std::filesystem::path dir = path.parent_path();
  // The empty parent is the working directory, which exists.
  if (!dir.empty()) {
    std::error_code ec;
    // A directory that already exists is no error here, and failures arrive in `ec` instead of as
    // an exception.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return common::fail(
          common::Error::from_errno(ec.value()).context(fmt::format("create_dir_all {}", common::path_text(dir))));
    }
  }
  const std::filesystem::path tmp = temporary_state_file(path);

  // Serialising comes before the write, so a name that is not UTF-8 fails while both files are
  // still untouched.
  auto text = serialize_trip_meters(file);
  if (!text) return common::fail(std::move(text.error()).context("serialize trip_meters"));
  if (auto written = common::write_file_synced(tmp, *text); !written) {
    return common::fail(std::move(written.error()).context(fmt::format("write {}", common::path_text(tmp))));
  }
  // Until this rename the stored file keeps its former content.
  if (auto renamed = common::rename_synced(tmp, path); !renamed) {
    return common::fail(std::move(renamed.error())
                            .context(fmt::format("rename {} -> {}", common::path_text(tmp), common::path_text(path))));
  }
  return {};
}

std::filesystem::path TripMetersStore::path() { return state_dir() / kTripMetersFile; }

}  // namespace vantrel::vehicle
