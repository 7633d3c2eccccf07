#pragma once
// The one asynchronous runtime of the process: an io_context run by one worker
// thread per core, a thread pool for blocking work (file and socket I/O that
// has no asynchronous form), and a compute pool of one thread per core for long
// CPU-bound work (searches), so that the workers stay free to answer calls. No
// other threads are started by service code: long-lived tasks are coroutines
// spawned on `executor()`.

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/compute_pool.hpp"

namespace vantrel::runtime {

struct RuntimeOptions {
  // 0 = one per core.
  std::size_t worker_threads = 0;
  // Threads for blocking work; they are idle unless `run_blocking` keeps them busy.
  std::size_t blocking_threads = 16;
  // Threads for searches; 0 = one per core.
  std::size_t compute_threads = 0;
};

class Runtime {
public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the workers and waits for them.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  ComputePool& compute_pool() { return compute_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Ends every worker's loop; pending tasks are dropped. Safe to call twice.
  void stop();

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_alive_;
  boost::asio::thread_pool blocking_;
  ComputePool compute_;
  std::vector<std::jthread> workers_;
};

}  // namespace vantrel::runtime
