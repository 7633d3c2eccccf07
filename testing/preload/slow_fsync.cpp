// Stands in for slow storage (a card flushing its cache, a disk under load):
// preloaded into a program, it makes every fsync take VANTREL_FSYNC_DELAY_MS
// milliseconds longer, so that a test can send a signal or a call while a file
// is being saved.

#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

extern "C" int fsync(int fd) {
  if (const char* delay = std::getenv("VANTREL_FSYNC_DELAY_MS")) {
    const long ms = std::strtol(delay, nullptr, 10);
    timespec pause{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
  }
  using Fsync = int (*)(int);
  static const auto next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  return next(fd);
}
