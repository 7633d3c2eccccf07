#include "routing/mapped_file_guard.hpp"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

#include "vantrel/common/log.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::routing {
namespace {

constexpr common::log::Logger log("vantrel::routing::graph");

thread_local sigjmp_buf* fault_jump = nullptr;

// The action before ours, put back for a fault outside any guard. Written once,
// before the handler is installed.
struct sigaction previous_action {};

void on_sigbus(int, siginfo_t* info, void*) {
  sigjmp_buf* const jump = fault_jump;
  // A read past the end of a mapped file; other bus errors are not ours to survive.
  if (jump != nullptr && info != nullptr && info->si_code == BUS_ADRERR) siglongjmp(*jump, 1);
  // Not inside a guard: the fault repeats on return under the previous action,
  // which ends the process as it always did.
  ::sigaction(SIGBUS, &previous_action, nullptr);
}

}  // namespace

void install_mapped_file_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_action);
  });
}

namespace detail {

bool run_guarded(void (*body)(void*), void* context) {
  // Volatile: their values must survive the jump back into this frame.
  void (*volatile const run)(void*) = body;
  void* volatile const argument = context;
  sigjmp_buf* volatile const previous = fault_jump;
  sigjmp_buf jump;
  fault_jump = &jump;
  // The signal mask is saved, so the handler's blocking of SIGBUS ends with the jump.
  if (sigsetjmp(jump, 1) != 0) {
    fault_jump = previous;
    return false;
  }
  try {
    run(argument);
  } catch (...) {
    fault_jump = previous;
    throw;
  }
  fault_jump = previous;
  return true;
}

void report_mapped_file_fault() { log.warn("{}", kGraphFileChanged); }

}  // namespace detail

common::Result<GraphHandle> open_mapped_graph(const std::filesystem::path& path) {
  return guard_mapped_reads([&]() -> common::Result<GraphHandle> {
    auto opened = velmora_routing::MappedGraph::open(path);
    if (!opened) return common::fail(std::move(opened.error()));
    return std::make_shared<const velmora_routing::MappedGraph>(std::move(*opened));
  });
}

}  // namespace vantrel::routing
