#pragma once
// Unicode-aware text helpers over UTF-8 strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::common {

// Removes leading and trailing characters with the Unicode White_Space property.
// Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view text);

// Whether the text is empty after trimming white space.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// Full Unicode upper-casing, locale-independent ("ß" → "SS", "ı" → "I").
std::string to_upper_unicode(std::string_view text);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The longest prefix of valid UTF-8 `text` that is at most `max_bytes` long and
// ends on a character boundary.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace vantrel::common
