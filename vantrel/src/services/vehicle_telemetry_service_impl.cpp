/*
 * Serves telemetry from one shared snapshot store in two ways. A pull asks the bridge, replaces
 * the stored snapshot on success and answers with the update made from it, while a stream wakes at
 * a fixed rate and sends an update made from the latest snapshot at that moment. Both pass through
 * vehicle_telemetry_update and then vehicle_telemetry_message, so their messages are built alike.
 * Running streams see a pulled snapshot from their next tick on, unless a newer one has replaced
 * it.
 */
#include "services/vehicle_telemetry_service_impl.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/fixed_rate_ticker.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::services {
namespace {

namespace asio = boost::asio;
using Update = ::navigation::VehicleTelemetryUpdate;

constexpr common::log::Logger log("vantrel::esp32_telemetry");

// Updates that may wait for a slow client before the producer waits too.
constexpr std::size_t kStreamCapacity = 16;

// Says when a stream's producer is gone, whether the client left while it sent
// or while it waited for the next tick.
struct StreamEndLine {
  // Has to be spelled out, because declaring the copy constructor removes the implicit default
  // one. Copying is deleted since each copy would log its own end line.
  StreamEndLine() = default;
  StreamEndLine(const StreamEndLine&) = delete;
  StreamEndLine& operator=(const StreamEndLine&) = delete;
  ~StreamEndLine() { log.debug("Vehicle telemetry stream ended"); }
};

}  // namespace

Update vehicle_telemetry_message(const vehicle::VehicleTelemetryUpdate& u) {
  // The two sides often differ in name and number: vehicle_value_8 takes fast_value_2 and
  // vehicle_value_18 takes slow_value_1. Go by these pairs, not by the digits, when adding or
  // moving a field.
  Update m;
  m.set_fresh(u.fresh);
  m.set_updated_unix_ms(u.updated_ms);
  m.set_vehicle_enum(u.mode);
  m.set_soc_percent(u.soc_percent);
  m.set_vehicle_value_5(u.fast_value_1);
  m.set_pack_voltage_v(u.pack_voltage_v);
  m.set_pack_current_a(u.pack_current_a);
  m.set_vehicle_value_8(u.fast_value_2);
  m.set_vehicle_value_9(u.fast_value_3);
  m.set_vehicle_value_10(u.fast_value_4);
  m.set_distance_counter_km(u.distance_km);
  m.set_odometer_km(u.odometer_km);
  m.set_speed_kmh(u.speed_kmh);
  m.set_charging(u.charging);
  m.set_vehicle_value_15(u.fast_value_5);
  m.set_vehicle_value_16(u.fast_value_6);
  m.set_reported_max_power_kw(u.max_charge_power_kw);
  m.set_vehicle_value_18(u.slow_value_1);
  m.set_vehicle_value_19(u.slow_value_2);
  m.set_vehicle_value_20(u.slow_value_3);
  m.set_vehicle_value_21(u.slow_value_4);
  m.set_vehicle_counter_22(u.fast_count_1);
  m.set_vehicle_counter_23(u.fast_count_2);
  m.set_vehicle_counter_24(u.fast_count_3);
  m.set_vehicle_counter_25(u.fast_count_4);
  m.set_energy_counter_1(u.energy_out_kwh_1);
  m.set_energy_counter_2(u.energy_in_kwh_1);
  // Takes driving_hours_1, whereas the two counters above take kWh fields.
  m.set_energy_counter_3(u.driving_hours_1);
  m.set_nominal_usable_kwh(u.nominal_usable_kwh);
  m.set_energy_remaining_kwh(u.energy_remaining_kwh);
  m.set_energy_to_full_kwh(u.energy_to_full_kwh);
  m.set_charge_time_to_full_h(u.charge_time_to_full_h);
  m.set_charge_complete_unix_ms(u.charge_complete_unix_ms);
  m.set_pack_full_confirmed(u.pack_full_confirmed);
  m.set_usable_kwh(u.usable_kwh);
  m.set_usable_kwh_cap(u.usable_kwh_cap);
  m.set_reported_usable_kwh(u.reported_usable_kwh);
  m.set_vehicle_flag_38(u.drive_ready);
  m.set_vehicle_flag_39(u.slow_flag_1);
  m.set_vehicle_flag_40(u.slow_flag_2);
  m.set_vehicle_flag_41(u.slow_flag_3);
  m.set_vehicle_flag_42(u.slow_flag_4);
  m.set_status_byte_43(u.slow_code_2);
  m.set_vehicle_value_44(u.slow_value_5);
  m.set_vehicle_value_45(u.thermal_value_1);
  m.set_vehicle_value_46(u.thermal_value_2);
  m.set_vehicle_value_47(u.thermal_value_3);
  m.set_vehicle_value_48(u.thermal_value_4);
  m.set_power_kw(u.power_kw);
  m.mutable_trip_meters()->Reserve(static_cast<int>(u.trip_meters.size()));
  // Meters that are not valid are sent too, with their flag, so a meter keeps the same position in
  // the message as in the update.
  for (const vehicle::Esp32TripMeter& t : u.trip_meters) {
    ::navigation::Esp32TripMeter* meter = m.add_trip_meters();
    meter->set_valid(t.valid);
    meter->set_distance_km(t.distance_km);
    meter->set_energy_used_kwh(t.energy_used_kwh);
    meter->set_counter_3_delta(t.driving_hours);
    meter->set_wh_per_km(t.wh_per_km);
  }
  return m;
}

std::chrono::steady_clock::duration vehicle_telemetry_period(double update_interval_seconds) {
  // The NaN test comes first because std::clamp would pass NaN through, and converting it to clock
  // ticks is undefined. An unset field reads as 0 and gives 0.1 s, 0.25 stays 0.25 s, and infinity
  // gives 10 s.
  const double seconds = std::isnan(update_interval_seconds) ? 0.1 : std::clamp(update_interval_seconds, 0.1, 10.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

VehicleTelemetryServiceImpl::VehicleTelemetryServiceImpl(std::shared_ptr<vehicle::Esp32SnapshotStore> store,
                                                         std::shared_ptr<vehicle::PackCalibration> calibration,
                                                         std::int64_t stale_ms, asio::thread_pool& blocking_pool,
                                                         std::optional<vehicle::Esp32LivePullOptions> pull)
    : store_(std::move(store)),
      calibration_(std::move(calibration)),
      stale_ms_(stale_ms),
      blocking_pool_(blocking_pool),
      pull_(std::move(pull)) {}

rpc::Unary<::navigation::PullEsp32LiveSnapshotResponse> VehicleTelemetryServiceImpl::pull_esp32_live_snapshot(
    ::navigation::PullEsp32LiveSnapshotRequest, rpc::Metadata) {
  // A copy, because the pull consumes its options and pull_ must stay intact for the next call.
  vehicle::Esp32LivePullOptions options = pull_ ? *pull_ : vehicle::Esp32LivePullOptions{};
  auto pulled = co_await vehicle::pull_esp32_tcp_snapshot(blocking_pool_, std::move(options));
  ::navigation::PullEsp32LiveSnapshotResponse response;
  if (!pulled) {
    // The store and the calibration stay as they were.
    response.set_success(false);
    // A failed pull is a normal answer with success false, not an error status. Its update is
    // built from default values, not from the last stored snapshot.
    response.set_message(std::move(pulled.error()));
    *response.mutable_update() = vehicle_telemetry_message(vehicle::VehicleTelemetryUpdate{});
    co_return response;
  }
  // The time is this host's clock once the pull has finished, and the snapshot's age is counted
  // from it. It is wrapped in an optional because vehicle_telemetry_update also accepts having no
  // snapshot.
  const std::optional<vehicle::Esp32Snapshot> snapshot(vehicle::Esp32Snapshot{
      .vehicle = std::move(pulled->vehicle), .updated_ms = common::unix_time_ms(), .energy = pulled->energy});
  // The answer below is built from the local snapshot and not read back from the store, so another
  // writer replacing it meanwhile cannot change what this caller gets.
  store_->replace(*snapshot);
  response.set_success(true);
  response.set_message("ok");
  *response.mutable_update() =
      vehicle_telemetry_message(vehicle::vehicle_telemetry_update(snapshot, stale_ms_, *calibration_));
  co_return response;
}

rpc::Streaming<::navigation::VehicleTelemetryUpdate> VehicleTelemetryServiceImpl::stream_vehicle_telemetry(
    ::navigation::StreamVehicleTelemetryRequest request, rpc::Metadata) {
  // Worked out here because the producer captures just the period and does not touch the request,
  // which belongs to this coroutine's frame.
  const auto period = vehicle_telemetry_period(request.update_interval_seconds());
  // The producer captures the shared pointers and not this, so a running stream keeps the store
  // and the calibration alive without needing the service. It is a coroutine lambda, whose
  // captures live in the closure and not in its frame, so the stream has to keep the closure for
  // as long as the producer runs.
  co_return rpc::ServerStream<Update>{
      kStreamCapacity,
      [store = store_, calibration = calibration_, stale_ms = stale_ms_,
       period](rpc::StreamSink<Update> sink) -> asio::awaitable<rpc::Status> {
        // Logging from the destructor also covers an end by exception or by destruction of the
        // frame, which would skip a log call placed after the loop.
        const StreamEndLine end_line;
        runtime::FixedRateTicker ticker(co_await asio::this_coro::executor, period);
        for (;;) {
          co_await ticker.tick();
          // Read after the tick, so the update reflects the store at sending time. It may be empty
          // when there is no snapshot yet, and an update is sent even then.
          const std::optional<vehicle::Esp32Snapshot> snapshot = store->latest();
          // The calibration is locked while this update is built, and no longer:
          // never while the send below waits for room.
          Update update = vehicle_telemetry_message(vehicle::vehicle_telemetry_update(snapshot, stale_ms, *calibration));
          // Waits while the stream's buffer is full, so a slow client delays the next tick's work
          // instead of letting updates pile up. False means that the client has gone, which counts
          // as a normal end.
          if (!co_await sink.send(std::move(update))) co_return rpc::Status::ok();
        }
      }};
}

}  // namespace vantrel::services
