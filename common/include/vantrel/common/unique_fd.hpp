/*
 * Passes a descriptor's ownership between objects through release(), which leaves -1 behind so
 * that the emptied object's reset() closes nothing.
 */
#pragma once
// An owned file descriptor, closed at the end of its scope.

#include <unistd.h>

#include <utility>

namespace vantrel::common {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Without this check, self-assignment would close the descriptor and leave the object holding
    // -1.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes nothing: the caller takes over closing the returned descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

}  // namespace vantrel::common
