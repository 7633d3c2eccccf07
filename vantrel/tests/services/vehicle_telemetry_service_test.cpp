// The vehicle telemetry service in the process: each field of the update under
// its tag, the stream's period, its producer against a recording client, and the
// live pull against the simulated bridge.

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/bridge_command_peer.hpp"
#include "fixtures/bridge_encoder.hpp"
#include "rpc/server_stream.hpp"
#include "runtime/runtime.hpp"
#include "services/vehicle_telemetry_service_impl.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::services {
namespace {

using namespace std::chrono_literals;
using Update = ::navigation::VehicleTelemetryUpdate;
using Clock = std::chrono::steady_clock;
using U = vehicle::VehicleTelemetryUpdate;

// The tags of the update's number fields, each with the field of the plain update it carries.
struct NumberTag {
  // The field number in the protobuf message, which the tests look up by reflection instead of by
  // the generated name.
  int tag;
  double U::*member;
};
// Drives both the filling of the plain update and the reading of the message. A number field left
// out of this table is not checked by the tag test, so a new one needs its row here.
const NumberTag kDoubleTags[] = {
    {4, &U::soc_percent},          {5, &U::fast_value_1},         {6, &U::pack_voltage_v},
    {7, &U::pack_current_a},       {8, &U::fast_value_2},         {9, &U::fast_value_3},
    {10, &U::fast_value_4},        {11, &U::distance_km},         {12, &U::odometer_km},
    {13, &U::speed_kmh},           {15, &U::fast_value_5},        {16, &U::fast_value_6},
    {17, &U::max_charge_power_kw}, {18, &U::slow_value_1},        {19, &U::slow_value_2},
    {20, &U::slow_value_3},        {21, &U::slow_value_4},        {26, &U::energy_out_kwh_1},
    {27, &U::energy_in_kwh_1},     {28, &U::driving_hours_1},     {29, &U::nominal_usable_kwh},
    {30, &U::energy_remaining_kwh}, {31, &U::energy_to_full_kwh}, {32, &U::charge_time_to_full_h},
    {35, &U::usable_kwh},          {36, &U::usable_kwh_cap},      {37, &U::reported_usable_kwh},
    {44, &U::slow_value_5},        {45, &U::thermal_value_1},     {46, &U::thermal_value_2},
    {47, &U::thermal_value_3},     {48, &U::thermal_value_4},     {49, &U::power_kw},
};
// Kept apart from the numbers because a flag cannot carry its own tag as a value; the flags are
// told apart by setting them one at a time.
const std::pair<int, bool U::*> kBoolTags[] = {
    {1, &U::fresh},        {14, &U::charging},    {34, &U::pack_full_confirmed}, {38, &U::drive_ready},
    {39, &U::slow_flag_1}, {40, &U::slow_flag_2}, {41, &U::slow_flag_3},         {42, &U::slow_flag_4},
};

// The value of field `tag` as a number (booleans as 0 or 1).
double field_value(const Update& message, int tag) {
  // The tag has to be one the message declares, since the lookup gives null for an unknown number.
  const auto* field = Update::descriptor()->FindFieldByNumber(tag);
  const auto* reflection = Update::GetReflection();
  using T = google::protobuf::FieldDescriptor;
  // Reflection getters insist on the field's declared type, so each type needs its own getter
  // before the result can be widened to double.
  switch (field->cpp_type()) {
    case T::CPPTYPE_DOUBLE: return reflection->GetDouble(message, field);
    case T::CPPTYPE_BOOL: return reflection->GetBool(message, field) ? 1 : 0;
    case T::CPPTYPE_INT32: return reflection->GetInt32(message, field);
    case T::CPPTYPE_INT64: return static_cast<double>(reflection->GetInt64(message, field));
    case T::CPPTYPE_UINT32: return reflection->GetUInt32(message, field);
    case T::CPPTYPE_UINT64: return static_cast<double>(reflection->GetUInt64(message, field));
    // Reports the unsupported type; the NaN then fails the caller's comparison as well, since it
    // equals nothing.
    default: ADD_FAILURE() << "field " << tag; return std::nan("");
  }
}

// Gives each number a value made from its own tag, so that two swapped fields show up as two wrong
// values and the failure names the tag.
TEST(VehicleTelemetryMessageTest, EachValueGoesUnderItsOwnTag) {
  U update;
  // Tag 13, for example, gets 13.5. The half also exposes a value that was cut to an integer on
  // the way.
  for (const auto& [tag, member] : kDoubleTags) update.*member = tag + 0.5;
  update.updated_ms = 2;
  update.mode = 3;
  update.fast_count_1 = 22;
  update.fast_count_2 = 23;
  update.fast_count_3 = 24;
  update.fast_count_4 = 25;
  update.charge_complete_unix_ms = 33;
  update.slow_code_2 = 43;
  for (std::size_t slot = 0; slot < update.trip_meters.size(); ++slot) {
    // Makes the values differ by slot and by field: slot 3 holds 32, 33, 34 and 35 and is valid,
    // being odd. A mixed-up slot order or field would not match.
    const double base = 10.0 * static_cast<double>(slot);
    update.trip_meters[slot] = {.valid = slot % 2 == 1,
                                .distance_km = base + 2,
                                .energy_used_kwh = base + 3,
                                .driving_hours = base + 4,
                                .wh_per_km = base + 5};
  }
  const Update message = vehicle_telemetry_message(update);
  for (const auto& [tag, member] : kDoubleTags) EXPECT_EQ(field_value(message, tag), tag + 0.5) << "tag " << tag;
  for (const int tag : {2, 3, 22, 23, 24, 25, 33, 43}) EXPECT_EQ(field_value(message, tag), tag) << "tag " << tag;
  // No flag was set above, so none may be switched on by the numbers around it.
  for (const auto& [tag, member] : kBoolTags) EXPECT_EQ(field_value(message, tag), 0) << "tag " << tag;
  // Every slot is sent, valid or not, so a client can rely on the position of a meter in the list.
  ASSERT_EQ(message.trip_meters_size(), 10);
  for (int slot = 0; slot < 10; ++slot) {
    const auto& meter = message.trip_meters(slot);
    EXPECT_EQ(meter.valid(), slot % 2 == 1);
    EXPECT_EQ(meter.distance_km(), 10.0 * slot + 2);
    EXPECT_EQ(meter.energy_used_kwh(), 10.0 * slot + 3);
    // The driving hours travel under this differently named field: slot 3 gives 34 here.
    EXPECT_EQ(meter.counter_3_delta(), 10.0 * slot + 4);
    EXPECT_EQ(meter.wh_per_km(), 10.0 * slot + 5);
  }

  // Each flag alone, so that two flags cannot trade places unseen.
  for (const auto& [tag, member] : kBoolTags) {
    U flagged;
    flagged.*member = true;
    const Update one = vehicle_telemetry_message(flagged);
    // Reads all eight flags back for each one set, which catches a flag that also turns on
    // another.
    for (const auto& [other, unused] : kBoolTags) {
      EXPECT_EQ(field_value(one, other), other == tag ? 1 : 0) << "set " << tag << ", read " << other;
    }
  }
}

// An update that was never filled must not pass for real readings of zero: its temperatures carry
// -1000 instead.
TEST(VehicleTelemetryMessageTest, WithoutASnapshotOnlyTheUnknownTemperaturesAndTheSlotsShow) {
  const Update message = vehicle_telemetry_message(U{});
  Update expected;
  expected.set_vehicle_value_44(-1000.0);
  expected.set_vehicle_value_45(-1000.0);
  expected.set_vehicle_value_46(-1000.0);
  expected.set_vehicle_value_47(-1000.0);
  expected.set_vehicle_value_48(-1000.0);
  // Empty entries still take up space in the encoded list, so the ten slots have to be added here
  // for the bytes to match.
  for (int slot = 0; slot < 10; ++slot) expected.add_trip_meters();
  // Comparing the encoded bytes covers the whole message, so an unexpected value in a field not
  // named here fails too.
  EXPECT_EQ(message.SerializeAsString(), expected.SerializeAsString()) << message.DebugString();
}

// Covers both limits and the values beyond them. NaN needs a case of its own because it fails
// every comparison and could slip through a plain clamp; it gets the shortest period, as negative
// infinity does.
TEST(VehicleTelemetryPeriodTest, TheIntervalIsLimitedToATenthToTenSeconds) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    std::chrono::milliseconds period;
  } cases[] = {
      {0, 100ms},   {-5, 100ms},  {std::nan(""), 100ms}, {-kInf, 100ms}, {0.05, 100ms},
      {2.5, 2500ms}, {10, 10s},   {60, 10s},             {kInf, 10s},
  };
  for (const auto& c : cases) EXPECT_EQ(vehicle_telemetry_period(c.seconds), c.period) << c.seconds;
}

// A client that takes `accept` items and then goes away.
class RecordingClient final : public rpc::StreamOutlet {
public:
  RecordingClient(std::size_t accept, std::function<void(std::size_t)> on_item)
      : accept_(accept), on_item_(std::move(on_item)) {}

  // Accepts and records items until the limit, then reports itself closed. With a limit of 3, the
  // fourth send returns false and is not recorded, which is how the producer learns that the
  // client has gone.
  boost::asio::awaitable<bool> send_message(google::protobuf::Message& item) override {
    if (items.size() == accept_) {
      closed_ = true;
      co_return false;
    }
    // Casting to a reference throws if the producer ever sends another message type.
    items.push_back(dynamic_cast<const Update&>(item));
    at.push_back(Clock::now());
    // Runs inside the send, with the new item already counted, so a test can change the store at a
    // known point between two updates.
    on_item_(items.size());
    co_return true;
  }
  bool closed() const override { return closed_; }

  std::vector<Update> items;
  std::vector<Clock::time_point> at;

private:
  std::size_t accept_;
  std::function<void(std::size_t)> on_item_;
  bool closed_ = false;
};

// Holds the store and calibration that the service shares, so a test can feed the stream through
// them and inspect what a pull left behind. They are declared after the runtime and so are
// destroyed before it.
class VehicleTelemetryServiceTest : public ::testing::Test {
protected:
  // By default no bridge is configured, which is enough for the stream: it reads from the store.
  std::shared_ptr<VehicleTelemetryServiceImpl> service(std::optional<vehicle::Esp32LivePullOptions> pull = {}) {
    return std::make_shared<VehicleTelemetryServiceImpl>(store_, calibration_, 5000, runtime_.blocking_pool(),
                                                         std::move(pull));
  }

  // Waits for the coroutine to finish, so everything a test does after this call sees its effects.
  // A stream's producer therefore returns here only once its client has gone.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }

  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<vehicle::Esp32SnapshotStore> store_ = std::make_shared<vehicle::Esp32SnapshotStore>();
  std::shared_ptr<vehicle::PackCalibration> calibration_ =
      std::make_shared<vehicle::PackCalibration>(vehicle::PackSettings{.usable_kwh = 12});
};

TEST_F(VehicleTelemetryServiceTest, TheStreamSendsOnEveryTickUntilTheClientGoes) {
  // Has to be in place before the stream runs, or the line logged at its end would be missed.
  common::log::ScopedCapture capture("vantrel::esp32_telemetry=debug");
  vehicle::Esp32Snapshot snapshot;
  snapshot.updated_ms = common::unix_time_ms() + 60'000;  // ahead of the clock: fresh
  snapshot.vehicle.soc_percent = 40;
  snapshot.vehicle.speed_kmh = 42;

  auto telemetry = service();
  ::navigation::StreamVehicleTelemetryRequest request;
  // The shortest period the service allows, which keeps the test quick.
  request.set_update_interval_seconds(0.1);
  auto stream = run(telemetry->stream_vehicle_telemetry(request, {}));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->capacity, 16u);
  auto client = std::make_shared<RecordingClient>(3, [&](std::size_t sent) {
    // The calibration is free while an update waits to be sent: this would
    // never return if the producer held its lock here.
    EXPECT_FALSE(calibration_->state().full_confirmed);
    // Filling the store only after the first item splits the run in two: item 0 shows the empty
    // store, items 1 and 2 the snapshot.
    if (sent == 1) store_->replace(snapshot);
  });
  const auto started = Clock::now();
  const rpc::Status status = run(stream->producer(rpc::StreamSink<Update>(client)));
  // A client that leaves is a normal end for the stream, not an error.
  EXPECT_TRUE(status.is_ok());

  ASSERT_EQ(client->items.size(), 3u);
  // Below the 100 ms period, so a producer that waited before its first send would fail.
  EXPECT_LT(client->at[0] - started, 80ms);  // the first tick at once
  // Two periods lie between the first and third items, 200 ms in all; 10 ms are allowed for timer
  // inaccuracy.
  EXPECT_GE(client->at[2] - client->at[0], 190ms);
  EXPECT_EQ(client->items[0].SerializeAsString(), vehicle_telemetry_message(U{}).SerializeAsString());
  for (const std::size_t i : {1u, 2u}) {
    const Update& item = client->items[i];
    EXPECT_TRUE(item.fresh());
    EXPECT_EQ(item.updated_unix_ms(), snapshot.updated_ms);
    EXPECT_EQ(item.speed_kmh(), 42);
    EXPECT_EQ(item.nominal_usable_kwh(), 12);
    // The calibration's 12 kWh at 40 percent charge gives 4.8 kWh; the comparison tolerates the
    // last-digit rounding of the product.
    EXPECT_DOUBLE_EQ(item.energy_remaining_kwh(), 12 * 0.4);
  }
  EXPECT_EQ(capture.messages(common::log::Level::Debug),
            std::vector<std::string>{"Vehicle telemetry stream ended"});
}

// The bridge is scripted for two pulls. The first gets a state and an energy record; the second
// gets the state again but a refusal for the energy, so it fails halfway through.
TEST_F(VehicleTelemetryServiceTest, APullStoresWhatTheBridgeSentAndAFailedOneLeavesTheStoreAlone) {
  fixtures::BridgeCommandPeer bridge;
  esp32can::VehicleState state;
  state.speed_kmh = 88;
  // Nearly full, and with only half an ampere flowing: together these make the calibration see a
  // full, idle pack.
  state.soc_percent = 99.5;
  state.pack_voltage_v = 400;
  state.pack_current_a = 0.5;
  esp32can::EnergyState energy;
  energy.energy_out_kwh_1 = 10;
  // One active trip start is what makes meter slot 0 valid in the answer.
  energy.trip_starts[0] = {.start_distance_km = 0, .active = true};
  // A bridge that keeps the connection open after the state; its silence
  // ends that reply, and is shortened here.
  bridge.script({{{.bytes = fixtures::encode_record(state), .close_after = false},
                  {.bytes = fixtures::encode_record(energy)}},
                 {{.bytes = fixtures::encode_record(state), .close_after = false}, fixtures::bridge_nak()}});
  auto telemetry = service(vehicle::Esp32LivePullOptions{.bridge_addr = bridge.address(),
                                                         .timeouts = {.record_read = 100ms}});

  // Taken before the pull, so that the stored time can be bounded from both sides.
  const std::int64_t before = common::unix_time_ms();
  const auto pulled = run(telemetry->pull_esp32_live_snapshot({}, {}));
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->success());
  EXPECT_EQ(pulled->message(), "ok");
  const Update& update = pulled->update();
  EXPECT_TRUE(update.fresh());
  EXPECT_EQ(update.speed_kmh(), 88);
  EXPECT_EQ(update.energy_counter_1(), 10);
  EXPECT_TRUE(update.trip_meters(0).valid());
  const auto stored = store_->latest();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->vehicle, state);
  EXPECT_EQ(stored->energy, energy.snapshot());
  // The answer and the store have to carry the same time, so a client can match the update to the
  // stored snapshot.
  EXPECT_EQ(stored->updated_ms, update.updated_unix_ms());
  EXPECT_GE(stored->updated_ms, before);
  EXPECT_LE(stored->updated_ms, common::unix_time_ms());
  // The calibration learned from it: a full, idle pack's span has begun.
  EXPECT_TRUE(calibration_->state().idle_since_ms);

  const auto refused = run(telemetry->pull_esp32_live_snapshot({}, {}));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success());
  // The text starts with the step that failed, which shows that the state was read and the energy
  // request was refused.
  EXPECT_EQ(refused->message(), "get_energy: bridge record decode/encode error: Hit the end of buffer, expected more data");
  EXPECT_TRUE(refused->has_update());
  // A failed pull answers with an empty update; neither the state it did read nor the older stored
  // snapshot is passed off as its result.
  EXPECT_EQ(refused->update().SerializeAsString(), vehicle_telemetry_message(U{}).SerializeAsString());
  // The half-finished pull stored nothing: the snapshot from the first one is still the latest.
  EXPECT_EQ(store_->latest(), stored);
}

}  // namespace
}  // namespace vantrel::services
