// The command client against the simulated bridge on 127.0.0.1.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "esp32can/bridge_address.hpp"
#include "esp32can/tcp.hpp"
#include "fixtures/bridge_command_peer.hpp"
#include "fixtures/bridge_encoder.hpp"

namespace esp32can {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using vantrel::fixtures::bridge_ack;
using vantrel::fixtures::bridge_nak;
using vantrel::fixtures::bridge_silence;
using vantrel::fixtures::BridgeBytes;
using vantrel::fixtures::BridgeCommand;
using vantrel::fixtures::BridgeReply;
using vantrel::fixtures::encode_record;
using Clock = std::chrono::steady_clock;

// Runs the command client against a simulated bridge and checks the bytes sent, the result
// returned and the time taken. Each call opens a new connection, runs one coroutine to its end on
// the fixture's io_context and records the elapsed time, so the tests read like ordinary blocking
// code. A test sets the peer's reply before the call and inspects the received commands after it.
// Results are compared as text through this helper, which turns success into "ok".
template <class T>
std::string message(const Esp32Result<T>& result) {
  return result ? "ok" : result.error().message();
}

BridgeBytes url_payload(const std::string& url) {
  BridgeBytes payload = {static_cast<std::uint8_t>(url.size() & 0xFF), static_cast<std::uint8_t>(url.size() >> 8)};
  payload.insert(payload.end(), url.begin(), url.end());
  return payload;
}

// The fixture is built anew for each test, so the peer's counts start at zero and then grow with
// every call.
class BridgeTcp : public ::testing::Test {
protected:
  // Connects to `target` (the simulated bridge unless named) and runs `command` on
  // the client; returns its result and how long the whole call took.
  template <class Command>
  auto call(Command command, Esp32CanTcpTimeouts timeouts = {}, std::string target = {}) {
    using Result = typename std::invoke_result_t<Command&, Esp32CanTcpClient&>::value_type;
    if (target.empty()) target = peer.address();
    const auto start = Clock::now();
    // Captures by reference are valid because call does not return before io.run() has finished
    // the coroutine. The lambda must be a named object for the same reason: the coroutine uses its
    // captures after the first suspension.
    auto task = [&]() -> awaitable<Result> {
      auto client = co_await Esp32CanTcpClient::connect(target, resolver.get_executor(), timeouts);
      // A failed connection is passed on as the command's own error, so tests handle both alike.
      if (!client) co_return std::unexpected(client.error());
      co_return co_await command(*client);
    };
    auto future = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    // A context that has run out of work counts as stopped; without the restart, the next call in
    // the same test would return from run() at once.
    io.restart();
    Result result = future.get();
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
  }

  boost::asio::io_context io;
  // A separate thread for name lookups, handed to connect as an executor.
  boost::asio::thread_pool resolver{1};
  vantrel::fixtures::BridgeCommandPeer peer;
  // Duration of the latest call, connecting included.
  std::chrono::milliseconds elapsed{0};
};

TEST_F(BridgeTcp, AcknowledgedCommandsSendTheirBytes) {
  const std::string url = "https://a.b/f";
  struct Case {
    std::function<awaitable<Esp32Result<void>>(Esp32CanTcpClient&)> command;
    // The command byte, then its payload. The time goes out as eight bytes, lowest first:
    // 1714550400123 is 0x018F332AE47B, so 7B comes first.
    BridgeCommand sent;
  } cases[] = {
      {[](auto& c) { return c.reset_trip(3); }, {0x06, {0x03}}},
      {[](auto& c) { return c.set_time_ms(1714550400123); }, {0x0A, {0x7B, 0xE4, 0x2A, 0x33, 0x8F, 0x01, 0x00, 0x00}}},
      {[](auto& c) { return c.reset_power_peaks(); }, {0x0B, {}}},
      {[&](auto& c) { return c.start_https_ota(url); }, {0x0C, url_payload(url)}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // No reply is set in this test, so it relies on the peer acknowledging by default.
    EXPECT_EQ(message(call(cases[i].command)), "ok");
    // commands() holds one list per connection, so each call adds exactly one. The check also
    // protects the index below.
    ASSERT_EQ(peer.commands().size(), i + 1);
    EXPECT_EQ(peer.commands()[i], std::vector<BridgeCommand>{cases[i].sent});
  }
}

TEST_F(BridgeTcp, AcknowledgementReplies) {
  // Two AA bytes are refused even though one would be an acknowledgement: an acknowledgement must
  // be the whole reply.
  struct Case {
    BridgeReply reply;
    std::string outcome;
  } cases[] = {
      {bridge_ack(), "ok"},
      {bridge_nak(), "server returned NAK"},
      {{.bytes = {0xAA, 0xAA}}, "protocol error: expected 1-byte ACK/NAK"},
      {{.bytes = {0x00}}, "protocol error: unexpected ACK/NAK value"},
      {{}, "protocol error: empty TCP response"},  // closed without a word
  };
  for (const auto& c : cases) {
    peer.reply_always(c.reply);
    EXPECT_EQ(message(call([](auto& client) { return client.reset_power_peaks(); })), c.outcome);
  }
}

TEST_F(BridgeTcp, AReplyEndsWithCloseOrOneReadTimeOutOfSilence) {
  const auto set_time = [](auto& client) { return client.set_time_ms(1); };
  peer.reply_always(bridge_silence());
  EXPECT_EQ(message(call(set_time)), "timeout waiting for TCP response");
  EXPECT_GE(elapsed, 250ms);
  // The upper bound leaves room for a slow machine but still rules out one of the longer
  // time-outs.
  EXPECT_LT(elapsed, 1000ms);

  // The acknowledgement arrives but the connection stays open, so the client can tell the reply is
  // over only after 250 ms of silence.
  peer.reply_always({.bytes = {0xAA}, .close_after = false});
  EXPECT_EQ(message(call(set_time)), "ok");
  EXPECT_GE(elapsed, 250ms);

  peer.reply_always(bridge_ack());
  EXPECT_EQ(message(call(set_time)), "ok");
  // Less than one read time-out, which shows that the close ended the reply and not the silence.
  EXPECT_LT(elapsed, 200ms);

  const Esp32CanTcpTimeouts defaults;
  EXPECT_EQ(defaults.read, 250ms);
  EXPECT_EQ(defaults.write, 1s);
  EXPECT_EQ(defaults.record_read, 5s);
  EXPECT_EQ(defaults.preflight_read, 135s);
}

TEST_F(BridgeTcp, RecordCommands) {
  VehicleState state;
  state.soc_percent = 64;
  // Two different values in the list, so the comparison below would notice lost or shifted
  // elements.
  for (std::size_t i = 0; i < state.cell_capacities.size(); ++i) state.cell_capacities[i] = i < 90 ? 50 : 0;
  EnergyState energy;
  energy.energy_out_kwh_1 = 3;
  energy.trip_starts[1].active = true;
  energy.log_value = 77;
  energy.usable_kwh = 14;
  BridgeBytes state_reply = encode_record(state);
  state_reply.insert(state_reply.end(), {1, 2, 3});  // bytes after the record are ignored

  peer.reply_always({.bytes = state_reply});
  const auto full = call([](auto& client) { return client.full_state(); });
  ASSERT_EQ(message(full), "ok");
  EXPECT_EQ(*full, state);

  peer.reply_always({.bytes = encode_record(energy)});
  const auto got = call([](auto& client) { return client.get_energy(); });
  ASSERT_EQ(message(got), "ok");
  EXPECT_EQ(*got, energy);
  // Index 1 is the second connection of this test, the one that asked for the energy.
  EXPECT_EQ(peer.commands()[1], (std::vector<BridgeCommand>{{0x05, {}}}));

  // A reply that does not decode; the connection's read time-out is back after it.
  peer.reply_always({.bytes = {0x09}});
  std::chrono::milliseconds after{0};
  const auto garbage = call([&](Esp32CanTcpClient& client) -> awaitable<Esp32Result<VehicleState>> {
    auto result = co_await client.full_state();
    // Read inside the coroutine, because the client no longer exists when call returns.
    after = client.read_timeout();
    co_return result;
  });
  EXPECT_EQ(message(garbage),
            "bridge record decode/encode error: Found an enumeration index the record does not have");
  EXPECT_EQ(after, 250ms);

  peer.reply_always(bridge_silence());
  // 400 ms is above the ordinary read time-out of 250 ms, so the elapsed time shows which of the
  // two was in force.
  EXPECT_EQ(message(call([](auto& client) { return client.get_energy(); }, {.record_read = 400ms})),
            "timeout waiting for TCP response");
  EXPECT_GE(elapsed, 400ms);
}

// The live pull asks for the state and then the energy on one connection.
TEST_F(BridgeTcp, SeveralCommandsOnOneConnection) {
  VehicleState state;
  state.speed_kmh = 88;
  EnergyState energy;
  energy.usable_kwh = 13;
  // One connection with two replies. The first must leave it open, or the second command would
  // have nowhere to go.
  peer.script({{{.bytes = encode_record(state), .close_after = false}, {.bytes = encode_record(energy)}}});
  const auto pulled = call(
      [](Esp32CanTcpClient& client) -> awaitable<Esp32Result<EnergySnapshot>> {
        auto got_state = co_await client.full_state();
        if (!got_state) co_return std::unexpected(got_state.error());
        // The error serves only to make the "ok" check fail if the wrong state arrives.
        if (got_state->speed_kmh != 88) co_return std::unexpected(Esp32CanClientError::timeout());
        auto got_energy = co_await client.get_energy();
        if (!got_energy) co_return std::unexpected(got_energy.error());
        co_return got_energy->snapshot();
      },
      {.record_read = 300ms});
  ASSERT_EQ(message(pulled), "ok");
  EXPECT_EQ(pulled->usable_kwh, 13);
  // A single inner list with both commands proves that the connection was reused.
  EXPECT_EQ(peer.commands(), (std::vector<std::vector<BridgeCommand>>{{{0x03, {}}, {0x05, {}}}}));
}

TEST_F(BridgeTcp, FirmwareUrls) {
  // The scheme takes 8 bytes, so the whole URL is exactly kMaxOtaUrlBytes long; one more character
  // must be refused.
  const std::string longest = "https://" + std::string(kMaxOtaUrlBytes - 8, 'a');
  // The scheme test is exact: capitals, a leading space or a missing slash are refused, while the
  // bare scheme passes.
  struct Case {
    std::string url;
    std::string outcome;
  } cases[] = {
      {"https://", "ok"},
      {longest, "ok"},
      {longest + "a", "protocol error: OTA URL exceeds max length"},
      {"HTTPS://a.b/f", "protocol error: OTA URL must start with https://"},
      {"https:/", "protocol error: OTA URL must start with https://"},
      {" https://a.b/f", "protocol error: OTA URL must start with https://"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(message(call([&](auto& client) { return client.start_https_ota(c.url); })), c.outcome) << c.url;
    // A refused URL still opens a connection but sends nothing, so the call can return before the
    // peer has noted it. Without this wait, at(i) might find no entry.
    ASSERT_TRUE(peer.wait_for_connections(i + 1));
    const auto sent = peer.commands().at(i);
    if (c.outcome == "ok") {
      EXPECT_EQ(sent, (std::vector<BridgeCommand>{{0x0C, url_payload(c.url)}}));
    } else {
      EXPECT_TRUE(sent.empty()) << "refused URLs are not sent";
    }
  }
}

TEST_F(BridgeTcp, FirmwareUrlPreflight) {
  const auto preflight = [](auto& client) { return client.preflight_https_ota_url("https://a.b/f"); };
  // The AA prefix is followed by the encoded result record.
  peer.reply_always({.bytes = {0xAA, 0x01, 0xB4, 0x24, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x07}});
  const auto verdict = call(preflight);
  ASSERT_EQ(message(verdict), "ok");
  EXPECT_EQ(*verdict, (OtaUrlPreflightResult{true, 0x1234, 1ull << 40, false, 7}));
  EXPECT_EQ(peer.commands()[0], (std::vector<BridgeCommand>{{0x0D, url_payload("https://a.b/f")}}));

  // FF means refusal even with more bytes behind it. In the last case the prefix is right, but the
  // record stops after its first bool.
  struct Case {
    BridgeBytes reply;
    std::string outcome;
  } cases[] = {
      {{0xFF}, "server returned NAK"},
      {{0xFF, 0x01}, "server returned NAK"},
      {{0x00}, "protocol error: unexpected preflight response prefix"},
      {{0xAA, 0x01}, "bridge record decode/encode error: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    peer.reply_always({.bytes = c.reply});
    EXPECT_EQ(message(call(preflight)), c.outcome);
  }

  peer.reply_always(bridge_silence());
  std::chrono::milliseconds after{0};
  const auto silent = call(
      [&](Esp32CanTcpClient& client) -> awaitable<Esp32Result<OtaUrlPreflightResult>> {
        auto result = co_await client.preflight_https_ota_url("https://a.b/f");
        // The longer preflight time-out applies to this one command and must be gone afterwards,
        // even when the command fails.
        after = client.read_timeout();
        co_return result;
      },
      {.preflight_read = 400ms});
  EXPECT_EQ(message(silent), "timeout waiting for TCP response");
  EXPECT_GE(elapsed, 400ms);
  EXPECT_EQ(after, 250ms);
}

TEST_F(BridgeTcp, RepliesAreBoundedInSizeAndTime) {
  const auto reset = [](auto& client) { return client.reset_power_peaks(); };
  // A reply of exactly the maximum size is read to its end and fails only as an acknowledgement;
  // one byte more fails in the reading itself.
  peer.reply_always({.bytes = BridgeBytes(kMaxReplyBytes, 0xAA)});
  EXPECT_EQ(message(call(reset)), "protocol error: expected 1-byte ACK/NAK");  // read whole
  peer.reply_always({.bytes = BridgeBytes(kMaxReplyBytes + 1, 0xAA)});
  EXPECT_EQ(message(call(reset)), "protocol error: response too large");

  // A reply that never pauses long enough to end.
  peer.reply_always({.bytes = BridgeBytes(400, 0xAA), .trickle = 20ms});
  // Pauses of 20 ms never reach the 250 ms of silence that end a reply, so only the allowance for
  // the whole reply can stop it.
  EXPECT_EQ(message(call(reset, {.reply_allowance = 300ms})), "protocol error: response too large");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2000ms);
}

TEST_F(BridgeTcp, ConnectFailures) {
  // Port 0 lets the system choose a free port. It is read before the close, after which nothing
  // listens there and a connection is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string refused = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  const auto reset = [](auto& client) { return client.reset_power_peaks(); };
  EXPECT_EQ(message(call(reset, {}, refused)), "I/O error: Connection refused (os error 111)");
  // Names under .invalid never resolve. The wording after the prefix comes from the system's
  // resolver, so it is not compared.
  EXPECT_TRUE(message(call(reset, {}, "nonexistent.invalid:5570")).starts_with("I/O error: "));
  EXPECT_EQ(message(call(reset, {}, "127.0.0.1")), "I/O error: invalid socket address");
  EXPECT_EQ(message(call(reset, {}, ":5570")), "I/O error: empty host name");
  // None of the failed targets may have fallen back to the simulated bridge.
  EXPECT_EQ(peer.connections(), 0u);

  // Keeps the peer's port, the part after the last colon, and replaces only the host.
  const std::string name = "localhost:" + peer.address().substr(peer.address().rfind(':') + 1);
  peer.reply_always(bridge_ack());
  // "localhost" may name ::1 first, where nothing listens: only the first address is tried.
  const std::string outcome = message(call(reset, {}, name));
  EXPECT_TRUE(outcome == "ok" || outcome == "I/O error: Connection refused (os error 111)") << outcome;
}

TEST(BridgeAddress, SettingOrDefault) {
  ::unsetenv("ESP32_TCP_ADDR");
  // The variable belongs to the whole process, so it is removed first, in case the environment
  // sets it, and again at the end for later tests.
  EXPECT_EQ(esp32_tcp_addr(), "192.168.4.1:5570");
  ::setenv("ESP32_TCP_ADDR", " 10.0.0.7:6000", 1);
  // The leading space is kept: the setting is returned as written, without trimming.
  EXPECT_EQ(esp32_tcp_addr(), " 10.0.0.7:6000");
  ::setenv("ESP32_TCP_ADDR", "", 1);
  EXPECT_EQ(esp32_tcp_addr(), "");
  ::setenv("ESP32_TCP_ADDR", "\xff:5570", 1);
  // The byte FF cannot occur in valid UTF-8; a setting that contains it gives way to the default.
  EXPECT_EQ(esp32_tcp_addr(), "192.168.4.1:5570");
  ::unsetenv("ESP32_TCP_ADDR");
}

}  // namespace
}  // namespace esp32can
