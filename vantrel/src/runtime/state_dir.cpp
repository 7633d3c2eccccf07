/*
 * Picks the directory for state files, derives the temporary name that belongs to a state file,
 * and clears away such a temporary file if one was left behind.
 */
#include "runtime/state_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vantrel/common/env.hpp"
#include "vantrel/common/error.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"

namespace vantrel {
namespace {

constexpr common::log::Logger log("vantrel::state_dir");

}  // namespace

std::filesystem::path state_dir() {
  if (const auto value = common::env_text("VANTREL_STATE_DIR")) return std::filesystem::path(*value);
  // Relative, so it lies under the process's working directory.
  return "vantrel-state";
}

std::filesystem::path temporary_state_file(const std::filesystem::path& file) {
  std::filesystem::path temp = file;
  // Replaces the last extension: "trips.json" becomes "trips.json.tmp". Files differing only in
  // extension would share one temporary name.
  temp.replace_extension("json.tmp");
  return temp;
}

// Must not run while a write of the same file is under way, as it would unlink that write's
// temporary file.
void remove_leftover_temporary_state_file(const std::filesystem::path& file) {
  const std::filesystem::path temp = temporary_state_file(file);
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link is judged as itself and left in place.
  if (::lstat(temp.c_str(), &st) != 0) return;  // nothing there (or no directory to hold it)
  if (!S_ISREG(st.st_mode)) {
    // A write creates a regular file: this one was put there by someone else.
    log.warn("Left {} in place: not a regular file, so no write of the service made it", common::path_text(temp));
    return;
  }
  if (::unlink(temp.c_str()) == 0) {
    log.info("Removed {}, left by a write that did not finish", common::path_text(temp));
  } else {
    // Saved first, because the calls that build the message may change `errno`.
    const int err = errno;
    log.warn("Could not remove {}, left by a write that did not finish: {}", common::path_text(temp),
             common::Error::from_errno(err).message());
  }
}

}  // namespace vantrel
