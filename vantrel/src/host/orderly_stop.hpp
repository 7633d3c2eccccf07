#pragma once
// The orderly stop. The first SIGTERM or SIGINT:
//   1. refuses every call from then on; route searches and streams in progress
//      end at once;
//   2. stops a running telemetry session as a client's stop would, so that it is
//      in the index, and lets no new one start;
//   3. stops the server once the other calls in progress have ended, each
//      answered with its outcome (a change made is answered as made, so trip
//      meters being saved are on disk and their client told so);
//   4. waits until the navigation-state writer has put the last change on disk;
// and the process then leaves with status 0. Calls in progress get
// `kCallsBeforeSaving` before the state is saved whatever they do, and may go on
// ending until `kStopBound`, when what they changed is saved too. Past the bound,
// or on a second signal, the process leaves at once with status 1 and a line on
// standard error naming the step that was cut short.
//
// The signals are taken by a signal set on the runtime, installed when start-up
// is about to serve; until then they end the process at once, as by default.

#include <chrono>
#include <memory>

namespace vantrel {
struct RoutePlansPart;
}
namespace vantrel::rpc {
class Server;
}
namespace vantrel::runtime {
class Runtime;
}
namespace vantrel::telemetry {
class TelemetryLogger;
}

namespace vantrel::host {

inline constexpr std::chrono::seconds kStopBound{5};
inline constexpr std::chrono::seconds kCallsBeforeSaving{3};

// What a stop finishes besides the server's calls.
struct StopWork {
  std::shared_ptr<telemetry::TelemetryLogger> telemetry_logger;
  std::shared_ptr<RoutePlansPart> navigation_state;  // its writer
};

class OrderlyStop {
public:
  // Takes SIGTERM and SIGINT from now on.
  OrderlyStop(runtime::Runtime& runtime, StopWork work);
  ~OrderlyStop();
  OrderlyStop(const OrderlyStop&) = delete;
  OrderlyStop& operator=(const OrderlyStop&) = delete;

  // Blocks until the first signal, then stops `server` and finishes the work.
  // Returns the exit status, 0; a stop cut short leaves the process from here or
  // from the runtime.
  int serve_until_stopped(rpc::Server& server);

private:
  struct Signals;  // the signal set and what its handlers share

  // Blocking: ends the telemetry session and lets none start.
  void stop_recording();

  runtime::Runtime& runtime_;
  std::shared_ptr<Signals> signals_;
  StopWork work_;
};

}  // namespace vantrel::host
