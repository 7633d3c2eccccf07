#pragma once
// The gRPC server: plain HTTP/2 on one listen address, serving every service
// through the dispatcher.
//
// Settings: the transport's memory is bounded by a quota (calls that would take
// more are refused or their connections closed, instead of the process growing
// without end); a busy port fails the bind (no port sharing); no keep-alive pings and
// no penalty for clients that ping; requests and responses are never compressed;
// the core accepts messages up to 8 MiB so that the dispatcher's own 4 MiB check
// answers first, and larger ones are refused by the core itself. gRPC core and
// protobuf log lines go to the project's logger instead of standard error.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "grpc/operator_credential.hpp"
#include "grpc/request_wait_limits.hpp"
#include "vantrel/common/error.hpp"

namespace grpc {
class Server;
}

namespace vantrel::runtime {
class Runtime;
}

namespace vantrel::services {
struct ServiceSet;  // services/service_set.hpp
}

namespace vantrel::rpc {

class Dispatcher;

// What the core accepts; requests between the dispatcher's limit and this get
// the dispatcher's out-of-range answer.
inline constexpr int core_receive_limit_bytes = 8 * 1024 * 1024;

// The transport's memory quota unless configured: room for thousands of normal
// calls, far below what the car computer has.
inline constexpr std::size_t default_transport_memory_bytes = 256 * 1024 * 1024;
// The variable that sets the quota, in MiB (a whole number above 0).
inline constexpr const char* kTransportMemoryVariable = "VANTREL_GRPC_MEMORY_MIB";

// The quota from kTransportMemoryVariable; the default when it is unset. An
// invalid value is an error naming the variable.
common::Result<std::size_t> transport_memory_from_env();

struct ServerOptions {
  std::string listen_address = "0.0.0.0:50051";  // "host:port"; port 0 picks a free one
  // When set, the calls of grpc/access_policy.hpp must carry it; none: every call is open.
  std::optional<OperatorCredential> operator_credential{};
  // What gRPC may hold for connections and calls (buffers, call state).
  std::size_t transport_memory_bytes = default_transport_memory_bytes;
  // Calls that send their headers and not their request (dispatcher.hpp).
  RequestWaitLimits request_wait{};
};

class Server {
public:
  // Binds the address and starts serving; fails when the address cannot be bound.
  static common::Result<std::unique_ptr<Server>> start(const ServerOptions& options, runtime::Runtime& runtime,
                                                       services::ServiceSet services);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int port() const { return port_; }
  // Refuses every call from now on, ends route searches and streams in progress
  // and lets other calls in progress run on (dispatcher.hpp).
  void stop_taking_calls();
  // Waits until the calls in progress have ended, at most until `calls_deadline`
  // (by default not at all), then stops: every connection is closed and the calls
  // left are cancelled. The runtime must still be running.
  void shutdown(std::chrono::steady_clock::time_point calls_deadline = {});
  // Blocks until the server has been shut down.
  void wait();

private:
  Server() = default;

  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool shut_down_ = false;
};

// Sends gRPC core and protobuf log lines to the project's logger. Idempotent;
// `Server::start` calls it.
void route_library_logs();

}  // namespace vantrel::rpc
