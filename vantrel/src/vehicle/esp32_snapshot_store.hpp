#pragma once
// The latest vehicle state from the CAN bridge, shared by everything that reads it.
//
// Two writers replace the whole content: the UDP ingest after every datagram
// that decodes, and the live pull of the telemetry service. Readers copy the
// snapshot out under the lock and release at once, so the lock is never held
// across any other work. Once filled, the store is never emptied again: when the
// bridge goes quiet the last snapshot stays and grows old (`updated_ms` tells
// its age).

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "esp32can/protocol.hpp"

namespace vantrel::vehicle {

struct Esp32Snapshot {
  esp32can::VehicleState vehicle;
  std::int64_t updated_ms = 0;  // Unix ms (UTC) when the datagram or pull that produced it arrived
  esp32can::EnergySnapshot energy;  // all zero until the bridge sends energy data

  bool operator==(const Esp32Snapshot&) const = default;
};

class Esp32SnapshotStore {
public:
  // A deep copy of the latest snapshot; none until the first one arrives.
  std::optional<Esp32Snapshot> latest() const {
    std::shared_lock lock(mutex_);
    return snapshot_;
  }

  // Publishes `snapshot` and hands back in it the content it replaced (or a
  // default snapshot the first time), so that a steady writer can copy into the
  // same buffers again instead of allocating. Nothing is allocated or freed
  // under the lock.
  void exchange(Esp32Snapshot& snapshot) {
    std::unique_lock lock(mutex_);
    if (snapshot_) {
      std::swap(*snapshot_, snapshot);  // moves only
      return;
    }
    snapshot_.emplace(std::move(snapshot));
    lock.unlock();
    snapshot = Esp32Snapshot{};
  }

  void replace(Esp32Snapshot snapshot) { exchange(snapshot); }

private:
  mutable std::shared_mutex mutex_;
  std::optional<Esp32Snapshot> snapshot_;  // guarded by `mutex_`
};

}  // namespace vantrel::vehicle
