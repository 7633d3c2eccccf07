#pragma once
// How much freed memory the C library's allocator may keep. By default it gives
// every thread that allocates an arena of its own (up to eight per core, some 60
// threads here), keeps what large requests freed in them, and once a large block
// is freed serves blocks up to that size from the arenas too: after a run of
// 4 MiB messages the process held hundreds of megabytes for good. A car computer
// has little to spare, so the process starts with two arenas and blocks of
// 256 KiB and more mapped on their own, given back to the system when freed.

namespace vantrel::runtime {

inline constexpr int kAllocatorArenas = 2;
inline constexpr int kAllocatorMapThresholdBytes = 256 * 1024;

// Sets both bounds; call first in main, before any thread starts. An operator's
// own MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES wins.
void bound_allocator_memory();

}  // namespace vantrel::runtime
