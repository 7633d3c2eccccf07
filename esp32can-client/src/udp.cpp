/*
 * Merges the bridge's UDP datagrams into one vehicle state and one energy snapshot. A four-letter
 * tag selects the record type: some datagrams replace the whole vehicle state and may carry energy
 * behind it, others update one group of fields. Records are decoded into scratch objects or locals
 * first, so one that fails to decode does not reach the merged values.
 */
#include "esp32can/udp.hpp"

#include <cstring>
#include <utility>

namespace esp32can {

namespace {

// The array type admits only literals of exactly kUdpTagLength characters. The datagram must be at
// least that long, which ingest() checks first.
bool tag_is(Bytes datagram, const char (&tag)[kUdpTagLength + 1]) {
  return std::memcmp(datagram.data(), tag, kUdpTagLength) == 0;
}

}  // namespace

Esp32Result<void> Esp32TelemetryMerge::ingest(Bytes datagram) {
  if (datagram.size() < kUdpTagLength) return std::unexpected(Esp32CanClientError::short_packet(kUdpTagLength, datagram.size()));
  const Bytes payload = datagram.subspan(kUdpTagLength);
  const auto decode_error = [](DecodeError e) { return std::unexpected(Esp32CanClientError::decode(e)); };

  if (tag_is(datagram, "ESPC")) {
    const auto used = decode_into(payload, vehicle_scratch_);
    if (!used) return decode_error(used.error());
    // The swap hands the old state to the scratch object, whose buffers the next decode can use
    // again.
    std::swap(vehicle_, vehicle_scratch_);
    return ingest_energy_tail(payload.subspan(*used));
  }
  if (tag_is(datagram, "ESPT")) {
    const auto fast_used = decode_into(payload, fast_scratch_);
    if (!fast_used) return decode_error(fast_used.error());
    const Bytes after_fast = payload.subspan(*fast_used);
    const auto slow_used = decode_into(after_fast, slow_scratch_);
    if (!slow_used) return decode_error(slow_used.error());
    // As VehicleState::from_udp_split, but taking the slow record's lists over.
    VehicleState next;
    // next starts from defaults, so thermal values merged earlier do not survive this datagram.
    // Both parts have been decoded by now; a bad slow part leaves the old state whole.
    next.apply_udp_fast(fast_scratch_);
    next.apply_udp_slow(std::move(slow_scratch_));
    vehicle_ = std::move(next);
    return ingest_energy_tail(after_fast.subspan(*slow_used));
  }
  if (tag_is(datagram, "ESPF")) {
    const auto used = decode_into(payload, fast_scratch_);
    if (!used) return decode_error(used.error());
    vehicle_.apply_udp_fast(fast_scratch_);
    return {};
  }
  if (tag_is(datagram, "ESPS")) {
    const auto used = decode_into(payload, slow_scratch_);
    if (!used) return decode_error(used.error());
    vehicle_.apply_udp_slow(std::move(slow_scratch_));
    return {};
  }
  if (tag_is(datagram, "ESPE")) {
    EnergySnapshot energy;
    const auto used = decode_into(payload, energy);
    if (!used) return decode_error(used.error());
    energy_ = energy;
    return {};
  }
  if (tag_is(datagram, "ESPX")) {
    const auto used = decode_into(payload, thermal_scratch_);
    if (!used) return decode_error(used.error());
    vehicle_.apply_thermal(thermal_scratch_);
    return {};
  }
  return std::unexpected(Esp32CanClientError::bad_magic());
}

// Runs after the vehicle state has been replaced, so an error from here means that the vehicle is
// new and energy_ still old.
Esp32Result<void> Esp32TelemetryMerge::ingest_energy_tail(Bytes rest) {
  if (rest.empty()) {
    // A datagram without a tail resets the energy values to their defaults instead of keeping the
    // earlier ones.
    energy_ = EnergySnapshot{};
    return {};
  }
  EnergySnapshot energy;
  const auto used = decode_into(rest, energy);
  if (!used) return std::unexpected(Esp32CanClientError::decode(used.error()));
  energy_ = energy;
  return {};
}

}  // namespace esp32can
