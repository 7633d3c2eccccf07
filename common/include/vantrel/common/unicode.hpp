#pragma once
// Unicode-aware text helpers over UTF-8 strings.

#include <string>
#include <string_view>

namespace vantrel::common {

// Removes leading and trailing characters with the Unicode White_Space property.
// Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view text);

// Full Unicode upper-casing, locale-independent ("ß" → "SS", "ı" → "I").
std::string to_upper_unicode(std::string_view text);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace vantrel::common
