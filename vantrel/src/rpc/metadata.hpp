#pragma once
// The request headers of a call (HTTP/2 header names are lower case), copied so
// that an operation may keep them past its first suspension, and the call's
// cancellation token: raised once the client has gone or its deadline passed.
// Long work polls it and ends early; work that changes state finishes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/common/cancellation.hpp"

namespace vantrel::rpc {

class Metadata {
public:
  void add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }

  // The first value of `key`, if any.
  std::optional<std::string_view> get(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
      if (k == key) return std::string_view(v);
    }
    return std::nullopt;
  }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  // Never raised unless the server set one.
  const common::CancellationToken& cancellation() const { return cancellation_; }
  void set_cancellation(common::CancellationToken token) { cancellation_ = std::move(token); }

private:
  std::vector<std::pair<std::string, std::string>> entries_;
  common::CancellationToken cancellation_;
};

}  // namespace vantrel::rpc
