/*
 * Sets two limits of glibc's malloc through `mallopt`, each only where the environment has not
 * already chosen it.
 */
#include "runtime/allocator_bounds.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace vantrel::runtime {
namespace {

bool operator_set(const char* variable, std::string_view tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string_view(tunables).find(tunable) != std::string_view::npos;
}

}  // namespace

void bound_allocator_memory() {
  if (!operator_set("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  // Fixing the threshold also turns off glibc's own raising of it as large mapped blocks are
  // freed.
  if (!operator_set("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    ::mallopt(M_MMAP_THRESHOLD, kAllocatorMapThresholdBytes);
  }
}

}  // namespace vantrel::runtime
