/*
 * Starts the worker threads that run the io_context and shuts them down together with the two
 * pools. The workers start last, in the constructor's body, when everything a task may use exists.
 * Shutdown first tells all three to stop and only then joins them.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

#include "vantrel/common/log.hpp"

namespace vantrel::runtime {

namespace {
constexpr common::log::Logger log("vantrel::runtime");

std::size_t worker_count_for(std::size_t wanted) {
  if (wanted != 0) return wanted;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(worker_count_for(options.worker_threads))),
      keep_alive_(io_.get_executor()),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)),
      compute_(options.compute_threads) {
  const std::size_t count = worker_count_for(options.worker_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      // A task that lets an exception escape its completion handler would end
      // the worker; log it and keep serving the other tasks.
      for (;;) {
        try {
          // Returns normally only once the context is stopped or out of work; after an exception
          // it may be called again without a restart.
          io_.run();
          return;
        } catch (const std::exception& e) {
          log.error("Task ended with an uncaught exception: {}", e.what());
        } catch (...) {
          log.error("Task ended with an uncaught exception");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  // Must precede the joins: while `keep_alive_` holds work, `run()` does not return and joining a
  // worker would hang.
  stop();
  workers_.clear();  // joins
  blocking_.join();
  compute_.join();
}

void Runtime::stop() {
  keep_alive_.reset();
  io_.stop();
  blocking_.stop();
  compute_.stop();
}

}  // namespace vantrel::runtime
