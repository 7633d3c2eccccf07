#pragma once
// The running vehicle state built from the bridge's telemetry datagrams: a
// four-byte ASCII tag, then one or two records.
//
//   "ESPC" VehicleState [EnergySnapshot]   vehicle replaced; energy as below
//   "ESPT" UdpVehicleFast UdpVehicleSlow [EnergySnapshot]
//                                          vehicle rebuilt from both, thermal at defaults
//   "ESPF" UdpVehicleFast                  the fast fields overwritten
//   "ESPS" UdpVehicleSlow                  the slow fields overwritten
//   "ESPE" EnergySnapshot                  energy replaced
//   "ESPX" ThermalSnapshot                 the thermal fields overwritten
//
// With "ESPC" and "ESPT", no byte after the vehicle records resets the energy to
// all zero; otherwise the rest is the new energy record. Bytes after the last
// record a tag expects are ignored; the port a datagram came in on does not matter.

#include <cstddef>

#include "esp32can/decode.hpp"
#include "esp32can/error.hpp"
#include "esp32can/protocol.hpp"

namespace esp32can {

inline constexpr std::size_t kUdpTagLength = 4;

class Esp32TelemetryMerge {
public:
  // Applies one datagram. Errors: short packet (fewer than 4 bytes), bad magic
  // (unknown tag), decode (a record that does not decode). A failed datagram
  // changes nothing, except that "ESPC" and "ESPT" keep their new vehicle state
  // when the energy record after it fails.
  Esp32Result<void> ingest(Bytes datagram);

  const VehicleState& vehicle() const { return vehicle_; }
  const EnergySnapshot& energy() const { return energy_; }

private:
  Esp32Result<void> ingest_energy_tail(Bytes rest);

  VehicleState vehicle_;
  EnergySnapshot energy_;
  // Decoding targets reused from datagram to datagram, so that steady telemetry
  // allocates nothing.
  VehicleState vehicle_scratch_;
  UdpVehicleFast fast_scratch_;
  UdpVehicleSlow slow_scratch_;
  ThermalSnapshot thermal_scratch_;
};

}  // namespace esp32can
