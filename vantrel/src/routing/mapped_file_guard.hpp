#pragma once
// A graph file is memory-mapped, so a file that shrinks under the service (an
// interrupted copy, `cp` over it) turns a read past its new end into SIGBUS,
// which would end the process. Every read of a mapped graph done for a call
// (opening a graph file, searches, road segments, drive statistics, nearest
// nodes, the answers read off a plan's graph) runs inside `guard_mapped_reads`:
// such a fault ends that one call with an error and a WARN line, and the service
// goes on.
//
// How: start-up installs one SIGBUS handler. Each guard leaves a jump point in a
// thread-local slot for the length of its function; the handler jumps back to it
// when the fault happened on a guarded thread, and otherwise restores the previous
// action so that any other SIGBUS ends the process as before. The jump skips the
// destructors of the abandoned search (its memory is lost, a few buffers per
// fault; storage that can grow large is made outside the guarded function or
// outside an inner guard of its own, or is held by the graph's search tables,
// so that it is freed as usual); the guarded code holds no lock while it reads
// a mapping, and a workspace leased inside the guard is lost with its search,
// never reused.
//
// Graph files must be replaced by renaming a new file over the old one, never by
// writing in place: the mapping then keeps the old file until its last user ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "routing/types.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::routing {

inline constexpr std::string_view kGraphFileChanged =
    "Graph file changed while in use: it was truncated or rewritten during the search; replace graph files by "
    "renaming a new file over the old one";

// Installs the SIGBUS handler; once per process, before the first guarded call.
// Idempotent.
void install_mapped_file_fault_handler();

namespace detail {
// Runs body(context) with the calling thread's jump point set; false when a
// mapped-file fault ended it. Restores the previous jump point either way, and
// when the body throws.
bool run_guarded(void (*body)(void*), void* context);
void report_mapped_file_fault();
}  // namespace detail

// Runs `fn` with mapped-file faults turned into the answer `on_fault()`, for
// results whose error is not a common::Error. Guards nest: a fault returns to
// the innermost one.
template <class F, class OnFault>
std::invoke_result_t<F&> guard_mapped_reads(F&& fn, OnFault&& on_fault) {
  std::optional<std::invoke_result_t<F&>> result;
  auto body = [&fn, &result] { result.emplace(fn()); };
  using Body = decltype(body);
  if (!detail::run_guarded([](void* context) { (*static_cast<Body*>(context))(); }, &body)) {
    detail::report_mapped_file_fault();
    return on_fault();
  }
  return std::move(*result);
}

// Runs `fn` (which returns a common::Result) with mapped-file faults turned into
// the error kGraphFileChanged.
template <class F>
std::invoke_result_t<F&> guard_mapped_reads(F&& fn) {
  return guard_mapped_reads(std::forward<F>(fn), [] { return common::fail(std::string(kGraphFileChanged)); });
}

// Opens and checks a graph file with its reads guarded: a file truncated while
// it is read gives the error kGraphFileChanged.
common::Result<GraphHandle> open_mapped_graph(const std::filesystem::path& path);

}  // namespace vantrel::routing
