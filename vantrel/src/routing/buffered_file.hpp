#pragma once
// Blocking file access for the location-search index: positioned reads, and a
// buffered sequential reader that tells a real end of file apart from a failed
// read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/common/error.hpp"

namespace vantrel::routing {

using common::Result;

// The error of a read that met the end of the file before it was complete.
common::Error unexpected_end_of_file();

// A file opened for reading; closed on destruction.
class ReadFile {
public:
  // Fails with the operating system's error.
  static Result<ReadFile> open(const std::filesystem::path& path);

  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // Size in bytes, measured when the file was opened.
  std::uint64_t size() const { return size_; }

  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, void* dst, std::size_t n) const;
  // Reads exactly `n` bytes at `offset`; a short read fails.
  Result<void> read_exact_at(std::uint64_t offset, void* dst, std::size_t n) const;

private:
  ReadFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Sequential reads through a buffer of fixed capacity. Seeking only moves the
// position, so skipping forward inside the buffer costs no read.
class BufferedReader {
public:
  BufferedReader(const ReadFile& file, std::size_t capacity);

  // Reads up to `n` bytes; fewer only at the end of the file.
  Result<std::size_t> read_up_to(void* dst, std::size_t n);
  // Reads exactly `n` bytes; a short read fails.
  Result<void> read_exact(void* dst, std::size_t n);
  // Moves forward by `n` bytes; moving past the end of the file is no error.
  void skip(std::uint64_t n);
  void seek(std::uint64_t offset);

  std::uint64_t position() const { return fill_pos_ - (end_ - begin_); }
  // Bytes between the position and the end of the file: the bound for any count
  // read from the file before memory is reserved for it.
  std::uint64_t remaining() const { return position() < file_->size() ? file_->size() - position() : 0; }

private:
  friend Result<std::uint32_t> read_u32_le(BufferedReader& reader);
  Result<std::size_t> fill();

  const ReadFile* file_;
  std::unique_ptr<char[]> buffer_;  // not zeroed: only the bytes read are touched
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t fill_pos_ = 0;  // file offset of buffer_[end_]
};

// Four bytes as a little-endian u32: straight from the buffer when four or more
// bytes are there, else by an exact read.
Result<std::uint32_t> read_u32_le(BufferedReader& reader);

// Buffered writes to a file descriptor that the caller owns.
class BufferedWriter {
public:
  BufferedWriter(int fd, std::size_t capacity);
  Result<void> write(std::string_view bytes);
  Result<void> flush();

private:
  int fd_;
  std::size_t capacity_;
  std::string buffer_;
};

}  // namespace vantrel::routing
