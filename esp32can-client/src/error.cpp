/*
 * Builds the error value that the client's calls return and turns it into text. Each factory sets
 * a kind and fills just the detail fields belonging to that kind; message() switches on the same
 * kind to read them back, so a detail field means something only under its own kind. Protocol
 * faults are a nested enumeration with its own table of texts, which message() puts behind a
 * common prefix.
 */
#include "esp32can/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "vantrel/common/error.hpp"

namespace esp32can {

namespace {

// The name of the record encoding at the head of decode errors.
constexpr std::string_view kRecordEncoding = "bridge record";

}  // namespace

std::string_view protocol_fault_text(ProtocolFault fault) {
  switch (fault) {
    case ProtocolFault::InvalidTarget: return "invalid TCP target address";
    case ProtocolFault::EmptyResponse: return "empty TCP response";
    case ProtocolFault::UnexpectedAck: return "unexpected ACK/NAK value";
    case ProtocolFault::ExpectedOneByteAck: return "expected 1-byte ACK/NAK";
    case ProtocolFault::UnexpectedPreflightPrefix: return "unexpected preflight response prefix";
    case ProtocolFault::OtaUrlScheme: return "OTA URL must start with https://";
    case ProtocolFault::OtaUrlTooLong: return "OTA URL exceeds max length";
    case ProtocolFault::ResponseTooLarge: return "response too large";
  }
  // The switch has no default label, so a compiler that warns about unhandled enumerators points
  // at a newly added one. This return serves a value outside the enumeration.
  return "unknown protocol error";
}

Esp32CanClientError Esp32CanClientError::io(std::string what) {
  Esp32CanClientError e(Kind::Io);
  e.io_ = std::move(what);
  return e;
}

// Operating-system errors read as elsewhere in the service: "{text} (os error {n})".
Esp32CanClientError Esp32CanClientError::io(std::error_code error) {
  // Values in these two categories are errno numbers, so from_errno can read them. Other
  // categories number their errors differently, and their text has to come from the category
  // itself.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return io(vantrel::common::Error::from_errno(error.value()).message());
  }
  return io(error.message());
}

Esp32CanClientError Esp32CanClientError::decode(DecodeError error) {
  Esp32CanClientError e(Kind::Decode);
  e.decode_error_ = error;
  return e;
}

Esp32CanClientError Esp32CanClientError::short_packet(std::size_t expected, std::size_t got) {
  Esp32CanClientError e(Kind::ShortPacket);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

Esp32CanClientError Esp32CanClientError::protocol(ProtocolFault fault) {
  Esp32CanClientError e(Kind::Protocol);
  e.protocol_fault_ = fault;
  return e;
}

std::string Esp32CanClientError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", io_);
    case Kind::Decode: return fmt::format("{} decode/encode error: {}", kRecordEncoding, decode_error_text(decode_error_));
    case Kind::BadMagic: return "invalid UDP magic (expected ESPC, ESPT, ESPF, ESPS, ESPE, or ESPX)";
    // A 3-byte datagram measured against the 4-byte tag reads "short UDP packet: expected at least
    // 4 bytes, got 3".
    case Kind::ShortPacket: return fmt::format("short UDP packet: expected at least {} bytes, got {}", expected_, got_);
    case Kind::Protocol: return fmt::format("protocol error: {}", protocol_fault_text(protocol_fault_));
    case Kind::Nak: return "server returned NAK";
    case Kind::Timeout: return "timeout waiting for TCP response";
  }
  return "unknown bridge error";
}

}  // namespace esp32can
