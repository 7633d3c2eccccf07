#include "vantrel/common/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                     const std::filesystem::path& temp) {
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(Error::from_errno(errno).context(fmt::format("create {}", temp.string())));
    if (auto r = write_all(fd.get(), contents); !r) {
      ::unlink(temp.c_str());
      return fail(std::move(r.error()).context(fmt::format("write {}", temp.string())));
    }
    if (::fsync(fd.get()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(Error::from_errno(err).context(fmt::format("sync {}", temp.string())));
    }
    if (::close(fd.release()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(Error::from_errno(err).context(fmt::format("close {}", temp.string())));
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::from_errno(err).context(fmt::format("rename {} to {}", temp.string(), path.string())));
  }
  sync_directory(path.parent_path());  // best effort: the rename itself has happened
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd dfd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

bool has_embedded_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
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

}  // namespace vantrel::common
