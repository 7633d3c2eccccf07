#pragma once
// The error of every bridge operation: the UDP datagram decoding and the TCP
// commands. Each kind displays a fixed text; callers prefix it with their step.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "esp32can/decode.hpp"

namespace esp32can {

// The fixed messages of the protocol kind.
enum class ProtocolFault : std::uint8_t {
  InvalidTarget,              // "invalid TCP target address"
  EmptyResponse,              // "empty TCP response"
  UnexpectedAck,              // "unexpected ACK/NAK value"
  ExpectedOneByteAck,         // "expected 1-byte ACK/NAK"
  UnexpectedPreflightPrefix,  // "unexpected preflight response prefix"
  OtaUrlScheme,               // "OTA URL must start with https://"
  OtaUrlTooLong,              // "OTA URL exceeds max length"
  ResponseTooLarge,           // "response too large": a reply over the size or time bound
};

std::string_view protocol_fault_text(ProtocolFault fault);

class Esp32CanClientError {
public:
  enum class Kind : std::uint8_t { Io, Decode, BadMagic, ShortPacket, Protocol, Nak, Timeout };

  // An operating-system or resolver failure, described by `what`.
  static Esp32CanClientError io(std::string what);
  static Esp32CanClientError io(std::error_code error);
  static Esp32CanClientError decode(DecodeError error);
  static Esp32CanClientError bad_magic() { return Esp32CanClientError(Kind::BadMagic); }
  static Esp32CanClientError short_packet(std::size_t expected, std::size_t got);
  static Esp32CanClientError protocol(ProtocolFault fault);
  static Esp32CanClientError nak() { return Esp32CanClientError(Kind::Nak); }
  static Esp32CanClientError timeout() { return Esp32CanClientError(Kind::Timeout); }

  Kind kind() const { return kind_; }
  // Set for the decode kind.
  DecodeError decode_error() const { return decode_error_; }
  // Set for the protocol kind.
  ProtocolFault protocol_fault() const { return protocol_fault_; }

  // The display text, e.g. "I/O error: Connection refused (os error 111)",
  // "protocol error: empty TCP response", "server returned NAK".
  std::string message() const;

  bool operator==(const Esp32CanClientError&) const = default;

private:
  explicit Esp32CanClientError(Kind kind) : kind_(kind) {}

  Kind kind_;
  DecodeError decode_error_ = DecodeError::EndOfInput;
  ProtocolFault protocol_fault_ = ProtocolFault::InvalidTarget;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
  std::string io_;
};

template <class T>
using Esp32Result = std::expected<T, Esp32CanClientError>;

}  // namespace esp32can
