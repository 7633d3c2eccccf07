#pragma once
// A check of protobuf wire bytes against a message type, run before protobuf's
// own parser. The generated parser accepts a known field sent with the wrong wire
// type (it keeps it as an unknown field) and reports failures without saying
// where; this walk rejects every malformed input and names the place, one
// "Message.field" part per nesting level, innermost first.

#include <cstdint>
#include <span>
#include <string>

namespace google::protobuf {
class Descriptor;
}

namespace vantrel::rpc {

struct WireCheck {
  bool ok = true;
  // On failure: "RouteWaypoint.label: CalculateRouteV2Request.waypoints: invalid string
  // value: data is not UTF-8 encoded" (the places, then the cause).
  std::string error;
  // Fields the type does not declare were skipped somewhere in the input.
  bool saw_unknown_fields = false;
};

// Nesting deeper than this many messages or groups fails with "recursion limit reached".
inline constexpr int max_wire_depth = 100;

WireCheck check_wire(std::span<const std::uint8_t> bytes, const google::protobuf::Descriptor& type);

}  // namespace vantrel::rpc
