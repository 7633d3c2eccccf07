#pragma once
// The 57 request paths of the three packages, each with the code that decodes
// its request, calls the operation and encodes its answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/support/byte_buffer.h>

#include "grpc/access_policy.hpp"
#include "rpc/metadata.hpp"
#include "rpc/status.hpp"

namespace google::protobuf {
class Descriptor;
}

namespace vantrel::services {
struct ServiceSet;
}

namespace vantrel::rpc {

class StreamChannel;

enum class MethodKind : std::uint8_t { Unary, ServerStream };

// A started stream with its item type erased.
struct StartedStream {
  std::size_t capacity = 16;
  std::function<boost::asio::awaitable<Status>(std::shared_ptr<StreamChannel>)> producer;
};

// Each handler decodes `body` before its first suspension, so the bytes need to
// live only until the handler's first wait. The decoded request passes the call's
// gate before the operation is called.
using UnaryHandler = boost::asio::awaitable<RpcResult<grpc::ByteBuffer>> (*)(const services::ServiceSet&,
                                                                               const CallGate& gate,
                                                                               std::span<const std::uint8_t> body,
                                                                               Metadata metadata);
using StreamHandler = boost::asio::awaitable<RpcResult<StartedStream>> (*)(const services::ServiceSet&,
                                                                           const CallGate& gate,
                                                                           std::span<const std::uint8_t> body,
                                                                           Metadata metadata);

struct MethodEntry {
  std::string_view path;  // "/package.Service/Method"
  MethodKind kind;
  UnaryHandler unary;    // set for unary methods
  StreamHandler stream;  // set for streaming methods
  const google::protobuf::Descriptor* (*request_type)();
  const google::protobuf::Descriptor* (*response_type)();
};

std::span<const MethodEntry> method_table();

// The method whose path is exactly `path` (case-sensitive, no query string), or null.
const MethodEntry* find_method(std::string_view path);

}  // namespace vantrel::rpc
