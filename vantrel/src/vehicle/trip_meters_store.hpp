#pragma once
// The trip meters on disk: "trip_meters.json" in the state directory, read and
// written whole on every call, nothing kept in memory.
//
// A save writes the sibling "trip_meters.json.tmp", flushes it to disk, renames
// it over the file and syncs the directory, so a reader (or a restart after a
// crash or power cut) finds the old file or the new one, never a part; start-up
// removes a temporary file that such a crash left. Saves share that temporary
// name, so the store lets one run at a time.

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "vantrel/common/error.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/trip_meters_file.hpp"

namespace vantrel::vehicle {

struct LoadedTripMeters {
  bool has_stored_state = false;  // false: the defaults
  TripMetersFile file;
};

// Blocking. The stored meters, or the defaults (at `now_ms`) when the file is
// missing, cannot be read or does not parse; the last two are logged as warnings.
LoadedTripMeters load_from_disk(const std::filesystem::path& path, std::int64_t now_ms = common::unix_time_ms());

// Blocking. Creates the directory, then replaces the file as described above. The
// error's message names the step that failed: "create_dir_all {dir}", "serialize
// trip_meters", "write {tmp}" or "rename {tmp} -> {path}"; the system's error lies
// beneath it. Callers that may overlap go through `TripMetersStore::save`.
common::Result<void> save_to_disk(const std::filesystem::path& path, const TripMetersFile& file);

// The trip-meter file of the process; one shared instance.
class TripMetersStore {
public:
  // The state directory joined with "trip_meters.json", worked out anew on every call.
  static std::filesystem::path path();

  LoadedTripMeters load() const { return load_from_disk(path()); }

  // One save at a time.
  common::Result<void> save(const TripMetersFile& file) {
    std::lock_guard lock(save_mutex_);
    return save_to_disk(path(), file);
  }

private:
  std::mutex save_mutex_;
};

}  // namespace vantrel::vehicle
