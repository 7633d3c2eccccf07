// The allocator's bounds, checked in a process of their own (the checks run in a
// fresh copy of this program, as death tests do): threads share two arenas, and
// large blocks stay mapped on their own after a larger one was freed. The
// sanitizers bring their own allocator, which the bounds do not concern.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/allocator_bounds.hpp"

namespace vantrel::runtime {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The number of arenas malloc_info reports.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int count = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++count;
  return count;
}

// Kept where the compiler cannot see it go unused, so that no allocation is elided.
void* volatile kept;

// Exit codes of the check: 0 when both bounds hold.
int check_bounds() {
  bound_allocator_memory();
  constexpr int kThreads = 8;
  std::latch all_allocated(kThreads + 1), done(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* volatile block = std::malloc(100'000);
      all_allocated.count_down();
      done.wait();
      std::free(block);
    });
  }
  all_allocated.arrive_and_wait();
  const int arenas = arena_count();
  done.count_down();
  threads.clear();
  if (arenas > kAllocatorArenas) return 1;

  kept = std::malloc(4 << 20);
  std::free(kept);
  kept = std::malloc(1 << 20);
  const bool mapped = ::mallinfo2().hblks > 0;
  std::free(kept);
  return mapped ? 0 : 2;
}

TEST(AllocatorBounds, ThreadsShareTwoArenasAndLargeBlocksStayMapped) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator is in use";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_bounds()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel::runtime
