#include "host/orderly_stop.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "grpc/server.hpp"
#include "navigation/nav_persistence.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/telemetry_logger.hpp"

namespace vantrel::host {
namespace {

std::string_view signal_name(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

[[noreturn]] void leave_cut_short(std::string_view why, std::string_view step) {
  print_stderr_line(fmt::format("Stop cut short {}: {} did not finish", why, step));
  flush_console();
  std::_Exit(1);
}

}  // namespace

// Handlers run on one strand; the stop itself runs on the thread that waits in
// `serve_until_stopped` and only sets `step` and reads `first`.
struct OrderlyStop::Signals {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit Signals(const Strand& strand) : set(strand, SIGTERM, SIGINT), bound(strand) {}

  void await_next(const std::shared_ptr<Signals>& self) {
    set.async_wait([self](const boost::system::error_code& error, int number) {
      if (error) return;  // cancelled
      {
        std::lock_guard lock(self->mutex);
        if (self->first != 0) leave_cut_short(fmt::format("by a second {}", signal_name(number)), self->step.load());
        self->first = number;
      }
      self->signalled.notify_all();
      self->bound.expires_after(kStopBound);
      self->bound.async_wait([self](const boost::system::error_code& error) {
        if (!error) leave_cut_short(fmt::format("after {} s", kStopBound.count()), self->step.load());
      });
      self->await_next(self);
    });
  }

  boost::asio::signal_set set;
  boost::asio::steady_timer bound;
  std::atomic<const char*> step{"the stop"};  // what the stop is waiting for
  std::mutex mutex;
  std::condition_variable signalled;
  int first = 0;  // the first signal taken; guarded by `mutex`
};

OrderlyStop::OrderlyStop(runtime::Runtime& runtime, StopWork work)
    : runtime_(runtime),
      signals_(std::make_shared<Signals>(boost::asio::make_strand(runtime.executor()))),
      work_(std::move(work)) {
  signals_->await_next(signals_);
}

OrderlyStop::~OrderlyStop() {
  // The handlers hold the signals; cancelling them lets both go.
  boost::asio::post(signals_->set.get_executor(), [signals = signals_] {
    signals->set.cancel();
    signals->bound.cancel();
  });
}

void OrderlyStop::stop_recording() {
  if (!work_.telemetry_logger) return;
  work_.telemetry_logger->write([](telemetry::LoggerState& state) {
    // A start still in progress (one waiting for the next second) is refused: its
    // client is told it failed. The saved auto-record setting stays as it is for
    // the next start.
    state.closed = true;
    state.auto_record_enabled = false;
    (void)state.stop_session();
  });
}

int OrderlyStop::serve_until_stopped(rpc::Server& server) {
  int number = 0;
  std::chrono::steady_clock::time_point signalled_at;
  {
    std::unique_lock lock(signals_->mutex);
    signals_->signalled.wait(lock, [&] { return signals_->first != 0; });
    number = signals_->first;
    signalled_at = std::chrono::steady_clock::now();
  }
  // No call starts after the line; those in progress are answered with their outcome.
  server.stop_taking_calls();
  print_stdout_line(fmt::format("Stopping on {}: no new calls, saving state", signal_name(number)));

  signals_->step = "telemetry session stop";
  stop_recording();

  // The server's shutdown waits for every call in progress, and one may not end
  // (a graph being opened, a file that blocks): it runs on the blocking pool while
  // this thread saves what was answered in time.
  signals_->step = "calls in progress";
  const auto calls_deadline = signalled_at + kStopBound;
  auto shutdown = std::make_shared<std::promise<void>>();
  std::future<void> calls_ended = shutdown->get_future();
  boost::asio::post(runtime_.blocking_pool(), [&server, shutdown, calls_deadline] {
    server.shutdown(calls_deadline);
    shutdown->set_value();
  });
  const bool ended_in_time =
      calls_ended.wait_until(signalled_at + kCallsBeforeSaving) == std::future_status::ready;

  signals_->step = "navigation state write";
  if (work_.navigation_state) work_.navigation_state->writer.wait_idle();

  if (!ended_in_time) {
    // Until the bound, calls may still end; what they changed is saved as well.
    signals_->step = "calls in progress";
    calls_ended.wait();
    signals_->step = "navigation state write";
    if (work_.navigation_state) work_.navigation_state->writer.wait_idle();
  }

  print_stdout_line("Stopped");
  return 0;
}

}  // namespace vantrel::host
