#pragma once
// The heap one thread uses while it runs a function, counted through
// AddressSanitizer's allocation hooks (the tests are built with it): the most it
// holds at once, and what it still holds when the function returns. Without it
// there is nothing to count by, and both are unknown.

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

namespace peak_heap_detail {

struct Count {
  bool on = false;
  std::ptrdiff_t held = 0;
  std::ptrdiff_t peak = 0;
};

#if defined(__SANITIZE_ADDRESS__)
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
#endif

// Runs `fn` and gives what the calling thread did with the heap meanwhile.
template <class F>
std::optional<Count> counted(F&& fn) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
  if (!installed) {
    std::forward<F>(fn)();
    return std::nullopt;
  }
  Count& c = count;
  c = {true, 0, 0};
  std::forward<F>(fn)();
  c.on = false;
  return c;
#else
  std::forward<F>(fn)();
  return std::nullopt;
#endif
}

}  // namespace peak_heap_detail

// Whether this build can count the heap at all.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapCounted = true;
#else
inline constexpr bool kHeapCounted = false;
#endif

// The most bytes the calling thread held on the heap at once while `fn` ran,
// beyond what it held before; none when the build cannot count them.
template <class F>
std::optional<std::size_t> peak_heap_bytes(F&& fn) {
  const auto c = peak_heap_detail::counted(std::forward<F>(fn));
  if (!c) return std::nullopt;
  return static_cast<std::size_t>(c->peak);
}

// The bytes the calling thread allocated while `fn` ran and had not freed when it
// returned (what `fn` kept or lost), less what it freed of older blocks; none when
// the build cannot count them.
template <class F>
std::optional<std::ptrdiff_t> held_heap_bytes(F&& fn) {
  const auto c = peak_heap_detail::counted(std::forward<F>(fn));
  if (!c) return std::nullopt;
  return c->held;
}

}  // namespace vantrel::test
