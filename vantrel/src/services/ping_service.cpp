/*
 * Ping's fallback reads neither argument and hands back a ready-made unimplemented answer.
 */
#include "services/ping_service.hpp"

namespace vantrel::services {

rpc::Unary<::navigation::PingResponse> PingService::ping(::navigation::PingRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::PingResponse>();
}

}  // namespace vantrel::services
