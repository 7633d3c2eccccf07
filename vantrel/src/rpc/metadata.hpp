#pragma once
// The request headers of a call (HTTP/2 header names are lower case), copied so
// that an operation may keep them past its first suspension.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace vantrel::rpc
