/*
 * Writes a file under a random temporary name and renames it into place. The calls go create,
 * write, finish, commit: finish gives up the descriptor, so no write can follow it, and it must
 * precede commit for the content to be on disk before the name changes. Until a commit succeeds
 * the destructor deletes the file, a non-empty path_ marking that duty. Files left by a process
 * that died are cleared by a separate directory scan.
 */
#include "admin/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "vantrel/common/fs.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"

namespace vantrel::admin {

namespace {

constexpr common::log::Logger log("vantrel::admin");

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // sizeof counts the closing NUL: 62 characters give 63, so the last valid index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(12, ' ');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

}  // namespace

common::Result<StagedFile> StagedFile::create(const std::filesystem::path& dir) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = dir / (std::string(kStagedFilePrefix) + random_suffix());
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return StagedFile(std::move(path), std::move(fd));
    // Only a name clash is worth another name; other errors return at once, and the 101st clash
    // returns EEXIST.
    if (errno != EEXIST || attempt == 100) return common::fail(common::Error::from_errno(errno));
  }
}

// The source's path is emptied explicitly, or its destructor would delete the file the new object
// now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

StagedFile::~StagedFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

common::Result<void> StagedFile::write(std::string_view bytes) { return common::write_all(fd_.get(), bytes); }

common::Result<void> StagedFile::finish() {
  if (::fsync(fd_.get()) != 0) return common::fail(common::Error::from_errno(errno));
  // Released before the close, so the destructor cannot close the same descriptor number again,
  // even when this close fails.
  if (::close(fd_.release()) != 0) return common::fail(common::Error::from_errno(errno));
  return {};
}

common::Result<void> StagedFile::commit(const std::filesystem::path& target) {
  // c_str() would end at the NUL and the rename would hit a shortened name.
  if (common::has_embedded_nul(target.native())) return common::fail(common::Error::from_errno(EINVAL));
  if (::rename(path_.c_str(), target.c_str()) != 0) return common::fail(common::Error::from_errno(errno));
  path_.clear();
  common::sync_directory(target.parent_path());
  return {};
}

void remove_stale_staged_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!path.filename().native().starts_with(kStagedFilePrefix)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is itself removed.
    if (std::filesystem::is_directory(it->symlink_status(type_ec))) continue;  // never made by an upload
    if (::unlink(path.c_str()) == 0) {
      log.info("Removed the staged file of an interrupted upload or registration: {}", common::path_text(path));
    } else {
      log.warn("Could not remove the staged file {}: {}", common::path_text(path),
               common::Error::from_errno(errno).message());
    }
  }
  if (ec) log.warn("Could not look for staged files in {}: {}", common::path_text(dir), ec.message());
}

}  // namespace vantrel::admin
