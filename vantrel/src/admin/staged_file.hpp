#pragma once
// A stored graph file in the making: written under a private name in the artifacts
// directory, flushed to disk, then renamed onto its stored name, so a reader (or the
// memory-mapped active graph) never sees a half-written file.
//
// The private name is ".artifact.tmp." and random letters and digits: stored names are
// always "{id}-{name}" and hold a hyphen, so the two never collide. The file gets the
// mode of an ordinary new file (0666 less the umask), never an execute bit. It is removed
// at the end of its scope unless it was committed; one left by a crash or a power cut is
// removed at the next start (`remove_stale_staged_files`).

#include <filesystem>
#include <string_view>

#include "vantrel/common/error.hpp"
#include "vantrel/common/unique_fd.hpp"

namespace vantrel::admin {

// The start of a staged file's name.
inline constexpr std::string_view kStagedFilePrefix = ".artifact.tmp.";

class StagedFile {
public:
  static common::Result<StagedFile> create(const std::filesystem::path& dir);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_.get(); }
  common::Result<void> write(std::string_view bytes);
  // Flushes the content to disk and closes the file.
  common::Result<void> finish();
  // Renames the finished file onto `target` (replacing it) and flushes the directory.
  common::Result<void> commit(const std::filesystem::path& target);

private:
  StagedFile(std::filesystem::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;  // empty once committed
  common::UniqueFd fd_;
};

// Removes the staged files of uploads and registrations that were cut off (by a crash or
// a power cut) from `dir`; only for a start, when no upload can be under way. A file that
// cannot be removed is logged and left.
void remove_stale_staged_files(const std::filesystem::path& dir);

}  // namespace vantrel::admin
