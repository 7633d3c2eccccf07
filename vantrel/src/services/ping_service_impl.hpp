#pragma once
// The liveness check: echoes the caller's text with the server time.

#include "services/ping_service.hpp"

namespace vantrel::services {

class PingServiceImpl final : public PingService {
public:
  rpc::Unary<::navigation::PingResponse> ping(::navigation::PingRequest request, rpc::Metadata metadata) override;
};

}  // namespace vantrel::services
