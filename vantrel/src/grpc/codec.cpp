/*
 * Turns request bytes into a protobuf message and a response message into a gRPC byte buffer.
 * Decoding runs the wire check first, parses second and drops undeclared fields last, so a refused
 * request is never parsed. Encoding normalises the message and then serialises it. Bad input comes
 * back as a status, while a failed encoding throws.
 */
#include "grpc/codec.hpp"

#include <cmath>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "grpc/wire_check.hpp"

namespace vantrel::rpc {

namespace {
constexpr std::string_view decode_failure_prefix = "failed to decode Protobuf message: ";
}

// The size is cast to int for the parser, so callers must bound it; the dispatcher stops at 4 MiB,
// or 4194304 bytes.
Status decode_message(std::span<const std::uint8_t> bytes, google::protobuf::Message& message) {
  const WireCheck check = check_wire(bytes, *message.GetDescriptor());
  if (!check.ok) return Status::internal(std::string(decode_failure_prefix) + check.error);
  // The walk accepts nothing that protobuf refuses; this is a second line only.
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Status::internal(std::string(decode_failure_prefix) + "invalid message");
  }
  if (check.saw_unknown_fields) message.DiscardUnknownFields();
  return Status::ok();
}

void clear_negative_zeros(google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor& type = *message.GetDescriptor();
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // Repeated values are written as they are; only a singular zero is omitted.
        if (!field.is_repeated() && std::signbit(reflection.GetDouble(message, &field)) &&
            reflection.GetDouble(message, &field) == 0.0) {
          // A value of -0.0 compares equal to 0.0, so the sign bit is tested too. An unset field
          // reads as its default +0.0, fails that test and stays unset.
          reflection.SetDouble(&message, &field, 0.0);
        }
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (!field.is_repeated() && std::signbit(reflection.GetFloat(message, &field)) &&
            reflection.GetFloat(message, &field) == 0.0f) {
          reflection.SetFloat(&message, &field, 0.0f);
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (field.is_map()) break;  // string maps only: nothing to clear
        if (field.is_repeated()) {
          const int count = reflection.FieldSize(message, &field);
          for (int k = 0; k < count; ++k) clear_negative_zeros(*reflection.MutableRepeatedMessage(&message, &field, k));
        } else if (reflection.HasField(message, &field)) {
          // MutableMessage would create an absent submessage, and it would then be sent as an
          // empty one; hence the HasField test.
          clear_negative_zeros(*reflection.MutableMessage(&message, &field));
        }
        break;
      default: break;
    }
  }
}

// The caller's message is changed in place, so it must be one that may be altered.
grpc::ByteBuffer encode_message(google::protobuf::Message& message) {
  clear_negative_zeros(message);
  grpc::ByteBuffer buffer;
  bool own_buffer = false;
  const grpc::Status status = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(
      message, &buffer, &own_buffer);
  // Serialising an initialised proto3 message cannot fail short of running out of memory.
  if (!status.ok()) throw std::runtime_error("response encoding failed: " + status.error_message());
  return buffer;
}

}  // namespace vantrel::rpc
