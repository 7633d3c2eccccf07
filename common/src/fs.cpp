/*
 * Reads whole files and writes them durably through POSIX descriptors, reporting failures as
 * errors that carry the errno text. Replacing a file goes in steps: write a temporary, fsync and
 * close it, rename it over the target, then sync the directory. A reader of the target thus finds
 * either the old contents or the new. A failed write, sync, close or rename unlinks the temporary.
 * UniqueFd holds the descriptors, so early returns close them.
 */
#include "vantrel/common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "vantrel/common/unique_fd.hpp"

namespace vantrel::common {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // write may take less than it was given, so the loop goes on from the first byte not yet
    // written.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view contents) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(Error::from_errno(errno).context(fmt::format("create {}", path.string())));
  if (auto r = write_all(fd.get(), contents); !r) {
    ::unlink(path.c_str());
    return fail(std::move(r.error()).context(fmt::format("write {}", path.string())));
  }
  if (::fsync(fd.get()) != 0) {
    // Saved first, as unlink can overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return fail(Error::from_errno(err).context(fmt::format("sync {}", path.string())));
  }
  // release gives up ownership, so the destructor does not close the descriptor again and a close
  // error can still be reported.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(Error::from_errno(err).context(fmt::format("close {}", path.string())));
  }
  return {};
}

Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(from.c_str());
    return fail(Error::from_errno(err).context(fmt::format("rename {} to {}", from.string(), to.string())));
  }
  sync_directory(to.parent_path());  // best effort: the rename itself has happened
  return {};
}

// temp must be on the same file system as path, or rename fails with EXDEV and temp is removed.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                     const std::filesystem::path& temp) {
  if (auto written = write_file_synced(temp, contents); !written) return written;
  return rename_synced(temp, path);
}

void sync_directory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which open would reject; it stands for the working
  // directory.
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd dfd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

bool has_embedded_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

namespace {

Result<std::string> read_all(const UniqueFd& fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  return read_all(fd);
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. The type is then
  // checked on the descriptor, not the path, so it is that of the file actually opened, and the
  // flag is cleared again for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotARegularFile));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(std::move(fd.error()));
  return read_all(*fd);
}

}  // namespace vantrel::common
