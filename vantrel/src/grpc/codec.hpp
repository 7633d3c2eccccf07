#pragma once
// Decoding of requests and encoding of responses, with the wire rules that
// protobuf's generated code does not apply by itself.

#include <cstdint>
#include <span>

#include <grpcpp/support/byte_buffer.h>

#include "rpc/status.hpp"

namespace google::protobuf {
class Message;
}

namespace vantrel::rpc {

// Fills `message` from `bytes`. A malformed input gives an internal status
// "failed to decode Protobuf message: …"; fields the type does not declare are
// dropped, so that a decoded value never carries them onward.
Status decode_message(std::span<const std::uint8_t> bytes, google::protobuf::Message& message);

// Encodes `message`. Singular float and double fields holding -0.0 are first set
// to +0.0, so that they are omitted like every other zero.
grpc::ByteBuffer encode_message(google::protobuf::Message& message);

// Sets every singular float and double field holding -0.0, at any depth, to +0.0.
void clear_negative_zeros(google::protobuf::Message& message);

}  // namespace vantrel::rpc
