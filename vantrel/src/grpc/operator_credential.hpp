#pragma once
// The operator's credential: a bearer token the operator provisions in a file, which
// calls that change what the service runs, loads or installs must carry as
// "authorization: Bearer <token>" (grpc/access_policy.hpp). The token is compared in
// constant time and never logged; the dispatcher keeps the header from the services.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vantrel/common/error.hpp"

namespace vantrel::rpc {

inline constexpr std::string_view kAuthorizationHeader = "authorization";

class OperatorCredential {
public:
  // The token is the file's content without surrounding white space: one or more
  // visible ASCII characters. An unreadable file, an empty one or any other content
  // fails with a message naming the file.
  static common::Result<OperatorCredential> from_file(const std::filesystem::path& path);
  static common::Result<OperatorCredential> from_token(std::string_view token);

  // Whether an authorization header value is "Bearer <token>" with this token (the
  // scheme in any letter case).
  bool accepts(std::optional<std::string_view> authorization) const;

private:
  using Digest = std::array<std::uint8_t, 32>;
  explicit OperatorCredential(const Digest& digest) : digest_(digest) {}

  // Only the token's SHA-256 is kept: comparing digests takes the same time whatever
  // the presented value's length and content.
  Digest digest_;
};

}  // namespace vantrel::rpc
