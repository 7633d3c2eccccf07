/*
 * Computes SHA-256 through OpenSSL's EVP calls, for bytes in memory and for files. Both routes
 * drive one Sha256 object: construct it, call update for each piece in order, then finish_hex
 * once. Digest failures throw, while failures to open or read a file come back as a Result.
 */
#include "admin/checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vantrel/common/fs.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/unique_fd.hpp"

namespace vantrel::admin {

namespace {
constexpr std::size_t kHashChunkBytes = 1 << 20;
}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so this also holds after a failed allocation.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::finish_hex() {
  // Sized for the largest digest OpenSSL offers; length then receives 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 gives 'a', then '7'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

common::Result<std::string> compute_file_sha256_hex(const std::filesystem::path& path) {
  auto failed = [&](int err) {
    return common::fail(
        common::Error::from_errno(err).context(fmt::format("Failed to read {}", common::path_text(path))));
  };
  if (common::has_embedded_nul(path.native())) return failed(ENOENT);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  Sha256 hash;
  std::vector<char> buffer(kHashChunkBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it leaves the hash correct.
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    // A read may fill only part of the buffer; the rest holds stale bytes and must stay out of the
    // hash.
    hash.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  return hash.finish_hex();
}

}  // namespace vantrel::admin
