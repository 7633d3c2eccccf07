/*
 * Tests filter parsing, number formatting, line layout, clipping and checks made while the filter
 * and sinks change. Events are caught with ScopedCapture, which replaces the process-wide filter
 * and adds a sink until it goes out of scope. The tests therefore rely on no other capture or sink
 * being active at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vantrel/common/log.hpp"

using namespace vantrel::common::log;

// "garbage!!" is neither a level nor a valid target, so it acts like the empty text: errors only.
// A target that no directive covers falls back to Error as well, unless a bare level such as
// "warn" sets another default.
TEST(LogFilter, DirectivesPerTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"", Level::Error, "vantrel", true},
      {"", Level::Warn, "vantrel", false},
      {"garbage!!", Level::Warn, "vantrel", false},
      {"info", Level::Info, "velmora_routing::graph", true},
      {"info", Level::Debug, "velmora_routing::graph", false},
      {"warn,velmora_routing=debug", Level::Debug, "velmora_routing::graph", true},
      {"warn,velmora_routing=debug", Level::Info, "vantrel::routing::graph", false},
      {"warn,velmora_routing=debug", Level::Warn, "vantrel", true},
      {"velmora_routing::graph=trace", Level::Trace, "velmora_routing::graph", true},
      {"velmora_routing::graph=trace", Level::Warn, "velmora_routing::router", false},
      {"velmora=info", Level::Info, "velmora_routing", false},  // whole segments only
      {"INFO", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(Log, PlainNumbersAndCapture) {
  EXPECT_EQ(plain(3.0), "3");
  EXPECT_EQ(plain(0.1), "0.1");
  EXPECT_EQ(plain(1e21), "1000000000000000000000");
  EXPECT_EQ(plain(-2.5), "-2.5");

  constexpr Logger log("velmora_routing::graph");
  {
    ScopedCapture capture("info");
    log.info({field("n", 2.0)}, "Opened {} nodes", 5);
    log.debug("hidden");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Opened 5 nodes");
    EXPECT_EQ(events[0].fields[0].value, "2");
    auto line = format_line(events[0]);
    EXPECT_NE(line.find(" INFO velmora_routing::graph: Opened 5 nodes n=2"), std::string::npos) << line;
  }
  // The capture ended with its block, so no sink is left and nothing is enabled.
  EXPECT_FALSE(enabled(Level::Info, "velmora_routing::graph"));
}

// Checks on every thread while the filter and the sinks change: each check sees
// one whole filter, and the last one set holds afterwards.
TEST(Log, FilterChangesWhileOtherThreadsCheck) {
  std::atomic<bool> done{false};
  // Uses the result of each check; its value depends on timing and is not asserted.
  std::atomic<long> passed{0};
  std::vector<std::jthread> checkers;
  for (int i = 0; i < 4; ++i) {
    checkers.emplace_back([&] {
      while (!done.load()) passed += enabled(Level::Debug, "vantrel::routing") ? 1 : 0;
    });
  }
  for (int round = 0; round < 200; ++round) {
    ScopedCapture capture(round % 2 == 0 ? "debug" : "vantrel=warn");
    // "vantrel=warn" covers vantrel::routing too and refuses Debug, so the answer flips each
    // round.
    EXPECT_EQ(enabled(Level::Debug, "vantrel::routing"), round % 2 == 0);
  }
  // Must come before clear(), which joins the threads: they loop until they see it.
  done = true;
  checkers.clear();
  // An error passes the default filter, so the refusal comes from the missing sink.
  EXPECT_FALSE(enabled(Level::Error, "vantrel"));  // no sink left
}

// An empty message must not leave a second blank before the fields.
TEST(Log, LineWithoutMessageShowsItsFields) {
  const Event event{Level::Warn, "vantrel", "", {field("a", "x"), field("b", true)}, std::chrono::system_clock::now()};
  const auto line = format_line(event);
  EXPECT_TRUE(line.ends_with(" WARN vantrel: a=x b=true")) << line;
}

TEST(Log, LongTextIsCutAtACharacterBoundary) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + ellipsis},
      {"a\u00e9b", 2, "a" + ellipsis},  // é is two bytes: never split
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.max), c.expected) << c.text;

  // Every event is cut on its way to the sinks: message and field values alike.
  constexpr Logger log("vantrel");
  ScopedCapture capture("info");
  const std::string path(4 * 1024 * 1024, 'p');
  log.error({field("path", path)}, "Failed to open graph file: {}", path);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  // The text is ASCII, so the cut falls exactly at the limit and the three-byte ellipsis comes on
  // top.
  EXPECT_EQ(events[0].message.size(), kMaxTextBytes + ellipsis.size());
  EXPECT_TRUE(events[0].message.starts_with("Failed to open graph file: ppp"));
  EXPECT_TRUE(events[0].message.ends_with(ellipsis));
  EXPECT_EQ(events[0].fields[0].value, std::string(kMaxTextBytes, 'p') + ellipsis);
}
