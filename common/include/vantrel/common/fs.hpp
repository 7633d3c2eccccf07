#pragma once
// File helpers.

#include <filesystem>
#include <string>
#include <string_view>

#include "vantrel/common/error.hpp"
#include "vantrel/common/unique_fd.hpp"

namespace vantrel::common {

// Replaces `path` with `contents` so that a crash leaves either the old or the new
// file: writes `temp` (a sibling), flushes it to disk, renames it over `path` and
// syncs the directory.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                     const std::filesystem::path& temp);

// The two steps of the above, for callers that report them apart.
// Writes `path` (created or truncated) and flushes it to disk; a failure removes it.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view contents);
// Renames `from` over `to` in one step and syncs the directory; a failure removes `from`.
Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries (a rename in it) to disk; best effort. The empty path is
// the working directory.
void sync_directory(const std::filesystem::path& dir);

// Writes all of `data` to `fd`, retrying short writes and interruptions.
Result<void> write_all(int fd, std::string_view data);

// Whether a path or program argument holds a NUL character. Such a text names no file
// and is refused: the operating system would see only the part before the NUL.
bool has_embedded_nul(std::string_view text);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The cause given for a path that names something other than a regular file.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// Opens a file for reading without ever waiting in open(): a FIFO with no writer,
// a device or a socket would hold the opening thread indefinitely. Anything but
// a regular file is refused with kNotARegularFile. The descriptor is blocking.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);
// The whole of a regular file (open_regular_file) as bytes.
Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace vantrel::common
