/*
 * Gives each object its own empty directory under the system's temporary directory and removes it,
 * with its contents, on destruction.
 */
#include "fixtures/scratch_dir.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vantrel::fixtures {

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart; the counter keeps objects within one
  // process apart.
  path_ = std::filesystem::temp_directory_path() /
          ("vantrel-scratch-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::filesystem::path& name, std::string_view bytes) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes, so a late write error shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace vantrel::fixtures
