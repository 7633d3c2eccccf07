// The start-up's small decisions: listen addresses, graph inputs, the banner's
// tile URL.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "host/args.hpp"
#include "host/startup.hpp"

namespace vantrel::host {
namespace {

TEST(SocketAddress, OnlyIpLiteralsWithAPort) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
    bool unspecified;
  } cases[] = {
      {"0.0.0.0:50051", "0.0.0.0:50051", true},
      {"127.0.0.1:0", "127.0.0.1:0", false},
      {"[::]:50051", "[::]:50051", true},
      {"[0::1]:80", "[::1]:80", false},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1", false},
      {"127.0.0.1:65535", "127.0.0.1:65535", false},
      {"localhost:50051", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"::1:80", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.1:", nullptr, false},
      {"127.0.0.1:+80", nullptr, false},
      {"[::1]80", nullptr, false},
      {"1.2.3:80", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->text, c.canonical);
    EXPECT_EQ(parsed->unspecified, c.unspecified) << c.text;
  }
}

TEST(EdgeOnly, ExactSpellingsAfterTrimming) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  } cases[] = {
      {"1", true},     {"on", true},    {"ON", true},     {"yes", true},  {"YES", true},
      {"true", true},  {"TRUE", true},  {" yes\t", true}, {"\u2003on", true},
      {"Yes", false},  {"On", false},   {"True", false},  {"0", false},   {"", false},
      {"y", false},    {nullptr, false}, {"tr\xffue", false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VANTREL_EDGE_ONLY", c.value, 1);
    } else {
      ::unsetenv("VANTREL_EDGE_ONLY");
    }
    EXPECT_EQ(edge_only_from_env(), c.on) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VANTREL_EDGE_ONLY");
}

TEST(Banner, TilePasswordsAreMasked) {
  EXPECT_EQ(mask_url_password("https://user:pass@host:1/p?q=a@b"), "https://user:***@host:1/p?q=a@b");
  EXPECT_EQ(mask_url_password("https://user@host/"), "https://user@host/");
  EXPECT_EQ(mask_url_password("http://host:8080/x@y"), "http://host:8080/x@y");
  EXPECT_EQ(mask_url_password("not a url"), "not a url");
}

}  // namespace
}  // namespace vantrel::host
