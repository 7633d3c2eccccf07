#pragma once
// Splits a child program's output stream into log lines. A line ends at a line feed
// (a carriage return right before it is dropped); empty lines count; the last line without a
// line feed is given at the end of the stream. Bytes that are not UTF-8 become U+FFFD.
//
// Only what a log entry can keep is buffered: a line longer than the limit keeps its
// first bytes (enough that shortening it to the limit gives what the whole line would),
// and the rest up to its line feed is skipped, so a program that never writes a line
// feed costs a few kilobytes, not its whole output.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "admin/job_record.hpp"

namespace vantrel::admin {

class OutputLines {
public:
  // Gets each line, decoded; the log shortens it to `limit` bytes plus "...".
  using Sink = std::function<void(std::string line)>;

  explicit OutputLines(Sink sink, std::size_t limit = kJobLogMessageLimit) : sink_(std::move(sink)), limit_(limit) {}

  void feed(std::string_view bytes);
  // The end of the stream: gives a last line that has no line feed.
  void finish();

private:
  void emit(bool ended_by_line_feed);

  Sink sink_;
  std::size_t limit_;
  std::string pending_;    // the current line's first bytes, at most limit_ + 4
  bool overflow_ = false;  // bytes of the current line were skipped
};

}  // namespace vantrel::admin
