#include "runtime/console.hpp"

#include <cstdio>
#include <string>

namespace vantrel {
namespace {

void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::clearerr(stream);  // a failed write must not silence the next one
}

void write_line(std::FILE* stream, std::string_view line) {
  // One write per line so that lines of concurrent writers never interleave.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  write_text(stream, text);
}

}  // namespace

void print_stdout_line(std::string_view line) { write_line(stdout, line); }
void print_stderr_line(std::string_view line) { write_line(stderr, line); }
void print_stdout_text(std::string_view text) { write_text(stdout, text); }
void print_stderr_text(std::string_view text) { write_text(stderr, text); }

void flush_console() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace vantrel
