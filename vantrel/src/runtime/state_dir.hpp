#pragma once
// The directory that holds the service's own state files (navigation state, trip meters).

#include <filesystem>

namespace vantrel {

// VANTREL_STATE_DIR when set (also when empty: the working directory), else
// "vantrel-state". Read on every call; creates nothing.
std::filesystem::path state_dir();

}  // namespace vantrel
