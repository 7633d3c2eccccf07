#include "admin/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

// Boost.Process over std::filesystem (no Boost.Filesystem to link); its 1.81 v2 headers
// use the three below without including them.
#ifndef BOOST_PROCESS_USE_STD_FS
#define BOOST_PROCESS_USE_STD_FS 1
#endif
#include <boost/optional.hpp>
#include <boost/type_traits/decay.hpp>
#include <boost/type_traits/is_convertible.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/asio/redirect_error.hpp>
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

boost::asio::awaitable<common::Result<int>> wait_for_exit(boost::asio::any_io_executor executor, pid_t pid) {
  namespace bp = boost::process::v2;
  int status = 0;
  try {
    // A pidfd handle: readable once the child ends; the wait then reaps it. The handle
    // never signals the child, whatever happens to the waiting task.
    bp::basic_process_handle<boost::asio::any_io_executor> handle(executor, pid);
    boost::system::error_code ec;
    status = co_await handle.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return common::fail(ec.message());
  } catch (const std::exception& e) {
    co_return common::fail(e.what());
  }
  co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantrel::admin
