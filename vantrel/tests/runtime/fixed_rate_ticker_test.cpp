// The fixed-rate ticker: first tick at once, a steady schedule, missed ticks back to back.

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/fixed_rate_ticker.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Offsets of `ticks` ticks from the start; `stall` is slept (on the timer) after the first tick.
std::vector<Clock::duration> tick_offsets(Clock::duration period, int ticks, Clock::duration stall) {
  boost::asio::io_context io;
  std::vector<Clock::duration> offsets;
  auto task = [&]() -> boost::asio::awaitable<void> {
    FixedRateTicker ticker(io.get_executor(), period);
    const auto start = Clock::now();
    for (int i = 0; i < ticks; ++i) {
      co_await ticker.tick();
      offsets.push_back(Clock::now() - start);
      if (i == 0 && stall > 0s) {
        boost::asio::steady_timer wait(io, stall);
        co_await wait.async_wait(boost::asio::use_awaitable);
      }
    }
  };
  auto done = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  io.run();
  done.get();
  return offsets;
}

TEST(FixedRateTicker, FirstTickAtOnceThenOnDeadlinesOnePeriodApart) {
  const auto offsets = tick_offsets(40ms, 4, 0s);
  ASSERT_EQ(offsets.size(), 4u);
  EXPECT_LT(offsets[0], 20ms);
  for (int i = 1; i < 4; ++i) EXPECT_GE(offsets[i], i * 40ms) << i;  // never before its deadline
}

TEST(FixedRateTicker, TicksMissedWhileLateFireBackToBackAndTheScheduleHolds) {
  // Stalled for 3.5 periods after the first tick: ticks 1..3 are overdue and fire
  // at once; tick 4 waits for its own deadline at 400 ms, not a period after the
  // stall (450 ms).
  const auto offsets = tick_offsets(100ms, 5, 350ms);
  ASSERT_EQ(offsets.size(), 5u);
  for (int i = 2; i <= 3; ++i) EXPECT_LT(offsets[i] - offsets[1], 20ms) << i;
  EXPECT_GE(offsets[4], 400ms);
  EXPECT_LT(offsets[4], 440ms);
}

}  // namespace
}  // namespace vantrel::runtime
