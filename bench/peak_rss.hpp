#pragma once
// The resident and peak resident memory of the process, and a reset of the
// peak, so that each benchmark run can report its own peak (Linux /proc).

#include <fstream>
#include <string>
#include <string_view>

namespace vantrel::bench {

// Forgets the peak resident size so far.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

namespace detail {
// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in MiB.
inline double status_mb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0.0;
}
}  // namespace detail

// The peak resident size since the last reset, in MiB.
inline double peak_rss_mb() { return detail::status_mb("VmHWM:"); }

// The resident size now, in MiB.
inline double rss_mb() { return detail::status_mb("VmRSS:"); }

}  // namespace vantrel::bench
