#pragma once
// The strict reader shared by every artifact document (manifests, charger records).
//
// A document loads whole or not at all, in two steps with a context message each:
// "Failed to read {name}: {path}" when the file cannot be read or is not UTF-8, and
// "Failed to parse {name}: {path}" for any breach of the JSON grammar or of the
// record's key table. The cause beneath names the breach with its line and column.
//
// A record type describes its keys once, as a `RecordSchema`:
//
//   constexpr FieldSpec kFields[] = {
//       field<&PartitionMeta::id>("id", Presence::Required),
//       field<&PartitionMeta::min_lat>("min_lat", Presence::Required), ...};
//   constexpr RecordSchema kSchema{kFields};
//
// The member's type gives the value kind: std::string (text), bool, std::uint16_t,
// std::uint32_t, std::uint64_t, std::int64_t (integers: no fraction, no exponent, exact
// range), double and float (any JSON number; float is rounded directly from the
// decimal text, to infinity beyond its range), UtcTimestamp (RFC 3339), std::optional of these, a nested record
// (`record_field`), std::vector of records (`list_field`) and std::vector of one of
// the scalar kinds (`scalar_list_field`).

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/common/error.hpp"

namespace routing_store {

// An instant in UTC. Seconds and nanoseconds rather than one nanosecond count, so that
// every year from 0000 to 9999 fits.
struct UtcTimestamp {
  std::int64_t seconds = 0;        // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;   // 0 to 999,999,999
  auto operator<=>(const UtcTimestamp&) const = default;
};

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". The offset is
// applied; second 60 (a leap second) reads as the first second of the next minute;
// fractions beyond nanoseconds are cut. Lower-case "t" and "z" are accepted, as
// RFC 3339 allows. None when the text is not such a date-time or names no real date.
std::optional<UtcTimestamp> parse_rfc3339(std::string_view text);

namespace document {

// One JSON scalar handed to a field; see the reader.
struct Scalar;

enum class Presence : std::uint8_t {
  Required,      // absent or null fails the document
  Optional,      // absent or null leaves the field empty (a record: default-constructed)
  DefaultEmpty,  // absent leaves the field's default (a list: empty), null fails the document
};

struct RecordSchema;

struct FieldSpec {
  std::string_view key;
  Presence presence;
  // Scalar fields: stores the value, or returns what was expected instead.
  const char* (*assign)(void* record, Scalar& value) = nullptr;
  // List fields: the element's schema, and a function that appends a default element.
  // Record fields: the nested record's schema, and a function that gives the record.
  const RecordSchema* element = nullptr;
  void* (*append)(void* record) = nullptr;
  void* (*nested)(void* record) = nullptr;
  // Lists of scalars: appends the value to the list, or returns what was expected.
  const char* (*append_scalar)(void* record, Scalar& value) = nullptr;
};

struct RecordSchema {
  std::span<const FieldSpec> fields;  // at most 64
};

// Stores `value` in the slot, or returns what was expected (e.g. "an unsigned 32-bit
// integer") when the value is not of the slot's kind.
const char* store(std::string& slot, Scalar& value);
const char* store(bool& slot, Scalar& value);
const char* store(std::uint16_t& slot, Scalar& value);
const char* store(std::uint32_t& slot, Scalar& value);
const char* store(std::uint64_t& slot, Scalar& value);
const char* store(std::int64_t& slot, Scalar& value);
const char* store(double& slot, Scalar& value);
const char* store(float& slot, Scalar& value);
const char* store(UtcTimestamp& slot, Scalar& value);
template <class T>
const char* store(std::optional<T>& slot, Scalar& value) {
  T held{};
  if (const char* expected = store(held, value)) return expected;
  slot = std::move(held);
  return nullptr;
}

namespace detail {
template <class M>
struct member;
template <class R, class T>
struct member<T R::*> {
  using record = R;
  using type = T;
};

template <auto Member>
const char* assign(void* record, Scalar& value) {
  using R = typename member<decltype(Member)>::record;
  return store(static_cast<R*>(record)->*Member, value);
}

template <auto Member>
void* append(void* record) {
  using R = typename member<decltype(Member)>::record;
  return &(static_cast<R*>(record)->*Member).emplace_back();
}

template <auto Member>
void* nested(void* record) {
  using R = typename member<decltype(Member)>::record;
  return &(static_cast<R*>(record)->*Member);
}

template <auto Member>
const char* append_scalar(void* record, Scalar& value) {
  using R = typename member<decltype(Member)>::record;
  auto& list = static_cast<R*>(record)->*Member;
  typename std::remove_reference_t<decltype(list)>::value_type element{};
  if (const char* expected = store(element, value)) return expected;
  list.push_back(std::move(element));
  return nullptr;
}

template <class R>
void* append_to_vector(void* list) {
  return &static_cast<std::vector<R>*>(list)->emplace_back();
}
}  // namespace detail

template <auto Member>
constexpr FieldSpec field(std::string_view key, Presence presence) {
  return FieldSpec{key, presence, &detail::assign<Member>, nullptr, nullptr};
}

template <auto Member>
constexpr FieldSpec list_field(std::string_view key, Presence presence, const RecordSchema& element) {
  return FieldSpec{key, presence, nullptr, &element, &detail::append<Member>};
}

template <auto Member>
constexpr FieldSpec scalar_list_field(std::string_view key, Presence presence) {
  return FieldSpec{key, presence, nullptr, nullptr, nullptr, nullptr, &detail::append_scalar<Member>};
}

template <auto Member>
constexpr FieldSpec record_field(std::string_view key, Presence presence, const RecordSchema& schema) {
  return FieldSpec{key, presence, nullptr, &schema, nullptr, &detail::nested<Member>};
}

// Where a document's value goes: one record, or a list of records (`append` adds one).
struct Target {
  const RecordSchema* schema;
  void* object;
  void* (*append)(void* list) = nullptr;
};

// The target of a document that is a list of records.
template <class R>
Target list_target(std::vector<R>& records, const RecordSchema& schema) {
  return Target{&schema, &records, &detail::append_to_vector<R>};
}

// Step 1: the whole file as text. Fails with the file system's error, or when the bytes
// are not valid UTF-8.
vantrel::common::Result<std::string> read_text(const std::filesystem::path& path);

// Step 2: parses `text` as one document into the target (freshly constructed). On
// failure the target holds a partial value that the caller must drop.
vantrel::common::Result<void> parse(std::string_view text, const Target& target);

// Both steps with the document's two contexts ("Failed to read {name}: {path}",
// "Failed to parse {name}: {path}").
vantrel::common::Result<void> load(const std::filesystem::path& path, std::string_view name, const Target& target);

template <class R>
vantrel::common::Result<R> load_record(const std::filesystem::path& path, std::string_view name,
                                       const RecordSchema& schema) {
  R record{};
  if (auto loaded = load(path, name, Target{&schema, &record}); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return record;
}

template <class R>
vantrel::common::Result<std::vector<R>> load_record_list(const std::filesystem::path& path,
                                                         std::string_view name,
                                                         const RecordSchema& schema) {
  std::vector<R> records;
  if (auto loaded = load(path, name, list_target(records, schema)); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return records;
}

}  // namespace document
}  // namespace routing_store
