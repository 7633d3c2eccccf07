// Request decoding (the wire check in front of protobuf's parser) and response
// encoding, on hand-made bytes.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin.pb.h"
#include "grpc/codec.hpp"
#include "grpc_test_support.hpp"
#include "navigation.pb.h"
#include "routing.pb.h"

namespace vantrel::rpc {
namespace {

using namespace test;

std::string encoded_hex(google::protobuf::Message& message) { return to_hex(flatten(encode_message(message))); }

// The eight bytes of a double in wire order, lowest first: 1.0 is 00 00 00 00 00 00 f0 3f.
std::string double_hex(double value) { return to_hex(double_bytes(value)); }

// ---- encoding ---------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  // A factory instead of a message: the braced list in encode_cases copies its elements into the
  // vector, and a unique_ptr cannot be copied.
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string expected_hex;
};

// How to read the expected bytes: a key is the field number times 8 plus the wire type, so 19 is
// field 3 with type 1, eight fixed bytes, and 3a 00 is field 7 as a message of length 0. Keys
// above 127 take two bytes: b0 01 is 48 + 128 = 176, field 22 as a varint.
std::vector<EncodeCase> encode_cases() {
  // A negative int32 is sign-extended to 64 bits, and at seven bits a byte that takes ten bytes,
  // the last one 01; as a uint32 the same 32 bits fit in five, ending in 0f. In the storage case
  // d0 05 gives 80 + 5 * 128 = 720 after four zero groups, and 720 * 2^28 is 193273528320.
  return {
      {"all defaults give an empty message", [] { return std::make_unique<::navigation::PingResponse>(); }, ""},
      {"present empty nested message",
       [] {
         auto m = std::make_unique<::navigation::GpsUpdate>();
         // Makes the field present without setting anything in it, so a key and a zero length are
         // still written.
         m->mutable_position();
         return m;
       },
       "0a 00"},
      {"negative zero double omitted",
       [] {
         auto m = std::make_unique<::navigation::GpsUpdate>();
         // Protobuf's own C++ serializer tests the bits of a double and would write -0.0; here it
         // counts as the default and leaves no bytes.
         m->set_speed_kmh(-0.0);
         m->set_heading_deg(1.5);
         return m;
       },
       "19 " + double_hex(1.5)},
      {"negative zero inside nested and repeated messages omitted",
       [] {
         auto m = std::make_unique<::routing::CalculateRouteV2Response>();
         m->mutable_summary()->set_distance_m(-0.0);
         m->add_legs()->set_distance_m(-0.0);
         return m;
       },
       "3a 00 42 00"},
      {"negative zero float omitted",
       [] {
         auto m = std::make_unique<::navigation::TlmRecord>();
         m->set_gps_altitude_m(-0.0f);
         m->set_soc_percent(50.0f);
         return m;
       },
       "45 00 00 48 42"},
      {"repeated doubles are packed and keep negative zero",
       [] {
         auto m = std::make_unique<::routing::CalculateRouteV2Response>();
         m->add_geometry(1.0);
         // Dropping this element would shorten the list, so it stays: the length is 10 in hex, two
         // doubles of eight bytes.
         m->add_geometry(-0.0);
         return m;
       },
       "22 10 " + double_hex(1.0) + " " + double_hex(-0.0)},
      {"negative int32 is ten bytes",
       [] {
         auto m = std::make_unique<::admin::GetJobResponse>();
         m->set_job_id("x");
         m->set_exit_code(-1);
         m->set_message("Job not found");
         return m;
       },
       "12 01 78 48 ff ff ff ff ff ff ff ff ff 01 52 0d 4a 6f 62 20 6e 6f 74 20 66 6f 75 6e 64"},
      {"the same bits in a uint32 are five bytes",
       [] {
         auto m = std::make_unique<::routing::CalculateRouteV2Response>();
         m->add_highway_codes(0xffffffffu);
         return m;
       },
       "4a 05 ff ff ff ff 0f"},
      {"uint64 with all bits set",
       [] {
         auto m = std::make_unique<::navigation::VehicleTelemetryUpdate>();
         m->set_vehicle_counter_22(std::numeric_limits<std::uint64_t>::max());
         m->set_status_byte_43(200);
         return m;
       },
       "b0 01 ff ff ff ff ff ff ff ff ff 01 d8 02 c8 01"},
      {"invalid trip slot is a present empty element",
       [] {
         auto m = std::make_unique<::navigation::VehicleTelemetryUpdate>();
         m->set_vehicle_value_44(-1000.0);
         // Adds an element with nothing set. It must stay as 92 03 00, field 50 with length 0, or
         // later elements would move up.
         m->add_trip_meters();
         return m;
       },
       "e1 02 00 00 00 00 00 40 8f c0 92 03 00"},
      {"storage capacity",
       [] {
         auto m = std::make_unique<::navigation::TlmStorageStatsResponse>();
         m->set_capacity_bytes(193'273'528'320ULL);
         return m;
       },
       "20 80 80 80 80 d0 05"},
      {"search hit code -1",
       [] {
         auto m = std::make_unique<::routing::SearchHit>();
         m->set_extra_code(-1);
         return m;
       },
       "20 ff ff ff ff ff ff ff ff ff 01"},
  };
}

TEST(GrpcEncode, GoldenBytes) {
  for (const auto& c : encode_cases()) {
    auto message = c.build();
    EXPECT_EQ(encoded_hex(*message), c.expected_hex) << c.name;
  }
}

TEST(GrpcEncode, NegativeZeroIsClearedOnlyInSingularFields) {
  ::routing::EvRouteLeg leg;
  leg.set_battery_end_kwh(-0.0);
  leg.add_geometry(-0.0);
  clear_negative_zeros(leg);
  // signbit is needed because -0.0 == 0.0 holds, so a plain comparison could not tell a cleared
  // field from an untouched one.
  EXPECT_FALSE(std::signbit(leg.battery_end_kwh()));
  EXPECT_TRUE(std::signbit(leg.geometry(0)));
}

// ---- decoding ---------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  std::string input_hex;
  // The failure text; empty when the input decodes.
  std::string error;
  // When it decodes: the message encoded again (checks the values read).
  std::string reencoded_hex;
};

template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> type() {
  return [] { return std::make_unique<M>(); };
}

// Accepted inputs that need a trace: 08 81 80 80 80 10 is 1 + 16 * 2^28 = 2^32 + 1, of which a
// 32-bit field keeps 1. 0a 03 0a 01 73 0a 03 2a 01 70 holds field 1 twice with three bytes each,
// and the two merge into one message of six. 08 01 08 02 and 0a 02 01 02 both give the list 1, 2,
// which is written packed.
std::vector<DecodeCase> decode_cases() {
  // A field name follows this prefix when the fault lies in a known field, innermost first with
  // its parents behind it: RouteWaypoint.label comes before CalculateRouteV2Request.waypoints. A
  // broken key or an unknown field has no name to give, so the reason follows directly.
  const std::string prefix = "failed to decode Protobuf message: ";
  // Among the refused inputs, 22 03 announces three bytes of packed doubles, which is no multiple
  // of eight. ed a0 80 would be U+D800, a surrogate, which UTF-8 excludes. 13 opens a group for
  // field 2 and 1c closes one for field 3, so the pair does not match; 13 08 01 14 closes the
  // right one and is skipped whole.
  return {
      {"plain string", type<::navigation::PingRequest>(), "0a 02 68 69", "", "0a 02 68 69"},
      {"zero-length input is all defaults", type<::routing::CalculateRouteV2Request>(), "", "", ""},
      {"unknown tag skipped", type<::navigation::PingRequest>(), "10 05 0a 02 68 69", "", "0a 02 68 69"},
      {"fields of an empty type skipped", type<::admin::GetHealthRequest>(), "08 01 12 01 61 19 00 00 00 00 00 00 00 00",
       "", ""},
      {"last scalar wins", type<::navigation::PingRequest>(), "0a 01 61 0a 01 62", "", "0a 01 62"},
      {"ten-byte negative int32", type<::navigation::GetTileRequest>(), "08 ff ff ff ff ff ff ff ff ff 01", "",
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"32-bit field keeps the low bits", type<::navigation::ResetTripMeterRequest>(), "08 81 80 80 80 10", "", "08 01"},
      {"any non-zero varint is true", type<::navigation::TlmSetAutoRecordRequest>(), "08 02", "", "08 01"},
      {"packed repeated", type<::routing::EstimateRouteTimesV2Request>(), "0a 02 01 02", "", "0a 02 01 02"},
      {"unpacked repeated", type<::routing::EstimateRouteTimesV2Request>(), "08 01 08 02", "", "0a 02 01 02"},
      {"nested message occurrences merge", type<::routing::SetRoutePlanRequest>(), "0a 03 0a 01 73 0a 03 2a 01 70", "",
       "0a 06 0a 01 73 2a 01 70"},
      {"unknown fields inside nested messages are dropped", type<::routing::SetRoutePlanRequest>(),
       "0a 08 0a 01 73 2a 01 70 48 01", "", "0a 06 0a 01 73 2a 01 70"},
      {"wrong wire type on a known string", type<::navigation::PingRequest>(), "08 05",
       prefix + "PingRequest.message: invalid wire type: Varint (expected LengthDelimited)", ""},
      {"wrong wire type on a known double", type<::navigation::StreamGpsRequest>(), "08 01",
       prefix + "StreamGpsRequest.update_interval_seconds: invalid wire type: Varint (expected SixtyFourBit)", ""},
      {"invalid UTF-8", type<::navigation::PingRequest>(), "0a 02 ff fe",
       prefix + "PingRequest.message: invalid string value: data is not UTF-8 encoded", ""},
      {"invalid UTF-8 one level down", type<::routing::CalculateRouteV2Request>(), "12 04 1a 02 ff fe",
       prefix + "RouteWaypoint.label: CalculateRouteV2Request.waypoints: invalid string value: data is not UTF-8 encoded",
       ""},
      {"invalid UTF-8 two levels down", type<::navigation::SetTripMetersStateRequest>(), "0a 05 1a 03 0a 01 c0",
       prefix +
           "TripMeterDto.name: TripMetersStateDto.trip_a: SetTripMetersStateRequest.state: invalid string value: data is "
           "not UTF-8 encoded",
       ""},
      {"surrogate code point is not UTF-8", type<::navigation::PingRequest>(), "0a 03 ed a0 80",
       prefix + "PingRequest.message: invalid string value: data is not UTF-8 encoded", ""},
      {"truncated string", type<::navigation::PingRequest>(), "0a 05 68",
       prefix + "PingRequest.message: unexpected end of input", ""},
      {"truncated key", type<::navigation::PingRequest>(), "80", prefix + "unexpected end of input", ""},
      {"truncated double", type<::navigation::StreamGpsRequest>(), "09 00 00",
       prefix + "StreamGpsRequest.update_interval_seconds: unexpected end of input", ""},
      {"truncated unknown field", type<::navigation::PingRequest>(), "1a 04 00", prefix + "unexpected end of input", ""},
      {"truncated packed run", type<::routing::EstimateRouteTimesV2Request>(), "0a 02 01 80",
       prefix + "EstimateRouteTimesV2Request.route_node_ids: unexpected end of input", ""},
      {"packed doubles of a broken length", type<::routing::CalculateRouteV2Response>(), "22 03 00 00 00",
       prefix + "CalculateRouteV2Response.geometry: unexpected end of input", ""},
      {"tag 0", type<::navigation::PingRequest>(), "00 01", prefix + "invalid tag value: 0", ""},
      {"wire type 6", type<::navigation::PingRequest>(), "0e", prefix + "invalid wire type value: 6", ""},
      {"wire type 7", type<::navigation::PingRequest>(), "0f", prefix + "invalid wire type value: 7", ""},
      {"varint over ten bytes", type<::navigation::GetTileRequest>(), "08 ff ff ff ff ff ff ff ff ff ff 01",
       prefix + "GetTileRequest.zoom: invalid varint: more than 10 bytes", ""},
      {"stray end-group", type<::navigation::PingRequest>(), "0c", prefix + "unexpected end-group tag", ""},
      {"unknown group skipped", type<::navigation::PingRequest>(), "13 08 01 14 0a 01 61", "", "0a 01 61"},
      {"mismatched end-group", type<::navigation::PingRequest>(), "13 1c", prefix + "unexpected end-group tag", ""},
  };
}

TEST(GrpcDecode, Table) {
  for (const auto& c : decode_cases()) {
    auto message = c.make();
    // A named string, because the span only views its bytes and they must live until decoding
    // ends.
    const std::string input = hex_bytes(c.input_hex);
    const Status status = decode_message(span_of(input), *message);
    if (c.error.empty()) {
      EXPECT_TRUE(status.is_ok()) << c.name << ": " << status.message();
      // Protobuf's own serializer is used instead of encode_message, so the check rests on
      // decoding alone. It would write unknown fields that had been kept, so their absence shows
      // that they were dropped.
      EXPECT_EQ(to_hex(message->SerializeAsString()), c.reencoded_hex) << c.name;
    } else {
      EXPECT_EQ(status.code(), StatusCode::Internal) << c.name;
      EXPECT_EQ(status.message(), c.error) << c.name;
    }
  }
}

// Unknown groups nest; past the depth limit the input is refused.
std::string nested_groups(int depth) {
  // All groups open before the first one closes: depth 2 gives 13 13 14 14. Ends match starts, so
  // only the depth can be at fault.
  std::string out;
  for (int i = 0; i < depth; ++i) out += '\x13';  // field 2, start group
  for (int i = 0; i < depth; ++i) out += '\x14';  // field 2, end group
  return out;
}

TEST(GrpcDecode, RecursionLimit) {
  ::navigation::PingRequest ok_message;
  // PingRequest has no field 2, so the groups are skipped as unknown. 100 levels are the most
  // accepted, and 101 fail.
  const std::string within = nested_groups(100);
  EXPECT_TRUE(decode_message(span_of(within), ok_message).is_ok());

  ::navigation::PingRequest too_deep;
  const std::string beyond = nested_groups(101);
  const Status status = decode_message(span_of(beyond), too_deep);
  EXPECT_EQ(status.message(), "failed to decode Protobuf message: recursion limit reached");
}

TEST(GrpcDecode, MapEntriesWithoutKeyOrValueAndDuplicates) {
  // {gpx_file: ""} (no value), {"": "v"} (no key), then key "k" twice: the last value wins.
  const std::string input = hex_bytes(
      "1a 0a 0a 08 67 70 78 5f 66 69 6c 65"
      " 1a 03 12 01 76"
      " 1a 06 0a 01 6b 12 01 31"
      " 1a 06 0a 01 6b 12 01 32");
  ::admin::StartJobRequest request;
  // A map entry travels as a message with the key in field 1 and the value in field 2. 1a 03 12 01
  // 76 has only the value "v", so its key is the empty string; an entry with only a key gets the
  // empty value.
  ASSERT_TRUE(decode_message(span_of(input), request).is_ok());
  const auto& parameters = request.parameters();
  // Four entries arrive, but "k" comes twice and counts once.
  ASSERT_EQ(parameters.size(), 3u);
  EXPECT_EQ(parameters.at("gpx_file"), "");
  EXPECT_EQ(parameters.at(""), "v");
  EXPECT_EQ(parameters.at("k"), "2");
}

TEST(GrpcDecode, InvalidUtf8InMapValue) {
  // The first entry for "k" is valid with an empty value and the second holds the byte ff, so a
  // good entry for the same key does not hide the bad one.
  const std::string input = hex_bytes("1a 05 0a 01 6b 12 00 1a 06 0a 01 6b 12 01 ff");
  ::admin::StartJobRequest request;
  const Status status = decode_message(span_of(input), request);
  EXPECT_EQ(status.code(), StatusCode::Internal);
  // Only the end is compared, which leaves open how the entry itself is named.
  EXPECT_TRUE(status.message().ends_with("StartJobRequest.parameters: invalid string value: data is not UTF-8 encoded"))
      << status.message();
}

}  // namespace
}  // namespace vantrel::rpc
