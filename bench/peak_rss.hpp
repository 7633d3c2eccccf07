#pragma once
// The peak resident memory of the process, and a reset of it, so that each
// benchmark run can report its own peak (Linux /proc).

#include <fstream>
#include <string>

namespace vantrel::bench {

// Forgets the peak resident size so far.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size since the last reset, in MiB.
inline double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

}  // namespace vantrel::bench
