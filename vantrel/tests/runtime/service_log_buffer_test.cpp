// The service log: capacity, order, the tail, how events become lines, and the
// shared filter in front of it.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/service_log_buffer.hpp"

namespace vantrel {
namespace {

namespace lg = common::log;

// Exercises the log buffer and the layer that feeds it: which lines survive the line and byte
// limits, what the tail returns, how an event turns into a line and which events pass the filter.
// Most checks push lines straight into a buffer and compare its tail; the messages are running
// numbers, so an expected window can be written as a range. The last test instead logs through the
// shared filter and sink list, and has to undo its changes to both.
BufferedLogLine numbered(int n) { return {"INFO", "vantrel", std::to_string(n), n}; }

std::vector<std::string> messages(const std::vector<BufferedLogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

// Both ends are included, so range(51, 150) gives 100 strings; a first above last gives none.
std::vector<std::string> range(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(ServiceLogBuffer, CapacityIsClamped) {
  struct Case {
    // Requests of 0 and 99 are raised to 100, 4000 passes unchanged, and 1,000,000 is lowered to
    // 50,000.
    std::size_t wanted, capacity;
  } cases[] = {{0, 100}, {99, 100}, {4000, 4000}, {1'000'000, 50'000}};
  for (const auto& c : cases) EXPECT_EQ(ServiceLogBuffer(c.wanted).capacity(), c.capacity) << c.wanted;
}

TEST(ServiceLogBuffer, KeepsTheNewestLinesInOrder) {
  ServiceLogBuffer buffer(100);
  const ServiceLogBuffer copy = buffer;  // copies share the lines
  EXPECT_EQ(buffer.tail(10).lines.size(), 0u);
  EXPECT_EQ(buffer.tail(10).capacity, 100u);
  EXPECT_EQ(buffer.tail(10).held, 0u);

  for (int i = 1; i <= 150; ++i) buffer.push(numbered(i));
  // Asks for more than is held: 150 pushes into 100 places leave 51 to 150. The copy was taken
  // before the pushes, so it sees them only through shared storage.
  const auto all = copy.tail(1000);
  EXPECT_EQ(messages(all.lines), range(51, 150));
  const auto ten = copy.tail(10);
  EXPECT_EQ(messages(ten.lines), range(141, 150));
  EXPECT_EQ(ten.capacity, 100u);
  EXPECT_EQ(ten.held, 100u);
  // A request for zero lines still returns one, the newest.
  EXPECT_EQ(messages(copy.tail(0).lines), range(150, 150));
}

TEST(ServiceLogBuffer, TailIsAtMostFiveThousandLines) {
  ServiceLogBuffer buffer(50'000);
  for (int i = 1; i <= 6000; ++i) buffer.push(numbered(i));
  // The tail stops at 5000 of the 6000 lines, so it starts at 6000 - 5000 + 1 = 1001, while held
  // still counts them all.
  const auto tail = buffer.tail(10'000);
  EXPECT_EQ(tail.lines.size(), 5000u);
  EXPECT_EQ(tail.lines.front().message, "1001");
  EXPECT_EQ(tail.held, 6000u);
}

TEST(ServiceLogBuffer, LongLinesAreBoundedByBytesAsWellAsLines) {
  // Room for about ten lines of 1 KiB, though the line capacity is 4000.
  ServiceLogBuffer buffer(4000, 10 * 1100);
  for (int i = 1; i <= 600; ++i) buffer.push({"ERROR", "vantrel", std::string(1024, 'x') + std::to_string(i), i});
  const auto tail = buffer.tail(5000);
  EXPECT_LE(buffer.bytes(), 10u * 1100u);
  ASSERT_GE(tail.lines.size(), 5u);
  // The text alone is at least 1025 bytes a line, and 11,000 / 1025 is about 10.7, so an eleventh
  // line cannot fit.
  EXPECT_LT(tail.lines.size(), 11u);
  EXPECT_TRUE(tail.lines.back().message.ends_with("600"));  // the newest stay
  EXPECT_EQ(tail.held, tail.lines.size());

  // A line longer than the whole budget still replaces everything before it.
  buffer.push({"ERROR", "vantrel", std::string(20'000, 'y'), 601});
  EXPECT_EQ(buffer.tail(10).lines.size(), 1u);

  // Lines built from fields are cut as messages are.
  const lg::Event event{lg::Level::Error, "vantrel", "", {{"a", std::string(1024, 'a')}, {"b", std::string(1024, 'b')}},
                        std::chrono::system_clock::now()};
  // The joined text is 2 + 1024 + 3 + 1024 = 2053 characters before cutting. Calling clip in the
  // expectation keeps the test independent of the limit's value.
  EXPECT_EQ(buffered_line(event).message, lg::clip("a=" + std::string(1024, 'a') + " b=" + std::string(1024, 'b')));
}

TEST(ServiceLogLayer, EventsBecomeLines) {
  // The trailing 999,999 ns tell truncation from rounding: the line must carry millisecond 123,
  // not 124.
  const auto time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'999'999));
  // Fields show up in the line only when the event has no message; they are then joined by spaces,
  // and doubles are written without an exponent or trailing zeros. With neither message nor fields
  // the line is empty.
  struct Case {
    lg::Event event;
    std::string message;
  } cases[] = {
      {{lg::Level::Info, "vantrel", "Telemetry logger started", {{"dir", "/tmp/t"}}, time}, "Telemetry logger started"},
      {{lg::Level::Warn, "vantrel", "", {lg::field("a", "x"), lg::field("b", true)}, time}, "a=x b=true"},
      {{lg::Level::Debug, "vantrel", "", {lg::field("f", 1e20), lg::field("g", 1.0)}, time},
       "f=100000000000000000000 g=1"},
      {{lg::Level::Error, "vantrel::gps_store", "", {}, time}, ""},
  };
  for (const auto& c : cases) {
    const BufferedLogLine line = buffered_line(c.event);
    EXPECT_EQ(line.message, c.message);
    EXPECT_EQ(line.target, c.event.target);
    EXPECT_EQ(line.level, lg::level_name(c.event.level));
    EXPECT_EQ(line.timestamp_ms, 1'700'000'000'123);
  }
}

TEST(ServiceLogLayer, CapturesOnlyWhatTheFilterLetsThrough) {
  ServiceLogBuffer buffer(100);
  auto layer = std::make_shared<ServiceLogLayer>(buffer);
  constexpr lg::Logger log("vantrel::nav_persistence");
  lg::set_filter(lg::Filter());  // as with the variable unset: errors only
  lg::add_sink(layer);
  log.warn("dropped");
  log.error("kept {}", 1);
  lg::set_filter(lg::Filter::parse("warn"));
  log.warn("kept {}", 2);
  log.info("dropped");
  // The sink and filter would outlast this test, so both are reset before the assertions, where a
  // failing ASSERT would return early.
  lg::remove_sink(layer);
  lg::set_filter(lg::Filter());

  const auto tail = buffer.tail(10);
  ASSERT_EQ(tail.lines.size(), 2u);
  EXPECT_EQ(tail.lines[0].message, "kept 1");
  EXPECT_EQ(tail.lines[0].level, "ERROR");
  EXPECT_EQ(tail.lines[1].message, "kept 2");
  EXPECT_EQ(tail.lines[1].level, "WARN");
  EXPECT_EQ(tail.lines[1].target, "vantrel::nav_persistence");
}

}  // namespace
}  // namespace vantrel
