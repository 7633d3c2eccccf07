#pragma once
// How long, and how many at once, calls may wait between their headers and
// their request message (grpc/dispatcher.hpp).

#include <chrono>
#include <cstddef>

namespace vantrel::rpc {

struct RequestWaitLimits {
  std::size_t max_waiting = 4096;  // more waiting calls are refused with resource-exhausted
  std::chrono::milliseconds max_wait{20'000};  // a call still waiting then is cancelled
};

}  // namespace vantrel::rpc
