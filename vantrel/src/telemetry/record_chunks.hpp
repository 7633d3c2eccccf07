#pragma once
// Reading a recording's whole records a chunk at a time, so that a summary or a
// stream of a file of any length holds one chunk of it, never the whole file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "telemetry/session_record.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::telemetry {

// About 64 KiB of whole records.
inline constexpr std::size_t kRecordChunkBytes = 682 * kRecordSize;

// The whole records a file held when it was opened, read in order. Blocking. The
// file is opened again for every chunk and no descriptor is kept between chunks:
// a reader that waits for a slow client holds neither a descriptor nor the room
// of a recording deleted meanwhile (its later chunks then fail).
class RecordChunks {
public:
  // Fails when `path` cannot be opened or is not a regular file.
  static common::Result<RecordChunks> open(std::filesystem::path path);

  // The file's length in bytes when it was opened, a shorter tail included.
  std::uint64_t file_bytes() const { return file_bytes_; }

  // The next chunk of whole records, valid until the next call; empty after the
  // last one. Fails when the file can no longer be read.
  common::Result<std::span<const std::uint8_t>> next();

private:
  RecordChunks(std::filesystem::path path, std::uint64_t file_bytes);

  std::filesystem::path path_;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t end_ = 0;  // the end of the last whole record at opening
  std::vector<std::uint8_t> buffer_;
};

}  // namespace vantrel::telemetry
