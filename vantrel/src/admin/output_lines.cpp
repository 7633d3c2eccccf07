#include "admin/output_lines.hpp"

#include "vantrel/common/path_text.hpp"

namespace vantrel::admin {

namespace {
// Decoding never makes text shorter (a bad byte becomes three), and a character has at
// most four bytes: the first `limit + 4` raw bytes decode to the same first `limit + 1`
// text bytes as the whole line, enough to shorten it exactly as the whole line would be.
constexpr std::size_t kSlack = 4;
}  // namespace

void OutputLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    const std::size_t room = limit_ + kSlack - pending_.size();
    if (part.size() > room) overflow_ = true;
    pending_.append(part.substr(0, room));
    if (lf == std::string_view::npos) return;
    emit(true);
    bytes.remove_prefix(lf + 1);
  }
}

void OutputLines::finish() {
  if (!pending_.empty() || overflow_) emit(false);
}

void OutputLines::emit(bool ended_by_line_feed) {
  // With bytes skipped, a carriage return before the line feed was never kept.
  if (ended_by_line_feed && !overflow_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  sink_(common::utf8_lossy(pending_));
  pending_.clear();
  overflow_ = false;
}

}  // namespace vantrel::admin
