#include "vantrel/common/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vantrel::common {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, err));
}

std::string Error::debug() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace vantrel::common
