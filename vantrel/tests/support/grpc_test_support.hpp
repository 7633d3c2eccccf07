/*
 * Turns spaced hex text into raw bytes and back, and gives other views of the same bytes (a
 * double's encoding, a span, the contents of a gRPC buffer), so that a test can state a message as
 * hex and compare what it gets in that form.
 */
#pragma once
// Byte helpers shared by the gRPC tests: hand-written wire bytes as hex.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/byte_buffer.h>

namespace vantrel::rpc::test {

// "0a 02 68 69" → the four bytes.
inline std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Two digits make one byte: for "0a 02", i goes 0, 2, 3, 5. std::stoi throws when it finds no
    // hex digit.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so 0xff prints as "ff".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

// The eight little-endian bytes of a double.
inline std::string double_bytes(double value) {
  std::string raw(8, '\0');
  std::memcpy(raw.data(), &value, 8);
  return raw;
}

// The span borrows the string's storage: keep `s` alive and unchanged while it is in use.
inline std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A failed dump gives the empty string, just as an empty buffer does.
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace vantrel::rpc::test
