#pragma once
// Showing bytes that should be UTF-8 (file contents, paths) as valid UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::common {

// The bytes decoded as UTF-8, each maximal invalid subpart replaced by one U+FFFD
// (so E2 82 41 gives "\uFFFDA" and FF FE gives two replacement characters).
std::string utf8_lossy(std::string_view bytes);

// A path as text for messages: its bytes through `utf8_lossy`.
std::string path_text(const std::filesystem::path& path);

}  // namespace vantrel::common
