/*
 * Walks the bytes of a protobuf message against its descriptor without building the message, and
 * reports the first error with the fields that lead to it. The helpers take the read pointer by
 * reference, so each one consumes its bytes and leaves the cursor at the next key, while nested
 * messages and packed runs are walked within the bounds of their own payload. A failing step
 * records the cause and returns false, and each enclosing message adds its field on the way out.
 * Unknown fields are noted and skipped, but their structure must still be sound.
 */
#include "grpc/wire_check.hpp"

#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "vantrel/common/unicode.hpp"

namespace vantrel::rpc {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

std::string_view wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case Varint: return "Varint";
    case Fixed64: return "SixtyFourBit";
    case LengthDelimited: return "LengthDelimited";
    case StartGroup: return "StartGroup";
    case EndGroup: return "EndGroup";
    case Fixed32: return "ThirtyTwoBit";
  }
  return "invalid";
}

// For a repeated numeric field this is the type of a single element; known_field accepts the
// packed form separately.
std::uint32_t declared_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return Fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return Fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return LengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return StartGroup;
    default: return Varint;  // the integer kinds, bool and enums
  }
}

enum class VarintRead { Ok, Truncated, TooLong };

// Takes seven bits per byte, lowest group first, until a byte without the high bit: AC 02 gives
// 0x2C + (2 << 7) = 300. The tenth byte is shifted by 63, the largest shift a 64-bit value allows,
// so an eleventh is refused.
VarintRead read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return VarintRead::Truncated;
    const std::uint8_t byte = *p++;
    out |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return VarintRead::Ok;
  }
  return VarintRead::TooLong;
}

constexpr std::string_view truncated_cause = "unexpected end of input";
constexpr std::string_view long_varint_cause = "invalid varint: more than 10 bytes";

class Walker {
public:
  bool saw_unknown = false;
  std::vector<std::string> places;  // innermost first
  std::string cause;

  bool message(const std::uint8_t* p, const std::uint8_t* end, const Descriptor& type, int depth) {
    while (p < end) {
      std::uint32_t number = 0;
      std::uint32_t wire_type = 0;
      if (!key(p, end, number, wire_type)) return false;
      // Skipping a group consumes its end tag too, so an end tag that shows up here has no start
      // in this message.
      if (wire_type == EndGroup) return fail("unexpected end-group tag");
      // The cast cannot turn negative: key limits the raw value to 32 bits and shifts three of
      // them away.
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr) {
        saw_unknown = true;
        if (!skip(p, end, number, wire_type, depth)) return false;
        continue;
      }
      if (!known_field(p, end, *field, wire_type, depth)) {
        // Added after the nested call has failed, so the deepest field comes first and each outer
        // message appends its own as the recursion unwinds.
        places.push_back(fmt::format("{}.{}", type.name(), field->name()));
        return false;
      }
    }
    return true;
  }

private:
  bool fail(std::string_view text) {
    cause = text;
    return false;
  }

  bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
    switch (read_varint(p, end, value)) {
      case VarintRead::Ok: return true;
      case VarintRead::Truncated: return fail(truncated_cause);
      case VarintRead::TooLong: return fail(long_varint_cause);
    }
    return false;
  }

  // Splits a key into the field number and, in the low three bits, the wire type: 0x0A is field 1
  // with type 2, length-delimited.
  bool key(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& number, std::uint32_t& wire_type) {
    std::uint64_t raw = 0;
    if (!varint(p, end, raw)) return false;
    if (raw > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("invalid key value: {}", raw));
    number = static_cast<std::uint32_t>(raw >> 3);
    wire_type = static_cast<std::uint32_t>(raw & 7);
    if (number == 0) return fail("invalid tag value: 0");
    if (wire_type > Fixed32) return fail(fmt::format("invalid wire type value: {}", wire_type));
    return true;
  }

  bool fixed(const std::uint8_t*& p, const std::uint8_t* end, std::size_t size) {
    // Compares with the bytes left instead of advancing first, so the pointer does not move beyond
    // the end.
    if (static_cast<std::size_t>(end - p) < size) return fail(truncated_cause);
    p += size;
    return true;
  }

  bool length_delimited(const std::uint8_t*& p, const std::uint8_t* end, std::span<const std::uint8_t>& payload) {
    std::uint64_t length = 0;
    if (!varint(p, end, length)) return false;
    // Checked in 64 bits before the narrowing and the advance, as a declared length can be far
    // larger than the input.
    if (length > static_cast<std::uint64_t>(end - p)) return fail(truncated_cause);
    payload = {p, static_cast<std::size_t>(length)};
    p += length;
    return true;
  }

  bool known_field(const std::uint8_t*& p, const std::uint8_t* end, const FieldDescriptor& field,
                   std::uint32_t wire_type, int depth) {
    const std::uint32_t declared = declared_wire_type(field);
    // A repeated numeric field may arrive packed or as single values, whichever way it was
    // declared. A singular one is not packable, so a length-delimited value for it is a wire type
    // error.
    const bool packed = wire_type == LengthDelimited && declared != LengthDelimited && field.is_packable();
    if (wire_type != declared && !packed) {
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type), wire_type_name(declared)));
    }
    std::uint64_t ignored = 0;
    switch (wire_type) {
      case Varint: return varint(p, end, ignored);
      case Fixed64: return fixed(p, end, 8);
      case Fixed32: return fixed(p, end, 4);
      // A known group is checked for structure alone: the fields inside are not looked up, so
      // unknown ones among them leave saw_unknown as it is.
      case StartGroup: return skip(p, end, static_cast<std::uint32_t>(field.number()), wire_type, depth);
      default: break;
    }
    std::span<const std::uint8_t> payload;
    if (!length_delimited(p, end, payload)) return false;
    if (packed) return packed_values(payload, declared);
    switch (field.type()) {
      case FieldDescriptor::TYPE_STRING:
        if (!common::is_valid_utf8({reinterpret_cast<const char*>(payload.data()), payload.size()})) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        return true;
      case FieldDescriptor::TYPE_MESSAGE:
        // The outermost message has depth 0; nested messages and groups draw on the same limit,
        // which bounds the recursion on the call stack.
        if (depth + 1 > max_wire_depth) return fail("recursion limit reached");
        return message(payload.data(), payload.data() + payload.size(), *field.message_type(), depth + 1);
      default: return true;  // bytes
    }
  }

  // A packed run holds whole values of the element's wire type, back to back.
  bool packed_values(std::span<const std::uint8_t> payload, std::uint32_t element_wire_type) {
    // Size 0 stands for varints, which have to be read one by one. Fixed sizes need just a
    // division: 10 bytes of 4-byte values leave 2 over and count as truncated. An empty run passes
    // either way.
    const std::size_t size = element_wire_type == Fixed64 ? 8 : element_wire_type == Fixed32 ? 4 : 0;
    if (size != 0) {
      if (payload.size() % size != 0) return fail(truncated_cause);
      return true;
    }
    const std::uint8_t* p = payload.data();
    const std::uint8_t* end = p + payload.size();
    std::uint64_t ignored = 0;
    while (p < end) {
      if (!varint(p, end, ignored)) return false;
    }
    return true;
  }

  // Moves past one value whose key has already been read. The field number matters for groups
  // alone, where the end tag must repeat it.
  bool skip(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t number, std::uint32_t wire_type, int depth) {
    std::uint64_t ignored = 0;
    std::span<const std::uint8_t> payload;
    switch (wire_type) {
      case Varint: return varint(p, end, ignored);
      case Fixed64: return fixed(p, end, 8);
      case Fixed32: return fixed(p, end, 4);
      case LengthDelimited: return length_delimited(p, end, payload);
      case StartGroup: {
        if (depth + 1 > max_wire_depth) return fail("recursion limit reached");
        for (;;) {
          if (p == end) return fail(truncated_cause);
          std::uint32_t inner_number = 0;
          std::uint32_t inner_wire_type = 0;
          if (!key(p, end, inner_number, inner_wire_type)) return false;
          // Inner groups consume their own end tags in the recursive call, so an end tag seen at
          // this level has to close this group.
          if (inner_wire_type == EndGroup) {
            if (inner_number != number) return fail("unexpected end-group tag");
            return true;
          }
          if (!skip(p, end, inner_number, inner_wire_type, depth + 1)) return false;
        }
      }
      default: return fail("unexpected end-group tag");
    }
  }
};

}  // namespace

WireCheck check_wire(std::span<const std::uint8_t> bytes, const Descriptor& type) {
  Walker walker;
  WireCheck result;
  // Empty input is valid, as the loop in message does not run.
  result.ok = walker.message(bytes.data(), bytes.data() + bytes.size(), type, 0);
  // Copied on failure as well; it then covers the fields reached before the error.
  result.saw_unknown_fields = walker.saw_unknown;
  if (!result.ok) {
    // Bad text in field name of Inner, held by field child of Outer, reads "Inner.name:
    // Outer.child: invalid string value: data is not UTF-8 encoded".
    for (const auto& place : walker.places) {
      result.error += place;
      result.error += ": ";
    }
    result.error += walker.cause;
  }
  return result;
}

}  // namespace vantrel::rpc
