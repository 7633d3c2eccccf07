// The runtime's blocking pool as coroutines see it.

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/run_blocking.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::runtime {
namespace {

struct Threads {
  std::thread::id before, inside, after;
  std::string value;
};

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheWorker) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto task = [&]() -> boost::asio::awaitable<Threads> {
    Threads t;
    t.before = std::this_thread::get_id();
    t.value = co_await run_blocking(runtime.blocking_pool(), [&t] {
      t.inside = std::this_thread::get_id();
      return std::string("read");
    });
    t.after = std::this_thread::get_id();
    co_return t;
  };
  const Threads t = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get();
  EXPECT_EQ(t.value, "read");
  EXPECT_NE(t.inside, t.before);
  EXPECT_EQ(t.after, t.before);
}

TEST(Runtime, BlockingWorkExceptionsAndVoidResults) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  bool ran = false;
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    co_await run_blocking(runtime.blocking_pool(), [&ran] { ran = true; });
    try {
      co_await run_blocking(runtime.blocking_pool(), []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get(), "disk gone");
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::runtime
