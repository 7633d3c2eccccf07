// Random and mutated bytes through every decoder and the telemetry merge (run under
// the sanitizers in the test build): nothing reads out of bounds, decoding is
// consistent with the encoder, and a datagram that fails changes what it must not.

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "esp32can/decode.hpp"
#include "esp32can/udp.hpp"
#include "fixtures/bridge_encoder.hpp"

namespace esp32can {
namespace {

using vantrel::fixtures::BridgeBytes;
using vantrel::fixtures::encode_record;

// Builds random records, encodes them with the fixture encoder, usually damages the bytes, and
// hands them to the decoders. A fill overload for each record type draws the values, fuzz_one ties
// filling, encoding and mutation together, and check_decoder holds the properties that must be
// true of whatever comes out. The last test keeps one telemetry merge alive across its datagrams
// and compares its encoded state before and after each failure. Each test starts from a constant
// seed, so an iteration number in a failure message leads back to the same input with the same
// standard library.
class Random {
public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // The distribution includes both ends, hence n - 1. n must be at least 1: zero would wrap around
  // and select the whole 64-bit range.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_); }
  bool one_in(std::uint64_t n) { return below(n) == 0; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
  bool flag() { return one_in(2); }
  // Any bit pattern now and then (NaN and infinities included), else a plain value.
  float f32() {
    if (one_in(8)) return std::bit_cast<float>(static_cast<std::uint32_t>(engine_()));
    // Gives -1250 to 1249.875 in steps of 1/8, which binary32 holds exactly.
    return static_cast<float>(static_cast<int>(below(20000)) - 10000) / 8.0f;
  }
  // Integers of every varint length.
  template <class T>
  T integer() {
    // The bit count is drawn first so that short values are as likely as long ones; drawing a
    // 64-bit value directly would nearly always give a varint of nine or ten bytes.
    const unsigned bits = static_cast<unsigned>(below(8 * sizeof(T) + 1));
    // Shifting a 64-bit one by 64 is undefined, so the full width takes the engine's output as it
    // is. Zero bits give mask 0 and value 0; seven bits give mask 127, still a one-byte varint.
    const std::uint64_t value = bits == 64 ? engine_() : engine_() & ((std::uint64_t{1} << bits) - 1);
    return static_cast<T>(value);
  }
  template <class T>
  std::vector<T> list(std::size_t max_length) {
    // The length runs from 0 to max_length inclusive, so empty lists occur too.
    std::vector<T> out(below(max_length + 1));
    for (T& v : out) v = integer<T>();
    return out;
  }

private:
  std::mt19937_64 engine_;
};

void fill(Random& r, UdpVehicleFast& f) {
  // The mode stays below kModeCount because an undamaged record has to decode. Braces evaluate
  // their items from left to right, which keeps the sequence of draws fixed.
  f = UdpVehicleFast{static_cast<std::uint8_t>(r.below(kModeCount)), r.f32(), r.f32(), r.f32(), r.f32(), r.f32(), r.f32(),
                     r.f32(), r.f32(), r.f32(), r.flag(), r.f32(), r.integer<std::uint64_t>(),
                     r.integer<std::uint64_t>(), r.integer<std::uint64_t>(), r.integer<std::uint64_t>(), r.f32(),
                     r.f32(), r.f32(), r.f32()};
}

void fill(Random& r, UdpVehicleSlow& s) {
  s = UdpVehicleSlow{r.list<std::uint16_t>(40), r.list<std::uint16_t>(40), r.byte(), r.flag(), r.flag(), r.flag(),
                     r.flag(), r.byte(), r.flag(), r.byte(), r.flag(), r.flag(), r.f32(), r.f32(), r.f32(), r.f32(),
                     r.byte(), r.f32(), r.byte(), r.integer<std::uint32_t>(), r.integer<std::uint32_t>()};
}

void fill(Random& r, ThermalSnapshot& t) {
  t = ThermalSnapshot{r.f32(), r.f32(), r.f32(), r.f32(), {}, r.list<std::int8_t>(16), r.f32(), r.f32(), r.f32(),
                      r.f32(), r.f32(), r.f32(), r.f32(), r.flag()};
  // The fixed array is left empty in the braces above and gets its random bytes here.
  for (auto& b : t.thermal_bytes) b = static_cast<std::int8_t>(r.byte());
}

void fill(Random& r, TripStart& t) {
  t = TripStart{r.f32(), r.f32(), r.f32(), r.f32(), r.flag(), r.f32(), r.f32(), r.f32()};
}

template <class Energy>
void fill_energy_head(Random& r, Energy& e) {
  for (float* part : {&e.energy_out_kwh_1, &e.energy_in_kwh_1, &e.driving_hours_1, &e.energy_out_kwh_2,
                      &e.energy_in_kwh_2, &e.driving_hours_2}) {
    *part = r.f32();
  }
  for (auto& t : e.trip_starts) fill(r, t);
}

void fill(Random& r, EnergySnapshot& e) {
  fill_energy_head(r, e);
  e.usable_kwh = r.f32();
}

void fill(Random& r, TripSession& s) {
  s = TripSession{r.flag(), r.integer<std::uint64_t>(), r.integer<std::uint32_t>(), r.f32(), r.f32(), r.f32(), r.f32(),
                  r.f32()};
}

void fill(Random& r, ChargeSession& s) {
  s = ChargeSession{r.flag(), r.integer<std::uint64_t>(), r.integer<std::uint32_t>(), r.f32(), r.f32(), r.f32(), r.f32()};
}

void fill(Random& r, EnergyState& e) {
  fill_energy_head(r, e);
  for (auto& s : e.trip_log.sessions) fill(r, s);
  for (auto& s : e.charge_log.sessions) fill(r, s);
  e.trip_log.index_a = r.byte();
  e.trip_log.index_b = r.byte();
  e.charge_log.index_a = r.byte();
  e.charge_log.index_b = r.byte();
  e.log_value = r.integer<std::uint64_t>();
  e.usable_kwh = r.f32();
}

void fill(Random& r, OtaUrlPreflightResult& p) {
  p = OtaUrlPreflightResult{r.flag(), r.integer<std::uint16_t>(), r.integer<std::uint64_t>(), r.flag(),
                            r.integer<std::uint16_t>()};
}

void fill(Random& r, VehicleState& s) {
  UdpVehicleFast fast;
  UdpVehicleSlow slow;
  ThermalSnapshot thermal;
  fill(r, fast);
  fill(r, slow);
  fill(r, thermal);
  // The state is put together by the library's own conversions, so its mode is in range because
  // the fast record's is.
  s = VehicleState::from_udp_split(fast, slow);
  s.apply_thermal(thermal);
  // Assigned directly so that the state carries the random list, whatever apply_thermal does with
  // it.
  s.thermal_list = thermal.thermal_list;
}

// One to three edits that break records in the ways that matter: changed bytes,
// cuts, insertions, and runs that look like endless varints or huge counts.
void mutate(Random& r, BridgeBytes& bytes) {
  // An edit can leave the bytes as they were, for example by cutting at the very end or writing
  // the same value again. Mutated input may therefore still decode.
  const int edits = 1 + static_cast<int>(r.below(3));
  for (int i = 0; i < edits; ++i) {
    // Drawn anew for each edit because the size changes. The end itself is a valid position for
    // insertions, and empty input gives 0.
    const std::size_t at = r.below(bytes.size() + 1);
    switch (r.below(6)) {
      case 0:
        if (at < bytes.size()) bytes[at] = r.byte();
        break;
      case 1: bytes.resize(at); break;
      case 2: {
        const std::size_t n = 1 + r.below(8);
        // begin() is taken again on each pass, since an insertion may move the buffer.
        for (std::size_t k = 0; k < n; ++k) bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), r.byte());
        break;
      }
      case 3: {
        // Limited to the bytes that follow the position; at the end this is zero and nothing is
        // erased.
        const std::size_t n = std::min<std::size_t>(1 + r.below(16), bytes.size() - at);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {
        static const BridgeBytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
        // Inserts the first 1 to 10 bytes. All ten form the largest 64-bit varint, while fewer
        // leave a varint that runs on into the bytes behind it.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), huge.begin(), huge.begin() + 1 + r.below(huge.size()));
        break;
      }
      // Up to eleven continuation bytes without value bits, one more than the ten bytes a 64-bit
      // varint can take.
      default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), r.below(12), 0x80); break;
    }
  }
}

// Checks the decoder of `Record` on `bytes`; `pristine` bytes came straight from the encoder.
template <class Record>
void check_decoder(Random& r, const BridgeBytes& bytes, bool pristine) {
  const auto decoded = decode<Record>(bytes);
  if (pristine) {
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->consumed, bytes.size());
    // Bytes are compared instead of records because a NaN field is unequal to itself.
    ASSERT_EQ(encode_record(decoded->record), bytes);
  }
  if (!decoded) return;
  const std::size_t consumed = decoded->consumed;
  ASSERT_LE(consumed, bytes.size());
  // The encoder writes the shortest varints, so its bytes are no longer than what
  // was read, and they decode to themselves.
  const BridgeBytes canonical = encode_record(decoded->record);
  // For example, 80 80 00 is read as zero from three bytes and written back as one.
  ASSERT_LE(canonical.size(), consumed);
  const auto again = decode<Record>(canonical);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->consumed, canonical.size());
  ASSERT_EQ(encode_record(again->record), canonical);
  // Every field is read in turn, so any cut inside the record runs out of input.
  if (consumed > 0) {
    // The cut lies between 0 and consumed - 1. All that precedes it was accepted a moment ago, so
    // no other error can come first.
    const std::size_t cut = r.below(consumed);
    const auto shortened = decode<Record>(Bytes(bytes.data(), cut));
    ASSERT_FALSE(shortened.has_value());
    ASSERT_EQ(shortened.error(), DecodeError::EndOfInput);
  }
}

template <class Record>
void fuzz_one(Random& r) {
  Record record;
  fill(r, record);
  BridgeBytes bytes = encode_record(record);
  // A quarter of the records stay intact and must survive the round trip exactly.
  const bool pristine = r.one_in(4);
  if (!pristine) mutate(r, bytes);
  check_decoder<Record>(r, bytes, pristine);
}

TEST(BridgeRecordFuzz, MutatedRecordsThroughEveryDecoder) {
  Random r(0x5eed'0001);
  for (int i = 0; i < 100'000; ++i) {
    switch (i % 10) {
      case 0: fuzz_one<VehicleState>(r); break;
      case 1: fuzz_one<UdpVehicleFast>(r); break;
      case 2: fuzz_one<UdpVehicleSlow>(r); break;
      case 3: fuzz_one<ThermalSnapshot>(r); break;
      case 4: fuzz_one<TripStart>(r); break;
      case 5: fuzz_one<EnergySnapshot>(r); break;
      case 6: fuzz_one<TripSession>(r); break;
      case 7: fuzz_one<ChargeSession>(r); break;
      case 8: fuzz_one<EnergyState>(r); break;
      default: fuzz_one<OtaUrlPreflightResult>(r); break;
    }
    // A failed ASSERT leaves only the helper it stands in, so the loop has to look for it and stop
    // here.
    if (::testing::Test::HasFatalFailure()) FAIL() << "iteration " << i;
  }
}

TEST(BridgeRecordFuzz, RandomBytesThroughEveryDecoder) {
  Random r(0x5eed'0002);
  BridgeBytes bytes;
  for (int i = 0; i < 40'000; ++i) {
    // Up to 1199 bytes, enough for an EnergyState, which takes at least 995.
    bytes.resize(r.below(1200));
    // The extra 0x80 bytes make long varints and large list counts common.
    for (auto& b : bytes) b = r.one_in(3) ? 0x80 : r.byte();
    check_decoder<VehicleState>(r, bytes, false);
    check_decoder<UdpVehicleSlow>(r, bytes, false);
    check_decoder<ThermalSnapshot>(r, bytes, false);
    check_decoder<EnergyState>(r, bytes, false);
    if (::testing::Test::HasFatalFailure()) FAIL() << "iteration " << i;
  }
}

// What a failed datagram may change: "ESPC" and "ESPT" keep a vehicle state that
// decoded before their energy record failed; every other failure changes nothing.
TEST(BridgeRecordFuzz, FailedDatagramsLeaveTheMergeAsTheRulesSay) {
  Random r(0x5eed'0003);
  Esp32TelemetryMerge merge;
  const char* tags[] = {"ESPC", "ESPT", "ESPF", "ESPS", "ESPE", "ESPX", "ESPQ"};
  int failures = 0;
  for (int i = 0; i < 50'000; ++i) {
    const std::string tag = tags[r.below(std::size(tags))];
    BridgeBytes datagram(tag.begin(), tag.end());
    // The argument only names the record type; its contents are overwritten by fill before
    // encoding.
    const auto append = [&](auto record) {
      fill(r, record);
      vantrel::fixtures::append_record(datagram, record);
    };
    if (tag == "ESPC") append(VehicleState{});
    if (tag == "ESPT") {
      append(UdpVehicleFast{});
      append(UdpVehicleSlow{});
    }
    // About half of these datagrams end after their vehicle records, without energy.
    if ((tag == "ESPC" || tag == "ESPT") && r.flag()) append(EnergySnapshot{});
    if (tag == "ESPF") append(UdpVehicleFast{});
    if (tag == "ESPS") append(UdpVehicleSlow{});
    if (tag == "ESPE") append(EnergySnapshot{});
    if (tag == "ESPX") append(ThermalSnapshot{});
    if (!r.one_in(3)) mutate(r, datagram);

    // Snapshots are taken as bytes so that NaN fields compare equal. The merge is never reset, so
    // later datagrams meet state left by earlier ones.
    const BridgeBytes vehicle_before = encode_record(merge.vehicle());
    const BridgeBytes energy_before = encode_record(merge.energy());
    const auto applied = merge.ingest(datagram);
    if (applied) continue;
    ++failures;
    // Read from the datagram and not from tag, because a mutation may have turned one tag into
    // another or cut it short. The size test must come first.
    const bool keeps_new_vehicle = datagram.size() >= 4 && (datagram[3] == 'C' || datagram[3] == 'T') &&
                                   datagram[0] == 'E' && datagram[1] == 'S' && datagram[2] == 'P';
    if (!keeps_new_vehicle) {
      ASSERT_EQ(encode_record(merge.vehicle()), vehicle_before) << "iteration " << i;
    }
    ASSERT_EQ(encode_record(merge.energy()), energy_before) << "iteration " << i;
  }
  // Guards against a test that passes because hardly anything failed. The unknown tag ESPQ
  // accounts for about 7,100 of the 50,000 rounds, so damaged records must supply the rest.
  EXPECT_GT(failures, 10'000);
}

}  // namespace
}  // namespace esp32can
