#pragma once
// The one gRPC service the server registers: every call arrives here, is matched
// by its request path against the method table and runs as a coroutine on the
// runtime. gRPC's own threads only start reads and hand calls over.
//
// Per call: a path that names no method is answered "unimplemented" without
// reading the body. Otherwise the first request message is read; none gives
// internal "Missing request message.", one over 4 MiB out-of-range. Then the
// request is decoded, the operation called and its answer encoded and sent, or
// its status sent unchanged (a message over 4 KiB cut, with "…"). A stream's
// items are written one at a time as the client takes them; when the client goes
// away its producer is stopped. An exception escaping an operation ends that
// call with an internal status.
//
// Each call has a cancellation token, raised when its client goes away, its
// deadline passes or the server stops, and handed to the operation with the
// metadata: long work (route searches) polls it and ends at once with status
// cancelled. Any other unary operation runs to its end (its answer dropped when
// the client has gone), so that a state change is never left half done.
//
// Calls that send their headers and then nothing hold memory in the transport:
// at most `max_waiting` calls may wait for their request message at once (more
// are refused with resource-exhausted), and a call still waiting after
// `max_wait` is cancelled. Normal clients send the request with the headers.
//
// With an operator credential, a call whose method needs it (grpc/access_policy.hpp)
// and that does not carry it is refused with status unauthenticated: at once, its body
// unread, when the method always needs it; after decoding when the request decides.
// Services never see the authorization header.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include "grpc/operator_credential.hpp"
#include "grpc/request_wait_limits.hpp"
#include "services/service_set.hpp"

namespace vantrel::rpc {

// The largest request message accepted; the core's own receive limit is set
// above it (server.hpp) so that this check, with its own status, comes first.
inline constexpr std::size_t max_request_message_bytes = 4 * 1024 * 1024;

class CallTracker;  // dispatcher.cpp

class Dispatcher final : public grpc::CallbackGenericService {
public:
  // Without a credential every method is open.
  Dispatcher(boost::asio::any_io_executor executor, services::ServiceSet services,
             std::optional<OperatorCredential> credential = std::nullopt, RequestWaitLimits limits = {});
  ~Dispatcher() override;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // The start of the server's stop: every call from now on is refused with
  // unavailable "The service is stopping". Calls in progress have their
  // cancellation token raised, so route searches end at once; streams and calls
  // still waiting for their request are cancelled. Any other unary call runs on
  // to its end and is answered with its outcome.
  void stop_taking_calls();
  // Blocks until no call is in progress, or until `deadline`.
  void wait_for_calls(std::chrono::steady_clock::time_point deadline);

private:
  boost::asio::any_io_executor executor_;
  services::ServiceSet services_;
  std::optional<OperatorCredential> credential_;
  std::shared_ptr<CallTracker> tracker_;
};

}  // namespace vantrel::rpc
