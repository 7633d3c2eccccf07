#pragma once
// The threads that run long CPU-bound work (route searches, EV plans, location
// searches), one per core, beside the I/O threads of the runtime. A search that
// ran on an I/O thread would hold it for its whole length, and with every core
// routing a ping would wait behind the routes; here the I/O threads stay free to
// answer calls while the searches use the cores.
//
// The threads run at a lower priority than the rest of the process, so that a
// thread answering a call gets a core at once while every core searches.
//
// A coroutine hands a function to `run` and resumes on its own executor with the
// result; an exception thrown by the function is rethrown in the coroutine. The
// function may take its arguments by reference: the awaiting coroutine keeps
// them alive until it resumes.
//
//   auto outcome = co_await compute.run([&] { return calculate_route(graph, request); });
//
// File work does not belong here: a thread waiting on a disk is a core that does
// not route. It goes to the runtime's blocking pool.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/run_blocking.hpp"

namespace vantrel::runtime {

class ComputePool {
public:
  // `threads` 0 = one per core.
  explicit ComputePool(std::size_t threads);
  // Stops and waits for the threads: a function still running completes first.
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    // The hand-over is the blocking pool's: post, run, dispatch back.
    return run_blocking(pool_, [fn = std::move(fn)]() mutable -> std::invoke_result_t<F&> {
      lower_thread_priority();
      return fn();
    });
  }

  std::size_t thread_count() const { return threads_; }

  // Drops the functions not yet started; safe to call twice.
  void stop();
  // Waits for the threads to end (after `stop`, or when no work is left).
  void join();

private:
  // Gives the calling compute thread its lower priority, once.
  static void lower_thread_priority();

  std::size_t threads_;
  boost::asio::thread_pool pool_;
};

}  // namespace vantrel::runtime
