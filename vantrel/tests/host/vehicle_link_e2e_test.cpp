// The link to the CAN bridge end to end: the real server program on 127.0.0.1
// and a real gRPC client. Commands against the simulated bridge (each way a
// command can end), a telemetry stream that a client cancels, and datagrams on
// the bridge's fixed UDP ports seen in the stream, with the pack calibration
// learning from them.
//
// Tests whose names contain "FixedUdpPorts" bind the ingest's fixed ports and
// run one at a time (a CTest resource lock; see vantrel/CMakeLists.txt).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures/bridge_command_peer.hpp"
#include "fixtures/bridge_encoder.hpp"
#include "fixtures/bridge_udp_sender.hpp"
#include "fixtures/scratch_dir.hpp"
#include "navigation.grpc.pb.h"
#include "server_process.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/charge_estimate.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using fixtures::BridgeBytes;
using fixtures::BridgeCommand;
using fixtures::BridgeReply;
using Clock = std::chrono::steady_clock;

// The server program with a client for the two vehicle-link services.
class Server {
public:
  // The port is fixed in the initialiser list because address() reads it, both for the server's
  // argument and for the client's channel.
  explicit Server(const fs::path& dir, const Env& env) : port_(test::free_port()) {
    process_ = std::make_unique<test::ServerProcess>(dir, std::vector<std::string>{"--bind-address", address()}, env);
    if (!process_->wait_for_stdout("Listening on ")) throw std::runtime_error("server did not start: " + process_->err());
    auto channel = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    commands = ::navigation::Esp32CommandService::NewStub(channel);
    telemetry = ::navigation::VehicleTelemetryService::NewStub(channel);
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string out() const { return process_->out(); }
  void kill() { process_->kill(); }

  // Waits until standard output holds `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    // The whole output is searched again every 10 ms, so text printed before the call also counts.
    // The steady clock keeps the timeout independent of changes to the system time. A timeout of
    // zero returns false without looking once.
    for (const auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (out().find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<::navigation::Esp32CommandService::Stub> commands;
  std::unique_ptr<::navigation::VehicleTelemetryService::Stub> telemetry;

private:
  std::uint16_t port_;
  std::unique_ptr<test::ServerProcess> process_;
};

// What a command answered.
struct Answer {
  bool success = false;
  std::string message;
};

// The request and response types are deduced from the method pointer: &Commands::SyncTime makes
// Request a SyncTimeRequest and Response a CommandResponse. One helper can therefore serve the
// unary methods of both services.
template <class Request, class Response, class Stub>
Response call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              const Request& request) {
  grpc::ClientContext context;
  // Without a deadline a server that never answers would hang the test; with it the call ends
  // after 30 seconds with a status that is not OK.
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  Response response;
  const grpc::Status status = (stub.*method)(&context, request, &response);
  // Only transport failures show up here. What the bridge or the server refused comes back inside
  // an OK response, so the callers check success() and message(). After a failed call they get a
  // default response.
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

using Commands = ::navigation::Esp32CommandService::Stub;

::navigation::CommandResponse sync_time(Commands& stub, std::uint64_t unix_ms) {
  ::navigation::SyncTimeRequest request;
  request.set_unix_ms(unix_ms);
  return call(stub, &Commands::SyncTime, request);
}
::navigation::CommandResponse reset_trip(Commands& stub, std::uint32_t slot) {
  ::navigation::ResetTripMeterRequest request;
  // The slot is 32 bits wide here but travels to the bridge as one byte, which is why a test can
  // ask for slot 256 and expect the server to refuse it.
  request.set_slot(slot);
  return call(stub, &Commands::ResetTripMeter, request);
}
::navigation::CommandResponse reset_peaks(Commands& stub) {
  return call(stub, &Commands::ResetPowerPeaks, ::navigation::ResetPowerPeaksRequest());
}
::navigation::CellDataResponse cell_data(Commands& stub) {
  return call(stub, &Commands::QueryCellData, ::navigation::QueryCellDataRequest());
}
::navigation::CommandResponse start_ota(Commands& stub, const std::string& url) {
  ::navigation::StartHttpsOtaRequest request;
  request.set_url(url);
  return call(stub, &Commands::StartHttpsOta, request);
}
::navigation::PreflightHttpsOtaResponse preflight(Commands& stub, const std::string& url) {
  ::navigation::PreflightHttpsOtaRequest request;
  request.set_url(url);
  return call(stub, &Commands::PreflightHttpsOta, request);
}

// The command, cell data and preflight responses are separate message types that share these two
// fields. Reducing them to an Answer lets one table hold them all.
template <class Response>
Answer answer_of(const Response& response) {
  return {response.success(), response.message()};
}

BridgeBytes little_endian(std::uint64_t value) {
  BridgeBytes out;
  // The lowest byte goes first and there are always eight: 0x1234 becomes 34 12 followed by six
  // zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// GoogleTest builds a new fixture for each test, so each gets its own scratch directory. It is a
// member and therefore outlives the server that a test body creates in it.
class VehicleLinkTest : public ::testing::Test {
protected:
  fixtures::ScratchDir scratch_;
};

// One server and one simulated bridge serve the whole test. The table covers the outcome, the text
// and the bytes sent; the checks after it cover the response fields that an Answer drops.
TEST_F(VehicleLinkTest, CommandsReachTheSimulatedBridgeAndEachFailureIsAnswered) {
  fixtures::BridgeCommandPeer bridge;
  Server server(scratch_.path(), {{"ESP32_TCP_ADDR", bridge.address()}});
  Commands& stub = *server.commands;

  esp32can::VehicleState cells;
  cells.cell_values.assign(93, 3650);
  cells.cell_capacities.assign(93, 0);
  // The first 90 of 93 cells get capacities from 1000 to 1089 and the last three stay 0. Zero
  // counts as no data, which gives "93 cells (90 with capacity data)".
  for (std::size_t i = 0; i < 90; ++i) cells.cell_capacities[i] = static_cast<std::uint16_t>(1000 + i);
  const std::string url = "https://a.b/f";
  BridgeBytes ota_payload = {0x0D, 0x00};
  ota_payload.insert(ota_payload.end(), url.begin(), url.end());
  // 65537 bytes, one more than 64 KiB, to land just past the limit on a reply.
  const BridgeBytes oversized(64 * 1024 + 1, 0xAA);

  const struct Case {
    const char* name;
    BridgeReply reply;
    // Held as a function so that the command runs inside the loop, after the bridge has been given
    // this row's reply. The lambdas capture by reference, so the stub and the URL must outlive the
    // table.
    std::function<Answer()> run;
    Answer expected;
    std::optional<BridgeCommand> sent;  // none: the bridge sees no connection
  } cases[] = {
      {"clock set", fixtures::bridge_ack(), [&] { return answer_of(sync_time(stub, 1714550400123)); },
       {true, "time set to 1714550400123 ms"}, BridgeCommand{0x0A, little_endian(1714550400123)}},
      {"trip meter refused", fixtures::bridge_nak(), [&] { return answer_of(reset_trip(stub, 3)); },
       {false, "reset_trip: server returned NAK"}, BridgeCommand{0x06, {3}}},
      {"last trip meter", fixtures::bridge_ack(), [&] { return answer_of(reset_trip(stub, 255)); },
       {true, "trip meter slot 255 reset"}, BridgeCommand{0x06, {0xFF}}},
      {"no such trip meter", fixtures::bridge_ack(), [&] { return answer_of(reset_trip(stub, 256)); },
       {false, "invalid slot 256 (0-255)"}, std::nullopt},
      {"silent bridge", fixtures::bridge_silence(), [&] { return answer_of(reset_peaks(stub)); },
       {false, "reset_power_peaks: timeout waiting for TCP response"}, BridgeCommand{0x0B, {}}},
      {"two-byte acknowledgement", {.bytes = {0xAA, 0xAA}}, [&] { return answer_of(reset_peaks(stub)); },
       {false, "reset_power_peaks: protocol error: expected 1-byte ACK/NAK"}, BridgeCommand{0x0B, {}}},
      {"unknown acknowledgement", {.bytes = {0x00}}, [&] { return answer_of(reset_peaks(stub)); },
       {false, "reset_power_peaks: protocol error: unexpected ACK/NAK value"}, BridgeCommand{0x0B, {}}},
      {"oversized reply", {.bytes = oversized}, [&] { return answer_of(reset_peaks(stub)); },
       {false, "reset_power_peaks: protocol error: response too large"}, BridgeCommand{0x0B, {}}},
      {"power peaks reset", fixtures::bridge_ack(), [&] { return answer_of(reset_peaks(stub)); },
       {true, "power peaks reset"}, BridgeCommand{0x0B, {}}},
      {"cell data", {.bytes = fixtures::encode_record(cells)}, [&] { return answer_of(cell_data(stub)); },
       {true, "93 cells (90 with capacity data)"}, BridgeCommand{0x03, {}}},
      {"state that does not decode", {.bytes = {0x01}}, [&] { return answer_of(cell_data(stub)); },
       {false, "full_state: bridge record decode/encode error: Hit the end of buffer, expected more data"},
       BridgeCommand{0x03, {}}},
      {"blank URL", fixtures::bridge_ack(), [&] { return answer_of(start_ota(stub, "   ")); },
       {false, "URL is empty"}, std::nullopt},
      {"URL after a blank", fixtures::bridge_ack(), [&] { return answer_of(start_ota(stub, " https://a")); },
       {false, "URL must start with https://"}, std::nullopt},
      {"URL too long", fixtures::bridge_ack(),
       [&] { return answer_of(start_ota(stub, "https://" + std::string(377, 'a'))); },
       {false, "URL exceeds 384 UTF-8 bytes"}, std::nullopt},
      {"update queued", fixtures::bridge_ack(), [&] { return answer_of(start_ota(stub, url)); },
       {true, "HTTPS OTA queued on ESP32"}, BridgeCommand{0x0C, ota_payload}},
      {"update refused", fixtures::bridge_nak(), [&] { return answer_of(start_ota(stub, url)); },
       {false, "server returned NAK"}, BridgeCommand{0x0C, ota_payload}},
      {"preflight answer", {.bytes = {0xAA, 0x01, 0xB4, 0x24, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x07}},
       [&] { return answer_of(preflight(stub, url)); }, {true, "preflight ok"}, BridgeCommand{0x0D, ota_payload}},
      {"preflight answer of another kind", {.bytes = {0x42}}, [&] { return answer_of(preflight(stub, url)); },
       {false, "protocol error: unexpected preflight response prefix"}, BridgeCommand{0x0D, ota_payload}},
      {"preflight of a blank URL", fixtures::bridge_ack(), [&] { return answer_of(preflight(stub, "")); },
       {false, "URL is empty"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The reply must be in place before run(), which blocks until the server has answered. It
    // stays in force until the next row replaces it.
    bridge.reply_always(c.reply);
    // Counted before the command, so the checks below see only what this row added and don't
    // depend on how many rows came earlier.
    const std::size_t connections = bridge.connections();
    const Answer answer = c.run();
    EXPECT_EQ(answer.success, c.expected.success) << c.name;
    EXPECT_EQ(answer.message, c.expected.message) << c.name;
    if (!c.sent) {
      // No wait is needed here: the answer is already back, and a command refused by the server's
      // own checks must not have reached the bridge. The bridge would have acknowledged it, so a
      // missing check would also show in the answer.
      EXPECT_EQ(bridge.connections(), connections) << c.name;
      continue;
    }
    // The new connection has to be counted before back() is read; otherwise the comparison could
    // use the record of an earlier row. ASSERT stops the test in that case.
    ASSERT_TRUE(bridge.wait_for_connections(connections + 1)) << c.name;
    // The bridge keeps one list of commands for each connection. Comparing with a list of one also
    // shows that the server sent nothing else on it.
    EXPECT_EQ(bridge.commands().back(), std::vector<BridgeCommand>{*c.sent}) << c.name;
  }

  // What the answers carry besides the text.
  bridge.reply_always({.bytes = fixtures::encode_record(cells)});
  const auto data = cell_data(stub);
  EXPECT_EQ(std::vector<std::uint32_t>(data.cell_values().begin(), data.cell_values().end()),
            std::vector<std::uint32_t>(93, 3650));
  // The capacity list keeps its full length, with zeros for cells that have no data, so an index
  // means the same cell in both lists. The size is asserted because indexing follows.
  ASSERT_EQ(data.cell_capacity_values_size(), 93);
  // Index 89 is the last cell with data, 1000 + 89 = 1089, and index 90 is the first without.
  EXPECT_EQ(data.cell_capacity_values(89), 1089u);
  EXPECT_EQ(data.cell_capacity_values(90), 0u);
  bridge.reply_always({.bytes = {0xAA, 0x01, 0xB4, 0x24, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x07}});
  const auto checked = preflight(stub, url);
  EXPECT_TRUE(checked.preflight_flag_1());
  // Integers in the reply carry seven bits per byte, lowest group first: B4 24 gives 0x34 + (0x24
  // << 7) = 0x1234. In the next number five groups are zero and the sixth is 0x20, so 32 << 35 =
  // 2^40.
  EXPECT_EQ(checked.preflight_code_1(), 0x1234u);
  EXPECT_EQ(checked.preflight_value(), std::uint64_t{1} << 40);
  EXPECT_FALSE(checked.preflight_flag_2());
  EXPECT_EQ(checked.preflight_code_2(), 7u);

  // A clock of 0 sends the time of the call, and says so.
  bridge.reply_always(fixtures::bridge_ack());
  // The server picks the time itself, so the exact value can't be known. Clock readings on both
  // sides of the call bound it; this works because server and test run on the same machine.
  const std::int64_t before = common::unix_time_ms();
  const auto synced = sync_time(stub, 0);
  const std::int64_t after = common::unix_time_ms();
  const BridgeCommand sent = bridge.commands().back().at(0);
  // The loop below reads bytes 7 down to 0, so the length must be certain first.
  ASSERT_EQ(sent.payload.size(), 8u);
  std::uint64_t t = 0;
  // The reverse of little_endian(): it starts at the highest byte and shifts each lower one in.
  // With 34 12 and six zeros, t stays 0 until 0x12, then becomes 0x1234.
  for (int i = 7; i >= 0; --i) t = (t << 8) | sent.payload[static_cast<std::size_t>(i)];
  EXPECT_GE(t, static_cast<std::uint64_t>(before));
  EXPECT_LE(t, static_cast<std::uint64_t>(after));
  // The answer must name the time that was really sent, not the 0 that was asked for.
  EXPECT_EQ(synced.message(), fmt::format("time set to {} ms", t));
}

TEST_F(VehicleLinkTest, AnUnreachableBridgeAndAStreamThatTheClientCancels) {
  // The line that marks the end of a stream is logged at debug level, so that one log target is
  // raised above the info level of the rest. "OFF" also shows that the switch is read without
  // regard to case.
  Env env = {{"ESP32_UDP_ENABLED", "OFF"}, {"VANTREL_LOG", "vantrel=info,vantrel::esp32_telemetry=debug"},
             {"NO_COLOR", "1"}};
  Server server(scratch_.path(), env);  // ESP32_TCP_ADDR: a port nobody listens on
  // The output is read without waiting because the constructor has already seen "Listening on ",
  // and this line is expected before it.
  EXPECT_NE(server.out().find(" INFO vantrel: ESP32 UDP ingest disabled (ESP32_UDP_ENABLED=false / 0 / no / off; "
                              "default is enabled when the variable is unset)\n"),
            std::string::npos)
      << server.out();

  // Refused connections: the step is named, except for the firmware update.
  const auto synced = sync_time(*server.commands, 5);
  EXPECT_FALSE(synced.success());
  // Only the beginning is compared, since the rest is the operating system's text for the error.
  EXPECT_TRUE(synced.message().starts_with("connect: I/O error: ")) << synced.message();
  const auto queued = start_ota(*server.commands, "https://a.b/f");
  EXPECT_FALSE(queued.success());
  EXPECT_TRUE(queued.message().starts_with("I/O error: ")) << queued.message();
  const auto pulled = call(*server.telemetry, &::navigation::VehicleTelemetryService::Stub::PullEsp32LiveSnapshot,
                           ::navigation::PullEsp32LiveSnapshotRequest());
  // The pull reports its failure and still carries an update, so a client has something to show.
  // In it -1000 stands for a reading that has not arrived.
  EXPECT_FALSE(pulled.success());
  EXPECT_TRUE(pulled.message().starts_with("tcp connect: I/O error: ")) << pulled.message();
  ASSERT_TRUE(pulled.has_update());
  EXPECT_EQ(pulled.update().vehicle_value_44(), -1000.0);

  // With no data yet, every update is the empty one; one comes at once and
  // then one every 0.1 s (an interval of 0 is raised to that).
  ::navigation::VehicleTelemetryUpdate empty;
  // Reflection reaches the fields by number, which saves five named setters. The numbers must
  // belong to fields of type double: an unknown number gives a null descriptor, and SetDouble
  // aborts on another type.
  for (int tag = 44; tag <= 48; ++tag) {
    empty.GetReflection()->SetDouble(&empty, empty.GetDescriptor()->FindFieldByNumber(tag), -1000.0);
  }
  // The trip meters are sent as ten slots even when none is in use, so the expected message needs
  // ten empty entries.
  for (int slot = 0; slot < 10; ++slot) empty.add_trip_meters();
  // The context must outlive the reader and serves this one stream only; gRPC does not allow a
  // context to be used for a second call.
  grpc::ClientContext context;
  ::navigation::StreamVehicleTelemetryRequest request;
  request.set_update_interval_seconds(0);
  auto reader = server.telemetry->StreamVehicleTelemetry(&context, request);
  const auto started = Clock::now();
  ::navigation::VehicleTelemetryUpdate item;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(reader->Read(&item));
    // Comparing the serialised messages covers all fields at once, so a field that is set
    // unexpectedly fails the test as well.
    EXPECT_EQ(item.SerializeAsString(), empty.SerializeAsString()) << item.DebugString();
  }
  // Four updates span three intervals, as the first comes at once: 3 × 100 ms = 300 ms. The bound
  // is 20 ms lower because the timer starts only after the stream was opened. There is no upper
  // bound, so a slow machine doesn't fail the test.
  EXPECT_GE(Clock::now() - started, 280ms);
  // Checked before the cancellation, so that the line found afterwards can only come from it.
  EXPECT_EQ(server.out().find("Vehicle telemetry stream ended"), std::string::npos);

  context.TryCancel();
  // TryCancel() only asks for the cancellation; Finish() waits for the call to end and returns its
  // status. The server notices in its own time, so the log line below is waited for.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server.wait_for_output(" DEBUG vantrel::esp32_telemetry: Vehicle telemetry stream ended\n"))
      << server.out();
}

// The bridge as it sends: charging at 400 V and 25 A from half full with an
// 11 kW charger, with trip meter 0 running.
BridgeBytes charging_datagram() {
  esp32can::UdpVehicleFast fast;
  fast.soc_percent = 50;
  fast.pack_voltage_v = 400;
  fast.pack_current_a = 25;
  fast.charging = true;
  fast.max_charge_power_kw = 11;
  fast.speed_kmh = 42;
  fast.distance_km = 150;
  esp32can::EnergySnapshot energy;
  energy.energy_out_kwh_1 = 10;
  energy.energy_out_kwh_2 = 0.5;
  energy.energy_in_kwh_1 = 2;
  energy.driving_hours_1 = 1;
  energy.driving_hours_2 = 0.25;
  // The start values are the running totals at the moment the trip began, and the server subtracts
  // them from the current ones. Only slot 0 is active, which leaves the other nine to be reported
  // as not valid.
  energy.trip_starts[0] = {.start_distance_km = 100,
                           .start_energy_out_kwh_1 = 5,
                           .start_energy_in_kwh_1 = 1,
                           .start_driving_hours_1 = 0.5,
                           .active = true};
  return fixtures::telemetry_datagram("ESPT", fast, esp32can::UdpVehicleSlow{}, energy);
}

// Then full and idle: 99.5 %, 400 V, 0.5 A, no longer charging.
BridgeBytes full_and_idle_datagram() {
  esp32can::UdpVehicleFast fast;
  fast.soc_percent = 99.5;
  fast.pack_voltage_v = 400;
  fast.pack_current_a = 0.5;
  // This datagram carries the fast part alone. The energy totals and trip starts are not repeated,
  // so the checks after it look at the pack values only.
  return fixtures::telemetry_datagram("ESPF", fast);
}

// Adds nothing to its base; it exists for its name, which the resource lock goes by. A test that
// binds the fixed ports belongs under this fixture.
class VehicleLinkFixedUdpPortsTest : public VehicleLinkTest {};

TEST_F(VehicleLinkFixedUdpPortsTest, DatagramsOnTheBridgePortsReachTheStreamAndTheCalibration) {
  // ESP32_UDP_ENABLED has no value here, so the ingest runs by its default. The idle time is cut
  // to one second to keep the wait for a confirmed full pack short.
  const Env env = {{"ESP32_UDP_ENABLED", std::nullopt},
                   {"ESP32_UDP_BIND", "127.0.0.1:9000"},
                   {"PACK_USABLE_KWH", "12"},
                   {"PACK_FULL_IDLE_SEC", "1"},
                   {"VANTREL_LOG", "vantrel=info"},
                   {"NO_COLOR", "1"}};
  Server server(scratch_.path(), env);
  ASSERT_TRUE(server.wait_for_output(" INFO vantrel: ESP32 UDP ingest enabled bind=127.0.0.1:9000\n")) << server.out();
  // Only the host of ESP32_UDP_BIND decides where the ingest listens: port 9000 is echoed in the
  // line above but is not among the four ports opened.
  ASSERT_TRUE(server.wait_for_output("ESP32 UDP ingest (multi-port) listen=[\"127.0.0.1:5555\", "
                                     "\"127.0.0.1:5556\", \"127.0.0.1:5557\", \"127.0.0.1:5558\"]"))
      << server.out();

  grpc::ClientContext context;
  ::navigation::StreamVehicleTelemetryRequest request;
  request.set_update_interval_seconds(0.1);
  auto reader = server.telemetry->StreamVehicleTelemetry(&context, request);
  ::navigation::VehicleTelemetryUpdate item;
  ASSERT_TRUE(reader->Read(&item));
  // A time of 0 means that no datagram has arrived. The wait for the first one below depends on
  // this.
  EXPECT_EQ(item.updated_unix_ms(), 0);  // nothing received yet

  // Reads until an update satisfies `done` (five seconds at most).
  const auto read_until = [&](const std::function<bool(const ::navigation::VehicleTelemetryUpdate&)>& done) {
    // The matching update is left in `item`, which the checks after each call read; updates that
    // don't match are dropped. The deadline is tested only between reads, and Read() blocks, so
    // the limit holds as long as the stream keeps sending every 0.1 s.
    for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
      if (!reader->Read(&item)) return false;
      if (done(item)) return true;
    }
    return false;
  };

  fixtures::BridgeUdpSender bridge;
  // Taken before the datagram leaves, so it is a lower bound for the time of receipt that the
  // server reports.
  const std::int64_t sent_at = common::unix_time_ms();
  bridge.send({boost::asio::ip::make_address_v4("127.0.0.1"), 5556}, charging_datagram());
  ASSERT_TRUE(read_until([](const auto& u) { return u.updated_unix_ms() != 0; })) << server.out();
  EXPECT_TRUE(item.fresh());
  EXPECT_GE(item.updated_unix_ms(), sent_at);
  EXPECT_LE(item.updated_unix_ms(), common::unix_time_ms());
  EXPECT_EQ(item.soc_percent(), 50);
  EXPECT_EQ(item.speed_kmh(), 42);
  EXPECT_TRUE(item.charging());
  EXPECT_EQ(item.vehicle_value_45(), -1000.0);  // no thermal data
  EXPECT_EQ(item.nominal_usable_kwh(), 12);
  EXPECT_EQ(item.usable_kwh_cap(), 16);
  // Until a full pack has been confirmed the nominal 12 kWh counts, not the cap of 16. At 50 %
  // that puts 6 kWh in the pack and leaves 6 kWh to fill.
  EXPECT_EQ(item.usable_kwh(), 12);
  EXPECT_EQ(item.reported_usable_kwh(), 0);
  EXPECT_EQ(item.energy_remaining_kwh(), 6);
  EXPECT_EQ(item.energy_to_full_kwh(), 6);
  // The expected time comes from the server's own estimate function, so this checks that the
  // datagram's values reach it, not the formula itself. Power is 400 V × 25 A = 10 kW, below the
  // charger's 11 kW.
  const double hours = vehicle::estimate_charge_to_full(12, 50, 400, 25, 11, true, true, 0).hours;
  EXPECT_NEAR(item.charge_time_to_full_h(), hours, 1e-12);
  const std::int64_t to_full_ms = std::llround(hours * 3'600'000);
  // The completion time is the charging time added to the moment the update was built. That moment
  // lies between the receipt of the datagram and now, which gives the two bounds.
  EXPECT_GE(item.charge_complete_unix_ms(), item.updated_unix_ms() + to_full_ms);
  EXPECT_LE(item.charge_complete_unix_ms(), common::unix_time_ms() + to_full_ms);
  EXPECT_FALSE(item.pack_full_confirmed());
  ASSERT_EQ(item.trip_meters_size(), 10);
  const auto& trip = item.trip_meters(0);
  EXPECT_TRUE(trip.valid());
  // Slot 0 is current totals minus start values: 150 - 100 = 50 km, and 10 + 0.5 - 5 = 5.5 kWh out
  // less 2 - 1 = 1 kWh in, which is 4.5 kWh. The hours are 1 + 0.25 - 0.5 = 0.75, and 4500 Wh over
  // 50 km is 90 Wh/km.
  EXPECT_DOUBLE_EQ(trip.distance_km(), 50);
  EXPECT_DOUBLE_EQ(trip.energy_used_kwh(), 4.5);
  EXPECT_DOUBLE_EQ(trip.counter_3_delta(), 0.75);
  EXPECT_DOUBLE_EQ(trip.wh_per_km(), 90);
  EXPECT_FALSE(item.trip_meters(1).valid());

  // A full pack that stays idle for a second (PACK_FULL_IDLE_SEC) is taken to
  // hold the cap rather than the nominal capacity. The energy port takes fast
  // data too.
  bridge.send({boost::asio::ip::make_address_v4("127.0.0.1"), 5558}, full_and_idle_datagram());
  ASSERT_TRUE(read_until([](const auto& u) { return u.soc_percent() == 99.5f; })) << server.out();
  // The first update with the new charge level must still be unconfirmed, otherwise the idle time
  // would not have been respected.
  EXPECT_FALSE(item.pack_full_confirmed());
  EXPECT_EQ(item.usable_kwh(), 12);
  const auto idle_from = Clock::now();
  ASSERT_TRUE(read_until([](const auto& u) { return u.pack_full_confirmed(); })) << server.out();
  // The timer here starts when the update is read, which can be one stream interval of 0.1 s after
  // the server saw the datagram. The bound is therefore 900 ms and not the full second.
  EXPECT_GE(Clock::now() - idle_from, 900ms);
  EXPECT_EQ(item.usable_kwh(), 16);
  // The larger capacity applies to the remaining energy at once: 16 × 0.995 = 15.92 kWh, where 12
  // kWh would have given 11.94.
  EXPECT_DOUBLE_EQ(item.energy_remaining_kwh(), 16 * 99.5 / 100);
  EXPECT_EQ(item.charge_time_to_full_h(), 0);  // not charging
  // The stream has no end of its own, so without the cancellation Finish() would wait for a status
  // that never comes. The status is not checked here; the test of the cancelled stream does that.
  context.TryCancel();
  reader->Finish();
}

}  // namespace
}  // namespace vantrel
