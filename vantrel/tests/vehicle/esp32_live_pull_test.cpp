// The live pull against the simulated bridge on 127.0.0.1: both commands on one
// connection, the retried energy request and the text of each failure.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/bridge_command_peer.hpp"
#include "fixtures/bridge_encoder.hpp"
#include "runtime/runtime.hpp"
#include "vehicle/esp32_live_pull.hpp"

namespace vantrel::vehicle {
namespace {

using namespace std::chrono_literals;
using fixtures::BridgeBytes;
using fixtures::BridgeCommand;
using fixtures::BridgeReply;
using fixtures::encode_record;
using Clock = std::chrono::steady_clock;

// The expected commands are compared whole, so a changed opcode or an added payload byte fails the
// tests.
const BridgeCommand kFullState{0x03, {}};
const BridgeCommand kGetEnergy{0x05, {}};

class Esp32LivePullTest : public ::testing::Test {
protected:
  // A bridge that keeps the connection open answers only after a silence of one
  // read time-out: shortened here.
  std::expected<Esp32LivePull, std::string> pull(std::string bridge_addr = {}) {
    // An empty address means the scripted peer; the tests for connection failures pass their own.
    Esp32LivePullOptions options{.bridge_addr = bridge_addr.empty() ? peer_.address() : bridge_addr,
                                 .timeouts = {.record_read = 100ms}};
    const auto start = Clock::now();
    // The pull runs on the runtime's worker while the test thread blocks in get(), so the options
    // outlive the coroutine. The measured time covers connecting, the silences and the waits
    // between tries.
    auto future = boost::asio::co_spawn(runtime_.executor(), pull_esp32_tcp_snapshot(runtime_.blocking_pool(), options),
                                        boost::asio::use_future);
    auto result = future.get();
    elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
  }

  fixtures::BridgeCommandPeer peer_;
  std::chrono::milliseconds elapsed_{0};
  // Declared last and so destroyed first, before the peer that its coroutines talk to.
  runtime::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
};

TEST_F(Esp32LivePullTest, StateAndEnergyComeOverOneConnection) {
  esp32can::VehicleState state;
  state.speed_kmh = 88;
  // Cells, a trip start and a session are filled in so that a record whose lists were lost or
  // shifted would not compare equal.
  state.cell_values.assign(96, 3650);
  esp32can::EnergyState energy;
  energy.energy_out_kwh_1 = 10;
  energy.trip_starts[2].active = true;
  energy.trip_log.sessions[0].valid = true;
  energy.usable_kwh = 13;
  // The outer list is by connection, the inner one by reply. The state's reply leaves the
  // connection open because the energy request must follow on it.
  peer_.script({{{.bytes = encode_record(state), .close_after = false}, {.bytes = encode_record(energy)}}});

  const auto pulled = pull();
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->vehicle, state);
  // The pull keeps the reduced snapshot of the energy record, not the whole record the bridge
  // sent.
  EXPECT_EQ(pulled->energy, energy.snapshot());
  // One inner list means one connection; a second connection for the energy request would add
  // another.
  EXPECT_EQ(peer_.commands(), (std::vector<std::vector<BridgeCommand>>{{kFullState, kGetEnergy}}));
}

TEST_F(Esp32LivePullTest, OnlyATimedOutEnergyRequestIsTriedAgain) {
  const BridgeReply state{.bytes = encode_record(esp32can::VehicleState{}), .close_after = false};
  peer_.script({{state, fixtures::bridge_silence()}});
  auto pulled = pull();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "get_energy: timeout waiting for TCP response");
  EXPECT_EQ(peer_.commands(), (std::vector<std::vector<BridgeCommand>>{{kFullState, kGetEnergy, kGetEnergy, kGetEnergy}}));
  // The open connection ends the state's reply after 100 ms of silence, and three unanswered
  // energy requests take 100 ms each. With 300 ms between the tries that makes at least 1000 ms;
  // only a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(elapsed_, 2 * 300ms + 4 * 100ms);  // two waits, four silences

  // A record that does not decode is not asked for again.
  peer_.script({{}, {state, {.bytes = {0x01}}}});
  // The first pull used up connection 0, hence the empty first entry in the script and the look at
  // index 1 below.
  pulled = pull();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "get_energy: bridge record decode/encode error: Hit the end of buffer, expected more data");
  EXPECT_EQ(peer_.commands().at(1), (std::vector<BridgeCommand>{kFullState, kGetEnergy}));
}

TEST_F(Esp32LivePullTest, EachFailureNamesItsStep) {
  peer_.reply_always(fixtures::bridge_silence());
  auto pulled = pull();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "full_state: timeout waiting for TCP response");
  // A single command shows that a timed-out state request is not repeated and that the energy is
  // then not requested at all.
  EXPECT_EQ(peer_.commands(), (std::vector<std::vector<BridgeCommand>>{{kFullState}}));

  // The temporary peer dies at the end of this statement, which leaves an address where nothing
  // listens.
  const std::string nobody = fixtures::BridgeCommandPeer().address();  // closed again at once
  pulled = pull(nobody);
  ASSERT_FALSE(pulled);
  // Only the prefix is compared, as the rest is the system's own wording.
  EXPECT_TRUE(pulled.error().starts_with("tcp connect: I/O error: ")) << pulled.error();
  // Without a port the text is no socket address, so this fails on its form and not on a refused
  // connection.
  pulled = pull("bridge");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "tcp connect: I/O error: invalid socket address");
}

}  // namespace
}  // namespace vantrel::vehicle
