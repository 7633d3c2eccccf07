#pragma once
// Paths and other byte strings shown as text in messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::common {

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as the caller gave it, shown as text (bytes that are not UTF-8 become U+FFFD).
std::string path_text(const std::filesystem::path& path);

// A text in double quotes with backslash, double quote and control characters
// escaped ("\n", "\t", "\u{1b}"), as errors and labels are quoted in messages.
std::string debug_quoted(std::string_view text);

}  // namespace vantrel::common
