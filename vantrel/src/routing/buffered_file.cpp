/*
 * Reads and writes files through plain descriptors, with errors returned as results. ReadFile uses
 * pread, which leaves the descriptor's own offset alone, so several readers can share one file.
 * BufferedReader keeps a pointer to the ReadFile, which must outlive it and stay in place. The
 * reader's position is the file offset of the buffer's end minus the bytes not yet consumed, and
 * its methods keep that relation. BufferedWriter does not flush on destruction: bytes still
 * buffered at the end are lost unless the caller flushes.
 */
#include "routing/buffered_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "vantrel/common/bytes.hpp"

namespace vantrel::routing {

using common::Error;
using common::fail;

namespace {

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

Error unexpected_end_of_file() { return Error("unexpected end of file"); }

Result<ReadFile> ReadFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  return ReadFile(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
ReadFile::ReadFile(ReadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> ReadFile::read_at(std::uint64_t offset, void* dst, std::size_t n) const {
  auto* out = static_cast<char*>(dst);
  std::size_t done = 0;
  // pread may return less than asked before the end of the file, so the loop goes on until n bytes
  // are in or a read returns 0.
  while (done < n) {
    // An offset the system cannot address lies past any end of file.
    if (offset > kMaxOffset) break;
    // At most 1 GiB per call, which keeps the request within what one system call can return.
    const std::size_t want = std::min<std::size_t>(n - done, 1u << 30);
    const ssize_t got = ::pread(fd_, out + done, want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return done;
}

Result<void> ReadFile::read_exact_at(std::uint64_t offset, void* dst, std::size_t n) const {
  auto got = read_at(offset, dst, n);
  if (!got) return fail(std::move(got.error()));
  if (*got < n) return fail(unexpected_end_of_file());
  return {};
}

BufferedReader::BufferedReader(const ReadFile& file, std::size_t capacity)
    : file_(&file), buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

// Called only with the buffer used up. Both indexes are reset before the read, so a failed read
// leaves an empty buffer at the same position.
Result<std::size_t> BufferedReader::fill() {
  begin_ = 0;
  end_ = 0;
  auto got = file_->read_at(fill_pos_, buffer_.get(), capacity_);
  if (!got) return got;
  end_ = *got;
  fill_pos_ += *got;
  return *got;
}

Result<std::size_t> BufferedReader::read_up_to(void* dst, std::size_t n) {
  auto* out = static_cast<char*>(dst);
  std::size_t done = 0;
  while (done < n) {
    if (begin_ == end_) {
      const std::size_t want = n - done;
      if (want >= capacity_) {
        // Large reads bypass the buffer.
        auto got = file_->read_at(fill_pos_, out + done, want);
        if (!got) return fail(std::move(got.error()));
        fill_pos_ += *got;
        done += *got;
        // read_at already loops until the request is met or the file ends, so there is nothing
        // more to try.
        break;
      }
      auto got = fill();
      if (!got) return fail(std::move(got.error()));
      if (*got == 0) break;
    }
    const std::size_t take = std::min(end_ - begin_, n - done);
    std::memcpy(out + done, buffer_.get() + begin_, take);
    begin_ += take;
    done += take;
  }
  return done;
}

Result<void> BufferedReader::read_exact(void* dst, std::size_t n) {
  auto got = read_up_to(dst, n);
  if (!got) return fail(std::move(got.error()));
  if (*got < n) return fail(unexpected_end_of_file());
  return {};
}

void BufferedReader::skip(std::uint64_t n) {
  if (n <= end_ - begin_) {
    begin_ += static_cast<std::size_t>(n);
    return;
  }
  const std::uint64_t from = position();
  // From position 100 with 30 bytes buffered, skipping 50 sets the offset to 150 and drops the
  // buffer. A sum beyond 64 bits sticks at the maximum, where reads find no data.
  fill_pos_ = n > std::numeric_limits<std::uint64_t>::max() - from ? std::numeric_limits<std::uint64_t>::max()
                                                                    : from + n;
  begin_ = end_ = 0;
}

void BufferedReader::seek(std::uint64_t offset) {
  fill_pos_ = offset;
  begin_ = end_ = 0;
}

Result<std::uint32_t> read_u32_le(BufferedReader& reader) {
  if (reader.end_ - reader.begin_ >= 4) {
    const auto value = common::read_le<std::uint32_t>(reader.buffer_.get() + reader.begin_);
    reader.begin_ += 4;
    return value;
  }
  char raw[4];
  if (auto r = reader.read_exact(raw, sizeof raw); !r) return fail(std::move(r.error()));
  return common::read_le<std::uint32_t>(raw);
}

BufferedWriter::BufferedWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity);
}

Result<void> BufferedWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto r = flush(); !r) return r;
  }
  // A piece larger than the capacity is still appended whole, to a buffer just emptied, and the
  // check below writes it out at once.
  buffer_.append(bytes);
  if (buffer_.size() >= capacity_) return flush();
  return {};
}

Result<void> BufferedWriter::flush() {
  std::string_view pending = buffer_;
  while (!pending.empty()) {
    const ssize_t n = ::write(fd_, pending.data(), pending.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  // Cleared only after the loop, since pending points into the buffer.
  buffer_.clear();
  return {};
}

}  // namespace vantrel::routing
