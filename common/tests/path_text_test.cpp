#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "vantrel/common/path_text.hpp"

using namespace vantrel::common;

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"Stra\xc3\x9f" "e", "Straße"},
      {"\xe2\x82" "A", "\uFFFD" "A"},          // truncated sequence: one replacement
      {"\xff\xfe", "\uFFFD\uFFFD"},            // two bytes that never start a sequence
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xf0\x9f\x98", "\uFFFD"},              // truncated 4-byte sequence at the end
      {"Ma\xffin", "Ma\uFFFDin"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  EXPECT_EQ(path_text(std::filesystem::path("/d/\xff.bin")), "/d/\uFFFD.bin");
}

TEST(ErrorText, DebugFormQuotesAndEscapes) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a \"b\" \\ c\nd\te\x1b"), "\"a \\\"b\\\" \\\\ c\\nd\\te\\u{1b}\"");
}
