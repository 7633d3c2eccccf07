#pragma once
// The most heap one thread holds at once while it runs a function, counted
// through AddressSanitizer's allocation hooks (the tests are built with it).
// Without it there is nothing to count by, and the peak is unknown.

#include <cstddef>
#include <optional>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's interface (GCC installs no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace vantrel::test {

#if defined(__SANITIZE_ADDRESS__)
namespace peak_heap_detail {

struct Count {
  bool on = false;
  std::ptrdiff_t held = 0;
  std::ptrdiff_t peak = 0;
};
inline thread_local Count count;

inline void on_malloc(const volatile void*, std::size_t size) {
  Count& c = count;
  if (!c.on) return;
  c.held += static_cast<std::ptrdiff_t>(size);
  if (c.held > c.peak) c.peak = c.held;
}

inline void on_free(const volatile void* p) {
  Count& c = count;
  if (!c.on || p == nullptr) return;
  c.held -= static_cast<std::ptrdiff_t>(__sanitizer_get_allocated_size(p));
}

}  // namespace peak_heap_detail
#endif

// The most bytes the calling thread held on the heap at once while `fn` ran,
// beyond what it held before; none when the build cannot count them.
template <class F>
std::optional<std::size_t> peak_heap_bytes(F&& fn) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(&peak_heap_detail::on_malloc, &peak_heap_detail::on_free) != 0;
  if (!installed) {
    std::forward<F>(fn)();
    return std::nullopt;
  }
  peak_heap_detail::Count& c = peak_heap_detail::count;
  c = {true, 0, 0};
  std::forward<F>(fn)();
  c.on = false;
  return static_cast<std::size_t>(c.peak);
#else
  std::forward<F>(fn)();
  return std::nullopt;
#endif
}

}  // namespace vantrel::test
