#pragma once
// Storage for the searches' large per-node and per-edge arrays: zeroed, with
// pages committed only where they are touched, and on huge pages where the
// system offers them, since searches read these arrays at random and a page
// walk per read costs as much as the read.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace velmora_routing::search_detail {

template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t count) : data_(allocate(count)), size_(count) {}

  T& operator[](std::size_t i) const { return data_[i]; }
  T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::uintptr_t kPage = 4096;

  struct Free {
    void operator()(T* p) const { std::free(p); }
  };

  static T* allocate(std::size_t count) {
    const std::size_t bytes = (count == 0 ? 1 : count) * sizeof(T);
    auto* p = static_cast<T*>(std::calloc(bytes / sizeof(T), sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    // calloc gives large blocks fresh from the system, so the hint costs nothing
    // until a page is touched; it is only a hint, and refusing it changes nothing.
    if (bytes >= 4 * kHugePage) {
      const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
      const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
      ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return p;
  }

  std::unique_ptr<T[], Free> data_;
  std::size_t size_ = 0;
};

}  // namespace velmora_routing::search_detail
