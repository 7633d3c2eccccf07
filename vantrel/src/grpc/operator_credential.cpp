/*
 * Keeps an operator's token as a SHA-256 digest and checks authorization headers against it. A
 * token read from a file is trimmed and then takes the same validation as one given directly, with
 * the path added to any error. A presented token is hashed the same way, so the comparison works
 * on two values of equal length.
 */
#include "grpc/operator_credential.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "vantrel/common/fs.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::rpc {

namespace {

// Lower case because scheme_matches folds the header's letters before comparing; the blank counts
// too, so the token starts at offset 7.
constexpr std::string_view kScheme = "bearer ";

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

bool visible_ascii(std::string_view text) {
  // A byte from 0x80 up fails whether char is signed (it is negative) or unsigned (it is not below
  // 0x7f).
  return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7f; });
}

bool scheme_matches(std::string_view value) {
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = value[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

common::Result<OperatorCredential> OperatorCredential::from_token(std::string_view token) {
  if (token.empty()) return common::fail("the token is empty");
  if (!visible_ascii(token)) return common::fail("the token must be visible ASCII characters without blanks");
  return OperatorCredential(sha256(token));
}

common::Result<OperatorCredential> OperatorCredential::from_file(const std::filesystem::path& path) {
  // The cause is part of the message: start-up shows only the outermost one.
  auto bytes = common::read_file(path);
  if (!bytes) {
    std::string text = fmt::format("Failed to read admin token file {}: {}", common::path_text(path),
                                   bytes.error().message());
    return common::fail(std::move(bytes.error()).context(std::move(text)));
  }
  auto credential = from_token(common::trim_unicode(*bytes));
  if (!credential) {
    std::string text = fmt::format("Admin token file {}: {}", common::path_text(path), credential.error().message());
    return common::fail(std::move(credential.error()).context(std::move(text)));
  }
  return credential;
}

bool OperatorCredential::accepts(std::optional<std::string_view> authorization) const {
  if (!authorization || !scheme_matches(*authorization)) return false;
  // Nothing is trimmed here: with two blanks after the scheme, the second is hashed as part of the
  // token and the digests differ.
  const Digest presented = sha256(authorization->substr(kScheme.size()));
  return CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace vantrel::rpc
