// The strict artifact-document reader. nlohmann's SAX parser does the JSON grammar
// (and rejects what RFC 8259 rejects); this file checks the record rules that a
// generic parser cannot see: kinds, required, repeated and unknown keys.

#include "routing_store/document.hpp"

#include <cassert>
#include <cmath>
#include <iterator>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantrel/common/decimal.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/unicode.hpp"

namespace routing_store {

using vantrel::common::Error;
using vantrel::common::fail;
using vantrel::common::Result;

namespace {

bool digits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<UtcTimestamp> parse_rfc3339(std::string_view text) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t first = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;  // digits past nanoseconds add nothing
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  int offset_s = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_s = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // Local time minus the offset is UTC; second 60 carries into the next minute.
  const std::int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - offset_s;
  return UtcTimestamp{seconds, nanos};
}

namespace document {

struct Scalar {
  enum class Type : std::uint8_t { Bool, Negative, Unsigned, Float, String, Composite };
  Type type;
  bool boolean = false;
  std::int64_t negative = 0;  // a literal with a minus sign ("-0" arrives as 0)
  std::uint64_t unsigned_value = 0;
  double number = 0;          // Float: strtod of the literal
  std::string_view literal{};  // Float: the literal as written
  std::string* text = nullptr;
};

namespace {

template <class T>
const char* store_integer(T& slot, Scalar& value, const char* expected) {
  switch (value.type) {
    case Scalar::Type::Unsigned:
      if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return expected;
      slot = static_cast<T>(value.unsigned_value);
      return nullptr;
    case Scalar::Type::Negative:
      // "-0" is refused too: an integer key is never written with a sign on zero.
      if constexpr (std::is_signed_v<T>) {
        if (value.negative == 0) return expected;
        slot = value.negative;
        return nullptr;
      } else {
        return expected;
      }
    default:
      return expected;
  }
}

}  // namespace

const char* store(std::string& slot, Scalar& value) {
  if (value.type != Scalar::Type::String) return "a string";
  slot = std::move(*value.text);
  return nullptr;
}

const char* store(bool& slot, Scalar& value) {
  if (value.type != Scalar::Type::Bool) return "a boolean";
  slot = value.boolean;
  return nullptr;
}

const char* store(std::uint16_t& slot, Scalar& value) {
  return store_integer(slot, value, "an unsigned 16-bit integer");
}
const char* store(std::uint32_t& slot, Scalar& value) {
  return store_integer(slot, value, "an unsigned 32-bit integer");
}
const char* store(std::uint64_t& slot, Scalar& value) {
  return store_integer(slot, value, "an unsigned 64-bit integer");
}
const char* store(std::int64_t& slot, Scalar& value) {
  return store_integer(slot, value, "a signed 64-bit integer");
}

namespace {

// Rounded straight from the decimal literal: going through double could round twice.
// Any JSON number reads: one whose nearest float lies beyond the float range rounds
// to infinity of its sign, as IEEE rounding gives (users of the value decide what an
// infinite value means, as they do for a large finite one).
const char* float_from_literal(float& slot, const Scalar& value) {
  if (const auto parsed = vantrel::common::decimal_to_f32(value.literal)) {
    slot = *parsed;
    return nullptr;
  }
  if (std::isfinite(value.number) && std::fabs(value.number) > std::numeric_limits<float>::max()) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    slot = value.number > 0 ? kInfinity : -kInfinity;
    return nullptr;
  }
  return "a number";
}

template <class F>
const char* store_float(F& slot, Scalar& value) {
  switch (value.type) {
    case Scalar::Type::Unsigned:
      slot = static_cast<F>(value.unsigned_value);
      return nullptr;
    case Scalar::Type::Negative:
      slot = value.negative == 0 ? F(-0.0) : static_cast<F>(value.negative);
      return nullptr;
    case Scalar::Type::Float:
      if constexpr (std::is_same_v<F, float>) {
        return float_from_literal(slot, value);
      } else {
        slot = value.number;  // strtod rounds the literal once; overflow was refused by the parser
        return nullptr;
      }
    default:
      return "a number";
  }
}

}  // namespace

const char* store(double& slot, Scalar& value) { return store_float(slot, value); }
const char* store(float& slot, Scalar& value) { return store_float(slot, value); }

const char* store(UtcTimestamp& slot, Scalar& value) {
  constexpr const char* expected = "an RFC 3339 date and time";
  if (value.type != Scalar::Type::String) return expected;
  auto parsed = parse_rfc3339(*value.text);
  if (!parsed) return expected;
  slot = *parsed;
  return nullptr;
}

namespace {

// 1-based line and column (in characters) of the byte at `index`.
std::pair<size_t, size_t> line_and_column(std::string_view text, size_t index) {
  index = std::min(index, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = 1;
  for (size_t i = line_start; i < index; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return {line, column};
}

// Walks the text and records how far the parser has read, so that a breach found in a
// SAX event can be placed.
class TrackingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

private:
  const char* p_;
  const char** mark_;
};

constexpr int kUnknownKey = -2;
constexpr int kNoKey = -1;

class Reader {
public:
  using json = nlohmann::json;

  Reader(std::string_view text, const Target& target) : text_(text), target_(target), read_to_(text.data()) {
    frames_.reserve(8);
  }

  Result<void> run() {
    if (text_.starts_with("\xEF\xBB\xBF")) return breach_at("byte-order mark before the document", 1);
    if (text_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return breach_at("the document is empty", text_.size() + 1);  // where a value was due
    }
    const TrackingIterator first(text_.data(), &read_to_);
    const TrackingIterator last(text_.data() + text_.size(), &read_to_);
    const bool ok = json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return fail(std::move(error_));
    return {};
  }

  // SAX interface.
  bool null() {
    if (skipping()) return true;
    if (in_scalar_list()) return scalar_list_breach();
    Frame* frame = record_frame_for_value();
    if (!frame) return false;
    const int index = take_pending(*frame);
    if (index == kUnknownKey) return true;
    const FieldSpec& field = frame->schema->fields[static_cast<size_t>(index)];
    if (field.presence == Presence::Optional) return true;
    return breach(fmt::format("key \"{}\" must not be null", field.key), false);
  }
  bool boolean(bool value) {
    Scalar s{Scalar::Type::Bool};
    s.boolean = value;
    return scalar(s, false);
  }
  bool number_integer(json::number_integer_t value) {
    Scalar s{Scalar::Type::Negative};
    s.negative = value;
    return scalar(s, true);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Scalar s{Scalar::Type::Unsigned};
    s.unsigned_value = value;
    return scalar(s, true);
  }
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    Scalar s{Scalar::Type::Float};
    s.number = value;
    s.literal = literal;
    return scalar(s, true);
  }
  bool string(json::string_t& value) {
    Scalar s{Scalar::Type::String};
    s.text = &value;
    return scalar(s, false);
  }
  bool binary(json::binary_t&) { return breach("binary value", false); }

  bool start_object(std::size_t) {
    if (skipping()) return ++skip_depth_, true;
    if (frames_.empty()) {
      if (target_.append) return breach("expected a JSON array as the document", false);
      frames_.push_back(Frame{target_.schema, target_.object});
      return true;
    }
    Frame& top = frames_.back();
    if (top.scalars) return scalar_list_breach();
    if (top.is_list) {
      void* element = top.append(top.object);
      frames_.push_back(Frame{top.schema, element});
      return true;
    }
    const int index = take_pending(top);
    if (index == kUnknownKey) return ++skip_depth_, true;
    const FieldSpec& field = top.schema->fields[static_cast<size_t>(index)];
    if (!field.nested) return wrong_kind(top, field);
    frames_.push_back(Frame{field.element, field.nested(top.object)});
    return true;
  }

  bool key(json::string_t& name) {
    if (skipping()) return true;
    Frame& frame = frames_.back();
    const auto fields = frame.schema->fields;
    // Keys mostly come in table order: start looking after the previous one.
    const size_t n = fields.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (frame.next_guess + k) % n;
      if (fields[i].key != name) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (frame.seen & bit) return breach(fmt::format("duplicate key \"{}\"", fields[i].key), false);
      frame.seen |= bit;
      frame.pending = static_cast<int>(i);
      frame.next_guess = i + 1;
      return true;
    }
    frame.pending = kUnknownKey;
    return true;
  }

  bool end_object() {
    if (skipping()) return --skip_depth_, true;
    const Frame& frame = frames_.back();
    const auto fields = frame.schema->fields;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::Required && !(frame.seen & (std::uint64_t{1} << i))) {
        return breach(fmt::format("missing key \"{}\"", fields[i].key), false);
      }
    }
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) return ++skip_depth_, true;
    if (frames_.empty()) {
      if (!target_.append) return breach("expected a JSON object as the document", false);
      frames_.push_back(Frame{target_.schema, target_.object, target_.append, true});
      return true;
    }
    Frame& top = frames_.back();
    if (top.scalars) return scalar_list_breach();
    if (top.is_list) return breach("expected a JSON object as list element", false);
    const int index = take_pending(top);
    if (index == kUnknownKey) return ++skip_depth_, true;
    const FieldSpec& field = top.schema->fields[static_cast<size_t>(index)];
    if (field.append_scalar) {
      frames_.push_back(Frame{nullptr, top.object, nullptr, true});
      frames_.back().scalars = &field;
      return true;
    }
    if (!field.append) return wrong_kind(top, field);
    frames_.push_back(Frame{field.element, top.object, field.append, true});
    return true;
  }

  bool end_array() {
    if (skipping()) return --skip_depth_, true;
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    std::string_view what = ex.what();
    if (const size_t close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      if (const size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    error_ = Error(place(what, position));
    return false;
  }

private:
  struct Frame {
    const RecordSchema* schema;  // the record's schema, or the list element's
    void* object;                // the record; for a list, what `append` appends to
    void* (*append)(void*) = nullptr;
    bool is_list = false;
    const FieldSpec* scalars = nullptr;  // a list of scalars: its key
    std::uint64_t seen = 0;
    int pending = kNoKey;
    size_t next_guess = 0;
  };

  bool skipping() const { return skip_depth_ > 0; }

  // The record frame whose pending key receives a scalar; null (with the breach noted)
  // when a scalar stands where a record is needed.
  Frame* record_frame_for_value() {
    if (frames_.empty()) {
      breach(target_.append ? "expected a JSON array as the document" : "expected a JSON object as the document",
             false);
      return nullptr;
    }
    if (frames_.back().is_list) {
      breach("expected a JSON object as list element", false);
      return nullptr;
    }
    return &frames_.back();
  }

  static int take_pending(Frame& frame) {
    assert(frame.pending != kNoKey);  // the parser gives a key before each member value
    return std::exchange(frame.pending, kNoKey);
  }

  bool scalar(Scalar& value, bool is_number) {
    if (skipping()) return true;
    if (in_scalar_list()) {
      const Frame& list = frames_.back();
      if (const char* expected = list.scalars->append_scalar(list.object, value)) {
        return breach(fmt::format("expected {} as element of key \"{}\"", expected, list.scalars->key), is_number);
      }
      return true;
    }
    Frame* frame = record_frame_for_value();
    if (!frame) return false;
    const int index = take_pending(*frame);
    if (index == kUnknownKey) return true;
    const FieldSpec& field = frame->schema->fields[static_cast<size_t>(index)];
    if (!field.assign) return breach(expected_composite(field), is_number);
    if (const char* expected = field.assign(frame->object, value)) {
      return breach(fmt::format("expected {} for key \"{}\"", expected, field.key), is_number);
    }
    return true;
  }

  bool in_scalar_list() const { return !frames_.empty() && frames_.back().scalars != nullptr; }

  // Null, an object or an array as an element of a list of scalars.
  bool scalar_list_breach() {
    const Frame& list = frames_.back();
    Scalar composite{Scalar::Type::Composite};
    const char* expected = list.scalars->append_scalar(list.object, composite);
    return breach(fmt::format("expected {} as element of key \"{}\"", expected, list.scalars->key), false);
  }

  static std::string expected_composite(const FieldSpec& field) {
    return fmt::format("expected a JSON {} for key \"{}\"", field.nested ? "object" : "array", field.key);
  }

  // A value of the wrong kind for a list or record key, or an object or array given
  // to a scalar key: the key's own store names what it expected.
  bool wrong_kind(const Frame& frame, const FieldSpec& field) {
    if (!field.assign) return breach(expected_composite(field), false);
    Scalar composite{Scalar::Type::Composite};
    return breach(fmt::format("expected {} for key \"{}\"", field.assign(frame.object, composite), field.key),
                  false);
  }

  // Notes a breach found at the token just read. A number is only known to end when the
  // character after it has been read: step back over that one.
  bool breach(std::string what, bool after_number) {
    size_t read = static_cast<size_t>(read_to_ - text_.data());
    if (after_number && read > 0 && (text_[read - 1] < '0' || text_[read - 1] > '9')) --read;
    error_ = Error(place(what, read));
    return false;
  }

  Result<void> breach_at(std::string_view what, size_t read) { return fail(place(what, read)); }

  // `read` counts the characters read; the breach is at the last of them.
  std::string place(std::string_view what, size_t read) const {
    const auto [line, column] = line_and_column(text_, read > 0 ? read - 1 : 0);
    return fmt::format("{} at line {}, column {}", what, line, column);
  }

  std::string_view text_;
  Target target_;
  const char* read_to_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  Error error_{""};
};

}  // namespace

Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = vantrel::common::read_regular_file(path);
  if (!text) return text;
  if (!vantrel::common::is_valid_utf8(*text)) return fail("the file is not valid UTF-8");
  return text;
}

Result<void> parse(std::string_view text, const Target& target) {
  assert(target.schema->fields.size() <= 64);
  Reader reader(text, target);
  return reader.run();
}

Result<void> load(const std::filesystem::path& path, std::string_view name, const Target& target) {
  auto text = read_text(path);
  if (!text) {
    return fail(std::move(text.error()).context(fmt::format("Failed to read {}: {}", name, vantrel::common::path_text(path))));
  }
  auto parsed = parse(*text, target);
  if (!parsed) {
    return fail(std::move(parsed.error()).context(fmt::format("Failed to parse {}: {}", name, vantrel::common::path_text(path))));
  }
  return {};
}

}  // namespace document
}  // namespace routing_store
