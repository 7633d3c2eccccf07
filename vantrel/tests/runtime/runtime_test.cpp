// The runtime's blocking and compute pools as coroutines see them.

#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/run_blocking.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::runtime {
namespace {

// Checks on which threads work runs when a coroutine awaits the blocking or compute pool, and how
// results and exceptions come back to it. The tests spawn coroutines on the runtime's executor and
// block the test thread on futures. Two of them record the thread id before, inside and after a
// pool call and compare the three once the coroutine has ended; the others cover exceptions and a
// fully occupied compute pool.
struct Threads {
  std::thread::id before, inside, after;
  std::string value;
};

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheWorker) {
  // With a single worker, a coroutine resumed on the executor has only one thread to land on, so
  // comparing ids is conclusive; with two workers the after id could differ from the before id.
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto task = [&]() -> boost::asio::awaitable<Threads> {
    Threads t;
    t.before = std::this_thread::get_id();
    // The job may write to t by reference because the coroutine stays suspended, with its frame
    // alive, until the job has finished.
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
      // The explicit int return type matters: a lambda that only throws would deduce void and
      // repeat the void case above.
      co_await run_blocking(runtime.blocking_pool(), []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get(), "disk gone");
  EXPECT_TRUE(ran);
}

TEST(Runtime, ComputeWorkRunsOnItsOwnThreadsAndResumesOnTheWorker) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .compute_threads = 2});
  EXPECT_EQ(runtime.compute_pool().thread_count(), 2u);
  std::thread::id blocking;
  auto task = [&]() -> boost::asio::awaitable<Threads> {
    // The blocking pool has one thread, so this id stands for the whole pool when the compute
    // job's id is compared with it.
    co_await run_blocking(runtime.blocking_pool(), [&blocking] { blocking = std::this_thread::get_id(); });
    Threads t;
    t.before = std::this_thread::get_id();
    t.value = co_await runtime.compute_pool().run([&t] {
      t.inside = std::this_thread::get_id();
      return std::string("route");
    });
    t.after = std::this_thread::get_id();
    try {
      co_await runtime.compute_pool().run([]() -> int { throw std::runtime_error("search fault"); });
    } catch (const std::runtime_error& e) {
      t.value += std::string(" then ") + e.what();
    }
    co_return t;
  };
  const Threads t = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get();
  EXPECT_EQ(t.value, "route then search fault");
  EXPECT_NE(t.inside, t.before);
  EXPECT_NE(t.inside, blocking);
  EXPECT_EQ(t.after, t.before);
}

TEST(Runtime, WorkersServeWhileEveryComputeThreadIsHeld) {
  constexpr std::size_t kComputeThreads = 2;
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .compute_threads = kComputeThreads});
  std::latch held(kComputeThreads);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> searches;
  for (std::size_t i = 0; i < kComputeThreads; ++i) {
    // Each job holds a compute thread until the promise is set. It owns a copy of the shared
    // future, while the latch is a reference that must outlive the job.
    searches.push_back(boost::asio::co_spawn(runtime.executor(), runtime.compute_pool().run([&held, released] {
      held.count_down();
      released.wait();
    }),
                                             boost::asio::use_future));
  }
  // Returns only once both jobs are running, so the short task really meets a full compute pool.
  held.wait();
  // The worker is free: a short task completes while the searches still run.
  auto short_task = []() -> boost::asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), short_task(), boost::asio::use_future).get(), 7);
  // Must come before the gets below, which would otherwise wait forever on jobs that are still
  // held.
  release.set_value();
  for (auto& search : searches) search.get();
}

}  // namespace
}  // namespace vantrel::runtime
