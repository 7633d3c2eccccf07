/*
 * Paces a loop by counting deadlines forward from the first tick, not from each wake-up.
 */
#include "runtime/fixed_rate_ticker.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vantrel::runtime {

FixedRateTicker::FixedRateTicker(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period)
    : timer_(std::move(executor)), period_(period) {}

boost::asio::awaitable<void> FixedRateTicker::tick() {
  if (!started_) {
    started_ = true;
    next_ = std::chrono::steady_clock::now() + period_;
    co_return;
  }
  const auto deadline = next_;
  // Advanced before any wait, so lateness never moves the schedule. With a 100 ms period, a second
  // call at 250 ms returns at once for 100, the next for 200, then one waits for 300.
  next_ += period_;
  if (deadline <= std::chrono::steady_clock::now()) co_return;
  timer_.expires_at(deadline);
  co_await timer_.async_wait(boost::asio::use_awaitable);
}

}  // namespace vantrel::runtime
