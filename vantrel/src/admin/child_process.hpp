#pragma once
// A job's program as a child process with its standard output and standard error
// piped back to the service. The child starts with standard input, working directory
// and environment of the service, but with no other inherited descriptor, the default
// signal mask and the default disposition of SIGPIPE (the service ignores it, and an
// ignored signal would survive the exec).
//
// Waiting for the exit parks no thread, however many jobs run: the child's pidfd becomes
// readable when it ends. Where no pidfd can be opened (kernels before 5.3, seccomp
// profiles that refuse pidfd_open) the wait asks the kernel on a timer instead, without
// blocking. Either way the child is reaped exactly once, by the wait.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "admin/job_command.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::admin {

struct ChildProcess {
  pid_t pid = -1;
  boost::asio::readable_pipe stdout_pipe;
  boost::asio::readable_pipe stderr_pipe;
};

// Starts the command (a program name without "/" is looked up on PATH). A program or
// argument holding a NUL character is refused, never cut short.
common::Result<ChildProcess> spawn_child(const boost::asio::any_io_executor& executor, const JobCommand& command);

// Opens a pidfd for a child: the descriptor, or -1 with errno set.
using PidfdOpener = int (*)(pid_t pid);
// The pidfd_open system call.
int open_pidfd(pid_t pid);

// Waits for the child to end and reaps it: its exit status, or -1 when a signal ended it.
// Fails only when the child cannot be reaped (it is no child of this process).
boost::asio::awaitable<common::Result<int>> wait_for_exit(pid_t pid, PidfdOpener pidfd_opener = open_pidfd);

}  // namespace vantrel::admin
