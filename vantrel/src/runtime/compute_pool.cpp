#include "runtime/compute_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace vantrel::runtime {

namespace {

// The compute threads run at a lower priority than the rest of the process: when
// a call arrives while every core searches, the kernel hands a core to the thread
// that answers it at once rather than at the end of a search's time slice. With
// nothing else to run, the searches still get every core. The step is moderate:
// against other busy processes a search still gets about a quarter of a core
// each (a larger one starved searches on a busy machine).
constexpr int kComputeNice = 5;

std::size_t thread_count_for(std::size_t wanted) {
  if (wanted != 0) return wanted;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

void ComputePool::lower_thread_priority() {
  // Niceness is per thread on Linux, and raising it needs no privilege.
  thread_local bool lowered = false;
  if (lowered) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kComputeNice);
  lowered = true;
}

ComputePool::ComputePool(std::size_t threads) : threads_(thread_count_for(threads)), pool_(threads_) {}

ComputePool::~ComputePool() {
  stop();
  join();
}

void ComputePool::stop() { pool_.stop(); }

void ComputePool::join() { pool_.join(); }

}  // namespace vantrel::runtime
