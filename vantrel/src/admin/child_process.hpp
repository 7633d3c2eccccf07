#pragma once
// A job's program as a child process with its standard output and standard error
// piped back to the service. The child starts with standard input, working directory
// and environment of the service, but with no other inherited descriptor, the default
// signal mask and the default disposition of SIGPIPE (the service ignores it, and an
// ignored signal would survive the exec). Waiting for the exit blocks no thread.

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

// Waits for the child to end and reaps it: its exit status, or -1 when a signal ended it.
boost::asio::awaitable<common::Result<int>> wait_for_exit(boost::asio::any_io_executor executor, pid_t pid);

}  // namespace vantrel::admin
