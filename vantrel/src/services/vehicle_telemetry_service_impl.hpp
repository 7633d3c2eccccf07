#pragma once
// Vehicle telemetry for clients: a stream of updates at the period the client
// asks for, built from the latest snapshot of the CAN bridge, and a live pull
// that asks the bridge itself for its state and energy record, stores them as
// the newest snapshot and answers with the update.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "services/vehicle_telemetry_service.hpp"
#include "vehicle/esp32_live_pull.hpp"
#include "vehicle/esp32_snapshot_store.hpp"
#include "vehicle/pack_calibration.hpp"
#include "vehicle/vehicle_telemetry_update.hpp"

namespace vantrel::services {

// The message of one update, field by field.
::navigation::VehicleTelemetryUpdate vehicle_telemetry_message(const vehicle::VehicleTelemetryUpdate& update);

// A stream's period: `update_interval_seconds` limited to 0.1..10 s (not a
// number: 0.1 s).
std::chrono::steady_clock::duration vehicle_telemetry_period(double update_interval_seconds);

class VehicleTelemetryServiceImpl final : public VehicleTelemetryService {
public:
  // `stale_ms`: the age up to which a snapshot counts as fresh. `pull`: where and
  // how live pulls reach the bridge; none: ESP32_TCP_ADDR, read at each pull,
  // with the usual time-outs. Host names are resolved on `blocking_pool`.
  VehicleTelemetryServiceImpl(std::shared_ptr<vehicle::Esp32SnapshotStore> store,
                              std::shared_ptr<vehicle::PackCalibration> calibration, std::int64_t stale_ms,
                              boost::asio::thread_pool& blocking_pool,
                              std::optional<vehicle::Esp32LivePullOptions> pull = std::nullopt);

  rpc::Unary<::navigation::PullEsp32LiveSnapshotResponse> pull_esp32_live_snapshot(
      ::navigation::PullEsp32LiveSnapshotRequest request, rpc::Metadata metadata) override;
  // The producer sends an update on every tick, changed or not (the first at
  // once), and ends only when the client goes.
  rpc::Streaming<::navigation::VehicleTelemetryUpdate> stream_vehicle_telemetry(
      ::navigation::StreamVehicleTelemetryRequest request, rpc::Metadata metadata) override;

private:
  std::shared_ptr<vehicle::Esp32SnapshotStore> store_;
  std::shared_ptr<vehicle::PackCalibration> calibration_;
  std::int64_t stale_ms_;
  boost::asio::thread_pool& blocking_pool_;
  std::optional<vehicle::Esp32LivePullOptions> pull_;
};

}  // namespace vantrel::services
