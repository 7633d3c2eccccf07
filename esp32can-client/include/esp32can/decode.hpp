#pragma once
// Decoders of the bridge records. The encoding puts the fields back to back in
// wire order with no tag, count or padding: bools as one byte 0 or 1, u8 raw,
// u16/u32/u64 as unsigned base-128 varints (at most 3, 5 and 10 bytes), f32 as
// four little-endian bytes, enumerations as a u32 varint index, lists as a u64
// varint count and the elements, fixed arrays as the elements alone. Decoding
// stops after the record's last field; bytes after it are left for the caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "esp32can/protocol.hpp"

namespace esp32can {

enum class DecodeError : std::uint8_t {
  EndOfInput,  // "Hit the end of buffer, expected more data"
  BadBool,     // "Found a bool that wasn't 0 or 1"
  BadVarint,   // a varint longer or larger than its type allows
  BadEnum,     // an enumeration index the record type does not have
};

std::string_view decode_error_text(DecodeError error);

using Bytes = std::span<const std::uint8_t>;

// Reads one record from the start of `bytes` into `out` and returns the number of
// bytes it took. On failure `out` is partly overwritten. Lists in `out` keep their
// capacity, so decoding into the same record again allocates nothing once it is
// large enough.
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, VehicleState& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, UdpVehicleFast& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, UdpVehicleSlow& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, ThermalSnapshot& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, TripStart& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, EnergySnapshot& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, TripSession& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, ChargeSession& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, EnergyState& out);
std::expected<std::size_t, DecodeError> decode_into(Bytes bytes, OtaUrlPreflightResult& out);

template <class Record>
struct Decoded {
  Record record;
  std::size_t consumed = 0;
};

// A fresh record from the start of `bytes`, with the number of bytes it took.
template <class Record>
std::expected<Decoded<Record>, DecodeError> decode(Bytes bytes) {
  Decoded<Record> decoded{};
  auto consumed = decode_into(bytes, decoded.record);
  if (!consumed) return std::unexpected(consumed.error());
  decoded.consumed = *consumed;
  return decoded;
}

}  // namespace esp32can
