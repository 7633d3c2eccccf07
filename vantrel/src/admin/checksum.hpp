#pragma once
// SHA-256 checksums of stored graph files, as 64 lowercase hexadecimal digits.
// Files are hashed in chunks, so a graph of any size needs no memory of its size.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/common/error.hpp"

namespace vantrel::admin {

// An incremental SHA-256.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest in lowercase hex; the hasher is spent afterwards.
  std::string finish_hex();

private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);

// The checksum of the file's content. Failure: "Failed to read {path}" (a path holding a
// NUL character names no file and fails too, never a shortened path).
common::Result<std::string> compute_file_sha256_hex(const std::filesystem::path& path);

}  // namespace vantrel::admin
