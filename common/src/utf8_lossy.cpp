#include "vantrel/common/utf8_lossy.hpp"

#include <unicode/utf8.h>

namespace vantrel::common {

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  // Offsets are size_t (the macro works with any integer type): texts may pass 2 GiB.
  const std::size_t length = bytes.size();
  std::string out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    const std::size_t start = i;
    UChar32 c;
    // U8_NEXT consumes exactly one maximal subpart of an invalid sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, i - start);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace vantrel::common
