#pragma once
// A timer that fires at a fixed rate: the first tick at once, each later one a
// period after the previous deadline. A tick that comes late does not shift the
// schedule: the ticks missed meanwhile fire back to back until it is caught up.
//
//   FixedRateTicker ticker(co_await boost::asio::this_coro::executor, 100ms);
//   for (;;) {
//     co_await ticker.tick();
//     ...
//   }

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantrel::runtime {

class FixedRateTicker {
public:
  // `period` must be positive.
  FixedRateTicker(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period);

  // Waits for the next deadline (not at all for the first tick or a missed one).
  // Throws boost::system::system_error when the wait is cancelled.
  boost::asio::awaitable<void> tick();

  // Cancels a pending wait.
  void cancel() { timer_.cancel(); }

  std::chrono::steady_clock::duration period() const { return period_; }

private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_{};
  bool started_ = false;
};

}  // namespace vantrel::runtime
