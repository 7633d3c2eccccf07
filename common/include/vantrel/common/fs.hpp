#pragma once
// File helpers.

#include <filesystem>
#include <string>
#include <string_view>

#include "vantrel/common/error.hpp"

namespace vantrel::common {

// Replaces `path` with `contents` so that a crash leaves either the old or the new
// file: writes `temp` (a sibling), flushes it to disk, renames it over `path` and
// syncs the directory.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                     const std::filesystem::path& temp);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace vantrel::common
