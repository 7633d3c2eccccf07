/*
 * Prepares bytes, paths and strings for display in messages, by replacing invalid UTF-8 with
 * U+FFFD or by quoting and escaping. path_text applies the replacement to a path's native bytes.
 * debug_quoted does not: it passes bytes from 0x80 up unchanged, valid or not.
 */
#include "vantrel/common/path_text.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

namespace vantrel::common {

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT skips one maximal ill-formed subpart at a time, so each becomes one U+FFFD.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up do not compare below 0x20 and get escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vantrel::common
