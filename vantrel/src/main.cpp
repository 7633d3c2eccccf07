// The Vantrel service process: builds the runtime, runs the start-up on it and
// serves until SIGTERM or SIGINT, then stops in order (host/orderly_stop.hpp).

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/startup.hpp"
#include "runtime/allocator_bounds.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "vantrel/common/path_text.hpp"

namespace {

// Leaves without running static destructors, which would race the runtime's
// threads that are still running.
[[noreturn]] void exit_now(int status) {
  vantrel::flush_console();
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::runtime::bound_allocator_memory();
  // Writing to a closed connection or pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<vantrel::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<vantrel::runtime::Runtime>();
  } catch (const std::exception& e) {
    vantrel::print_stderr_line(std::string("Failed building the Runtime: ") + e.what());
    exit_now(1);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  auto started = boost::asio::co_spawn(runtime->executor(), vantrel::host::run_startup(*runtime, std::move(args)),
                                       boost::asio::use_future);
  std::variant<vantrel::host::Serving, int> outcome;
  try {
    outcome = started.get();
  } catch (const std::exception& e) {
    vantrel::print_stderr_line("Error: " + vantrel::common::debug_quoted(e.what()));
    exit_now(1);
  }
  if (const int* status = std::get_if<int>(&outcome)) exit_now(*status);
  auto& serving = std::get<vantrel::host::Serving>(outcome);
  exit_now(serving.stop->serve_until_stopped(*serving.server));
}
