/*
 * Answers a ping from the request and the clock alone, after printing the caller's text to
 * standard output.
 */
#include "services/ping_service_impl.hpp"

#include "runtime/console.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::services {

rpc::Unary<::navigation::PingResponse> PingServiceImpl::ping(::navigation::PingRequest request, rpc::Metadata) {
  print_stdout_line("Received ping request: " + request.message());
  ::navigation::PingResponse response;
  // "hi" comes back as "Pong: hi", empty text as "Pong: ".
  response.set_message("Pong: " + request.message());
  response.set_timestamp(common::unix_time_s());
  co_return response;
}

}  // namespace vantrel::services
