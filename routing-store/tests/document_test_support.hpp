#pragma once
// Shared by the artifact-document tests: JSON object texts with some members changed.

#include <string>
#include <utility>
#include <vector>

namespace document_test {

// Raw JSON member texts, key to value.
using Members = std::vector<std::pair<std::string, std::string>>;

// The object of `members`, values replaced by `changes` (the value "-" leaves the key
// out), followed by the raw text `extra` (e.g. `, "x": 1`).
inline std::string object_text(Members members, const Members& changes = {}, const std::string& extra = "") {
  std::string out = "{";
  for (auto& [key, value] : members) {
    for (const auto& [k, v] : changes) {
      if (k == key) value = v;
    }
    if (value == "-") continue;
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + value;
  }
  return out + extra + "}";
}

}  // namespace document_test
