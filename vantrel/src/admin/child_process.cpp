#include "admin/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vantrel/common/fs.hpp"
#include "vantrel/common/unique_fd.hpp"

extern char** environ;

namespace vantrel::admin {

namespace {

using common::Error;
using common::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

common::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(Error::from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attributes and file actions, released at the end of the scope.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(int stdout_fd, int stderr_fd) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int e = posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO)) return e;
    if (int e = posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO)) return e;
    // Descriptors opened without close-on-exec elsewhere in the process (or inherited by it)
    // must not reach the program: a deployment restarting the service would find them held.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) return e;
    if (int e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return e;
    if (int e = posix_spawnattr_setsigmask(&attributes, &none)) return e;
    return posix_spawnattr_setsigdefault(&attributes, &defaults);
  }
};

}  // namespace

common::Result<ChildProcess> spawn_child(const boost::asio::any_io_executor& executor, const JobCommand& command) {
  if (common::has_embedded_nul(command.program)) return common::fail(Error::from_errno(EINVAL));
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& argument : command.arguments) {
    if (common::has_embedded_nul(argument)) return common::fail(Error::from_errno(EINVAL));
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  auto out = make_pipe();
  if (!out) return common::fail(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return common::fail(std::move(err.error()));
  SpawnSetup setup;
  if (int e = setup.prepare(out->write.get(), err->write.get())) return common::fail(Error::from_errno(e));
  std::optional<ChildProcess> child;
  try {
    // Registered with the runtime before the program starts, so nothing can fail after.
    child.emplace(-1, boost::asio::readable_pipe(executor, out->read.release()),
                  boost::asio::readable_pipe(executor, err->read.release()));
  } catch (const std::exception& e) {
    return common::fail(e.what());
  }
  // posix_spawn starts the child without copying the process (vfork-like), which is safe
  // while other threads hold locks, and reports a failed exec as its own error.
  if (int e = ::posix_spawnp(&child->pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                             environ)) {
    return common::fail(Error::from_errno(e));
  }
  return std::move(*child);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

namespace {

// Without a pidfd the child is asked after on a timer: soon at first, so that short
// programs are recorded at once, then at most every 100 ms.
constexpr std::chrono::milliseconds kFirstPoll{5};
constexpr std::chrono::milliseconds kLongestPoll{100};

// Reaps the child if it has ended: its exit code (-1 for a signal), none while it runs.
common::Result<std::optional<int>> try_reap(pid_t pid, int options) {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, options)) < 0) {
    if (errno != EINTR) return common::fail(Error::from_errno(errno));
  }
  if (reaped == 0) return std::optional<int>();
  return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Waits on the child's pidfd until it has ended; false when the descriptor cannot be
// waited on, so that the caller waits another way.
boost::asio::awaitable<bool> pidfd_signals_exit(int fd) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<boost::asio::posix::stream_descriptor> pidfd;
  try {
    pidfd.emplace(executor, fd);
  } catch (const std::exception&) {
    ::close(fd);
    co_return false;
  }
  boost::system::error_code ec;
  co_await pidfd->async_wait(boost::asio::posix::descriptor_base::wait_read,
                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

boost::asio::awaitable<common::Result<int>> wait_for_exit(pid_t pid, PidfdOpener pidfd_opener) {
  const int fd = pidfd_opener(pid);
  if (fd >= 0 && co_await pidfd_signals_exit(fd)) {
    auto code = try_reap(pid, 0);  // the child has ended: this returns at once
    if (!code) co_return common::fail(std::move(code.error()));
    co_return **code;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (auto interval = kFirstPoll;; interval = std::min(interval * 2, kLongestPoll)) {
    auto code = try_reap(pid, WNOHANG);
    if (!code) co_return common::fail(std::move(code.error()));
    if (*code) co_return **code;
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vantrel::admin
