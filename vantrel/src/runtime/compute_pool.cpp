#include "runtime/compute_pool.hpp"

#include <algorithm>
#include <thread>

namespace vantrel::runtime {

namespace {
std::size_t thread_count_for(std::size_t wanted) {
  if (wanted != 0) return wanted;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}
}  // namespace

ComputePool::ComputePool(std::size_t threads)
    : threads_(thread_count_for(threads)), pool_(threads_) {}

ComputePool::~ComputePool() {
  stop();
  join();
}

void ComputePool::stop() { pool_.stop(); }

void ComputePool::join() { pool_.join(); }

}  // namespace vantrel::runtime
