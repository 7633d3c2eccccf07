#pragma once
// The directory that holds the service's own state files (navigation state, trip meters).

#include <filesystem>

namespace vantrel {

// VANTREL_STATE_DIR when set (also when empty: the working directory), else
// "vantrel-state". Read on every call; creates nothing.
std::filesystem::path state_dir();

// The sibling a state file is written to before it is renamed over the file:
// "trip_meters.json" → "trip_meters.json.tmp".
std::filesystem::path temporary_state_file(const std::filesystem::path& file);

// Removes the temporary sibling of `file` that a write cut short by a crash or a
// kill left behind; nothing else ever would. For start-up only, before any write
// of `file` can run. Only a regular file can be such a leftover: anything else
// there (a named pipe, a link, a directory) was put there by someone else and is
// left with a warning, as is a file that cannot be removed.
void remove_leftover_temporary_state_file(const std::filesystem::path& file);

}  // namespace vantrel
