#pragma once
// Lines the service writes directly to standard output or standard error
// (start-up outcomes, the banner, per-call lines of some handlers). They are not
// log events: no filter, no capture. A write error, e.g. a closed pipe, is
// ignored: such a line never fails a request or the process.

#include <string_view>

namespace vantrel {

void print_stdout_line(std::string_view line);
void print_stderr_line(std::string_view line);
// Text as it is, e.g. a parser's help that ends in a newline of its own.
void print_stdout_text(std::string_view text);
void print_stderr_text(std::string_view text);

// Flushes both streams; before leaving the process with std::_Exit.
void flush_console();

}  // namespace vantrel
