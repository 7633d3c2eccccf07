/*
 * Hands out the whole records of a recording in file order, one buffer at a time. open() takes the
 * file's length once, and the constructor rounds it down to the last whole record, which fixes
 * where reading ends even if the file grows afterwards. Each next() reads at the current offset
 * and moves it on, so callers loop until they get an empty span.
 */
#include "telemetry/record_chunks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vantrel/common/fs.hpp"

namespace vantrel::telemetry {

common::Result<RecordChunks> RecordChunks::open(std::filesystem::path path) {
  auto fd = common::open_regular_file(path);
  if (!fd) return common::fail(std::move(fd.error()));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return common::fail(common::Error::from_errno(errno));
  return RecordChunks(std::move(path), static_cast<std::uint64_t>(info.st_size));
}

RecordChunks::RecordChunks(std::filesystem::path path, std::uint64_t file_bytes)
    : path_(std::move(path)), file_bytes_(file_bytes), end_(file_bytes - file_bytes % kRecordSize) {
  // A file shorter than a chunk gets a smaller buffer: 200 bytes hold two records, so `end_` and
  // the buffer are 192.
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end_, kRecordChunkBytes)));
}

common::Result<std::span<const std::uint8_t>> RecordChunks::next() {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - offset_, buffer_.size()));
  if (wanted == 0) return std::span<const std::uint8_t>{};
  auto fd = common::open_regular_file(path_);
  if (!fd) return common::fail(std::move(fd.error()));
  std::size_t filled = 0;
  while (filled < wanted) {
    const ssize_t got = ::pread(fd->get(), buffer_.data() + filled, wanted - filled,
                                static_cast<off_t>(offset_ + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return common::fail(common::Error::from_errno(errno));
    if (got == 0) break;  // cut short since it was opened
    filled += static_cast<std::size_t>(got);
  }
  // If 1000 bytes arrive where more were wanted, 960 are kept, ten records.
  const std::size_t whole = filled - filled % kRecordSize;
  // A file cut short ends the records here.
  offset_ = whole == wanted ? offset_ + whole : end_;
  return std::span<const std::uint8_t>(buffer_.data(), whole);
}

}  // namespace vantrel::telemetry
