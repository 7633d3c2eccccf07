/*
 * Pins down the Nivra UDP packet layouts, the environment settings around them and the best-effort
 * sender. Whole packets are compared with fixed hex strings, then single offsets are probed for
 * counts, lengths and flags. SendUdpTest sends real datagrams to a DisplayReceiver, and the last
 * test feeds encoder output to the fixture decoder. A layout change therefore touches encoder,
 * decoder and expected bytes together.
 */
#include "navigation/nivra_udp_protocol.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/display_receiver.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"

namespace vantrel::nivra {
namespace {

using namespace std::chrono_literals;

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The expected bytes below were written from the packet layouts, independently
// of the encoders.
TEST(NivraUdpProtocol, FastPacketGoldenBytes) {
  // Numbers are little-endian: seq 1 shows as 01000000 after four tag bytes and the version byte.
  // The inputs are exact in binary, so no rounding enters the expected bytes.
  const auto bytes = encode_fast_v1({.seq = 1,
                                     .unix_ms = 1'700'000'000'000,
                                     .lat = 47.5,
                                     .lon = 8.25,
                                     .speed_kmh = 50,
                                     .course_deg = 90,
                                     .vehicle_value_1 = 12.5,
                                     .vehicle_value_2 = 80,
                                     .vehicle_value_3 = 0});
  ASSERT_EQ(bytes.size(), kFastPacketSize);
  EXPECT_EQ(hex(bytes),
            "4e56463101010000000068e5cf8b0100000000000000c047400000000000802040000048420000b442000048410000a04200000000"
            "00000000");
}

TEST(NivraUdpProtocol, RoutePacketGoldenBytes) {
  const auto bytes = encode_route_v1({.route_revision = 7,
                                      .nav_seq = 3,
                                      .state = 4,
                                      .failed = 1,
                                      .distance_m = 1234.5,
                                      .duration_s = 600,
                                      .charge_minutes = 10,
                                      .eta_unix_ms = 1'700'000'001'000,
                                      .progress_index = 1,
                                      .latlon = {47.1, 8.1, 47.2, 8.2}});
  // A 65-byte fixed part plus 16 bytes a point, latitude then longitude as 64-bit floats: 97 bytes
  // here.
  ASSERT_EQ(bytes.size(), 65u + 2 * 16);
  EXPECT_EQ(hex(bytes),
            "4e56523101070000000300000000000000040000000100000000000000004a93400000000000c0824000000000000024"
            "40e86be5cf8b0100000100000002000000cdcccccccc8c474033333333333320409a999999999947406666666666662040");
}

TEST(NivraUdpProtocol, ProgressAndDiagnosticGoldenBytes) {
  // The 16-bit length before the text counts bytes, not characters: 13 for "Routing leg 1" and 3
  // for the ellipsis give 16, written 1000.
  EXPECT_EQ(hex(encode_planning_progress_v1(3, 450, 2, "Routing leg 1\u2026")),
            "4e565031010300000000000000c201020000001000526f7574696e67206c65672031e280a6");
  EXPECT_EQ(hex(encode_diag_log_v1(3, 1'700'000'000'123, 2, "ok")),
            "4e564c310103000000000000007b68e5cf8b0100000202006f6b");
}

TEST(NivraUdpProtocol, TheRoutePointCountFollowsTheFloatList) {
  struct Case {
    std::size_t floats;
    std::size_t points;
  };
  // Two floats make a point, a leftover float is dropped, and the count stops at 128. So 255
  // floats give 127 points, while 300 would give 150 and are cut to 128.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{5, 2}, Case{255, 127}, Case{256, 128}, Case{300, 128}}) {
    RouteRecordV1 record;
    record.latlon.assign(c.floats, 1.5);
    const auto bytes = encode_route_v1(record);
    EXPECT_EQ(bytes.size(), kRoutePacketHeaderSize + 16 * c.points) << c.floats;
    // The count starts at offset 61, just before the points; its largest value, 128, still fits in
    // this low byte.
    EXPECT_EQ(bytes[61], c.points) << c.floats;
  }
  RouteRecordV1 failed;
  failed.state = 4;
  failed.failed = 1;
  const auto bytes = encode_route_v1(failed);
  EXPECT_EQ(bytes[17], 4);
  EXPECT_EQ(bytes[21], 1);
}

TEST(NivraUdpProtocol, TextsAreCutOnACharacterBoundary) {
  std::string text(219, 'a');
  text += "\u00e9";  // two bytes at 219 and 220
  text += std::string(300 - text.size(), 'b');
  // A cut at 220 would keep only the first half of the two-byte character, so the whole character
  // goes and 219 bytes remain. Text that exactly fills the limit is left alone, and a three-byte
  // character under a limit of 2 leaves nothing.
  EXPECT_EQ(truncate_utf8(text, 220).size(), 219u);
  EXPECT_EQ(truncate_utf8(std::string(220, 'x'), 220).size(), 220u);
  EXPECT_EQ(truncate_utf8("\u20ac", 2), "");

  // The encoders apply the cut themselves, and the length field at offsets 19 and 20 holds the
  // size after it, not the 300 bytes passed in.
  const auto progress = encode_planning_progress_v1(1, 1, 0, std::string(300, 'p'));
  EXPECT_EQ(progress.size(), 21u + 220);
  EXPECT_EQ(progress[19], 220);
  EXPECT_EQ(progress[20], 0);
  const auto diag = encode_diag_log_v1(1, 0, 0, std::string(500, 'd'));
  EXPECT_EQ(diag.size(), 24u + 400);
}

TEST(NivraUdpProtocol, EnabledSettingTakesOnlyTheFourWordsWithoutTrimming) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Upper or lower case does not matter, but a single leading space already turns the setting off.
  const std::vector<Case> cases = {{"TRUE", true}, {"Yes", true}, {"1", true},      {"on", true},
                                   {" true", false}, {"enabled", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    test::ScopedEnv env("NIVRA_UDP_NAV_ENABLED", c.value);
    EXPECT_EQ(nivra_udp_nav_enabled(), c.enabled) << c.value.value_or("<unset>");
  }
}

TEST(NivraUdpProtocol, RatesParseClampAndFallBack) {
  struct Case {
    std::optional<std::string> value;
    double fast;
    double route;
  };
  // Both settings get the same string. Fast is held to 1 to 30 with a default of 15, route to 0.2
  // to 10 with a default of 4. Overflow acts like infinity and lands on a limit, underflow on the
  // lower one, while nan and stray characters give the default. For " 15" the route column proves
  // the fallback: a parsed 15 would have been held to 10, not 4.
  const std::vector<Case> cases = {
      {std::nullopt, 15, 4}, {"0.5", 1, 0.5}, {"100", 30, 10}, {"abc", 15, 4},   {"nan", 15, 4},
      {"inf", 30, 10},       {"-Infinity", 1, 0.2}, {"+5", 5, 5}, {" 15", 15, 4}, {"0.1", 1, 0.2},
      {"0x10", 15, 4},       {"", 15, 4},           {"1e400", 30, 10},  {"-1e400", 1, 0.2}, {"+1e400", 30, 10},
      {"1e-400", 1, 0.2},    {"1e400x", 15, 4}};
  for (const auto& c : cases) {
    test::ScopedEnv fast("NIVRA_UDP_FAST_HZ", c.value);
    test::ScopedEnv route("NIVRA_UDP_ROUTE_HZ", c.value);
    EXPECT_DOUBLE_EQ(nivra_udp_fast_hz(), c.fast) << c.value.value_or("<unset>");
    EXPECT_DOUBLE_EQ(nivra_udp_route_hz(), c.route) << c.value.value_or("<unset>");
  }
}

TEST(NivraUdpProtocol, DestinationsAreUsedAsWrittenUnlessBlank) {
  for (const char* variable : {"NIVRA_UDP_FAST_DEST", "NIVRA_UDP_ROUTE_DEST"}) {
    auto read = [&] { return std::string(variable) == "NIVRA_UDP_FAST_DEST" ? nivra_udp_fast_dest() : nivra_udp_route_dest(); };
    {
      test::ScopedEnv env(variable, " 127.0.0.1:9999 ");
      EXPECT_EQ(read(), " 127.0.0.1:9999 ");
    }
    {
      // A no-break space counts as blank too, not only ASCII spaces.
      test::ScopedEnv env(variable, "  \u00a0");
      EXPECT_EQ(read(), std::nullopt);
    }
    {
      test::ScopedEnv env(variable, std::nullopt);
      EXPECT_EQ(read(), std::nullopt);
    }
  }
}

class SendUdpTest : public ::testing::Test {
protected:
  // Blocks the test thread until the coroutine has finished, so consecutive calls send in order
  // and both arguments outlive the send. get() also rethrows what the coroutine threw, which would
  // fail the test.
  void send(const std::string& destination, Bytes bytes) {
    boost::asio::co_spawn(runtime_.executor(), send_udp_best_effort(runtime_.blocking_pool(), destination, bytes),
                          boost::asio::use_future)
        .get();
  }

  runtime::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  fixtures::DisplayReceiver receiver_;
};

TEST_F(SendUdpTest, DatagramsArriveAtAnAddressOrAName) {
  send(receiver_.address(), {1, 2, 3});
  send("localhost:" + std::to_string(receiver_.port()), {4});
  ASSERT_TRUE(receiver_.wait_for([](const auto& r) { return r.size() == 2; }, 5s));
  const auto got = receiver_.received();
  EXPECT_EQ(got[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(got[1].bytes, (std::vector<std::uint8_t>{4}));
}

TEST_F(SendUdpTest, BadDestinationsFailSilently) {
  const std::string port = std::to_string(receiver_.port());
  // Surrounding spaces, no port, trailing junk, a port above 65535, a bracketed IPv6 host and an
  // empty host. Four of them name the receiver's own port, so a more lenient parser could deliver
  // a 9 and break the count below.
  const std::vector<std::string> destinations = {" 127.0.0.1:" + port + " ", "127.0.0.1", "127.0.0.1:" + port + "x",
                                                 "127.0.0.1:70000", "[::1]:" + port, ":" + port};
  for (const auto& destination : destinations) {
    send(destination, {9});
  }
  send(receiver_.address(), {7});  // a marker: everything before it has been tried
  ASSERT_TRUE(receiver_.wait_for([](const auto& r) { return !r.empty(); }, 5s));
  const auto got = receiver_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (std::vector<std::uint8_t>{7}));
}

TEST(DisplayReceiverDecoding, RejectsWrongLengthsAndVersions) {
  // The decoder checks the exact length and the version byte at offset 4: one extra zero byte or
  // version 2 is enough for rejection.
  auto fast = encode_fast_v1({.seq = 5});
  ASSERT_TRUE(fixtures::decode_display_packet(fast));
  auto longer = fast;
  longer.push_back(0);
  EXPECT_FALSE(fixtures::decode_display_packet(longer));
  auto version2 = fast;
  version2[4] = 2;
  EXPECT_FALSE(fixtures::decode_display_packet(version2));
  const auto route = fixtures::decode_display_packet(encode_route_v1({.nav_seq = 9, .latlon = {1, 2, 3, 4}}));
  ASSERT_TRUE(route && std::holds_alternative<fixtures::DisplayRoute>(*route));
  EXPECT_EQ(std::get<fixtures::DisplayRoute>(*route).points,
            (std::vector<std::pair<double, double>>{{1, 2}, {3, 4}}));
}

}  // namespace
}  // namespace vantrel::nivra
