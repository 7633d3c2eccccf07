// Every display text of the bridge errors.

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "esp32can/error.hpp"

namespace esp32can {
namespace {

// Builds each kind of client error through its factory function and compares the full message,
// prefix included, with a literal. The texts are therefore fixed word for word, and changing one
// in the library means changing it here too. The last two checks read back the kind and the
// protocol fault, which callers can use without parsing text.
TEST(Esp32CanClientError, DisplayTexts) {
  using E = Esp32CanClientError;
  // The first entry expects number 111 and the wording Linux gives ECONNREFUSED. The second passes
  // a ready-made text, which gets the same prefix but no error number.
  const std::pair<E, std::string> cases[] = {
      {E::io(std::error_code(ECONNREFUSED, std::system_category())), "I/O error: Connection refused (os error 111)"},
      {E::io("failed to resolve x: Name or service not known"), "I/O error: failed to resolve x: Name or service not known"},
      {E::decode(DecodeError::EndOfInput), "bridge record decode/encode error: Hit the end of buffer, expected more data"},
      {E::decode(DecodeError::BadBool), "bridge record decode/encode error: Found a bool that wasn't 0 or 1"},
      {E::decode(DecodeError::BadVarint),
       "bridge record decode/encode error: Found a varint longer or larger than its type allows"},
      {E::decode(DecodeError::BadEnum),
       "bridge record decode/encode error: Found an enumeration index the record does not have"},
      {E::bad_magic(), "invalid UDP magic (expected ESPC, ESPT, ESPF, ESPS, ESPE, or ESPX)"},
      {E::short_packet(4, 3), "short UDP packet: expected at least 4 bytes, got 3"},
      {E::protocol(ProtocolFault::InvalidTarget), "protocol error: invalid TCP target address"},
      {E::protocol(ProtocolFault::EmptyResponse), "protocol error: empty TCP response"},
      {E::protocol(ProtocolFault::UnexpectedAck), "protocol error: unexpected ACK/NAK value"},
      {E::protocol(ProtocolFault::ExpectedOneByteAck), "protocol error: expected 1-byte ACK/NAK"},
      {E::protocol(ProtocolFault::UnexpectedPreflightPrefix), "protocol error: unexpected preflight response prefix"},
      {E::protocol(ProtocolFault::OtaUrlScheme), "protocol error: OTA URL must start with https://"},
      {E::protocol(ProtocolFault::OtaUrlTooLong), "protocol error: OTA URL exceeds max length"},
      {E::protocol(ProtocolFault::ResponseTooLarge), "protocol error: response too large"},
      {E::nak(), "server returned NAK"},
      {E::timeout(), "timeout waiting for TCP response"},
  };
  // EXPECT lets the loop go on, so one run reports every text that differs.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  EXPECT_EQ(E::timeout().kind(), E::Kind::Timeout);
  // The fault is stored beside the kind, so two protocol errors can be told apart without their
  // messages.
  EXPECT_EQ(E::protocol(ProtocolFault::EmptyResponse).protocol_fault(), ProtocolFault::EmptyResponse);
}

}  // namespace
}  // namespace esp32can
