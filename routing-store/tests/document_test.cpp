// The reading rules shared by every artifact document, exercised through the
// core-search manifest (text, optional text, u16, u32, u64, timestamp keys) and the
// charger records (i64, f64, f32, boolean and list keys).

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "document_test_support.hpp"
#include "fixtures/scratch_dir.hpp"
#include "routing_store/charger_overlay.hpp"
#include "routing_store/core_search_manifest.hpp"
#include "routing_store/document.hpp"
#include "routing_store/manifest.hpp"

using namespace routing_store;
using vantrel::fixtures::ScratchDir;

namespace {

// Parse and Read are the two failing steps: Read covers file access and invalid UTF-8, Parse
// covers JSON grammar and the key rules.
enum class Outcome { Loads, Parse, Read };

// The step is recognised only by how the outermost message begins. Any other failure text counts
// as Parse, so the callers that care also compare the full message.
template <class T>
Outcome outcome(const vantrel::common::Result<T>& result) {
  if (result) return Outcome::Loads;
  return result.error().message().starts_with("Failed to read") ? Outcome::Read : Outcome::Parse;
}

using document_test::Members;

// A core-search manifest with its eight required keys.
std::string search_manifest(const Members& changes = {}, const std::string& extra = "") {
  // The optional keys text_file and lexical_bucket_count are left out, so a test can add them
  // through extra without creating a duplicate.
  return document_test::object_text({{"schema_version", "1"},
                                     {"created_at", "\"2024-01-01T00:00:00Z\""},
                                     {"source_label", "\"osm\""},
                                     {"target_db", "\"db\""},
                                     {"docs_file", "\"docs.bin\""},
                                     {"lexical_file", "\"lex.bin\""},
                                     {"doc_count", "1"},
                                     {"token_count", "7"}},
                                    changes, extra);
}

// Takes raw JSON text, so "5" is a number and "\"5\"" a string. A lone "-" drops the key, while
// "-1" and "-0" are written as they stand.
std::string with_count(const std::string& doc_count) { return search_manifest({{"doc_count", doc_count}}); }

// The text is a whole document, so a case can also break the grammar outside the object.
struct RuleCase {
  const char* name;
  std::string text;
  Outcome expected;
};

TEST(DocumentRules, ReadsOnlyWhatTheRulesAllow) {
  const std::vector<RuleCase> cases = {
      {"plain", search_manifest(), Outcome::Loads},
      // Integer kinds: no fraction, no exponent, no string, exact range, no sign on zero.
      {"integer with fraction", with_count("5.0"), Outcome::Parse},
      {"integer with exponent", with_count("5e0"), Outcome::Parse},
      {"integer exponent form", with_count("1.5e6"), Outcome::Parse},
      {"integer as string", with_count("\"5\""), Outcome::Parse},
      {"unsigned negative", with_count("-1"), Outcome::Parse},
      {"minus zero", with_count("-0"), Outcome::Parse},
      {"u64 max", with_count("18446744073709551615"), Outcome::Loads},
      {"u64 max + 1", with_count("18446744073709551616"), Outcome::Parse},
      {"u32 max", search_manifest({{"schema_version", "4294967295"}}), Outcome::Loads},
      {"u32 max + 1", search_manifest({{"schema_version", "4294967296"}}), Outcome::Parse},
      {"u16 max", search_manifest({}, R"(, "lexical_bucket_count": 65535)"), Outcome::Loads},
      {"u16 max + 1", search_manifest({}, R"(, "lexical_bucket_count": 65536)"), Outcome::Parse},
      {"optional integer null", search_manifest({}, R"(, "lexical_bucket_count": null)"), Outcome::Loads},
      // Null, missing, repeated and unknown keys.
      {"required key missing", with_count("-"), Outcome::Parse},
      {"required text null", search_manifest({{"docs_file", "null"}}), Outcome::Parse},
      {"optional text null", search_manifest({}, R"(, "text_file": null)"), Outcome::Loads},
      {"optional twice, first null", search_manifest({}, R"(, "text_file": null, "text_file": "t")"), Outcome::Parse},
      {"required twice", search_manifest({}, R"(, "doc_count": 1)"), Outcome::Parse},
      {"key matched after unescaping", search_manifest({}, R"(, "\u0064oc_count": 2)"), Outcome::Parse},
      {"unknown nested value, twice", search_manifest({}, R"(, "x": {"a": [1, {}]}, "x": {"a": [1, {}]})"),
       Outcome::Loads},
      {"text given a number", search_manifest({{"source_label", "5"}}), Outcome::Parse},
      {"text given an object", search_manifest({{"source_label", "{}"}}), Outcome::Parse},
      {"text given an array", search_manifest({{"source_label", "[\"s\"]"}}), Outcome::Parse},
      {"timestamp not a date", search_manifest({{"created_at", "\"yesterday\""}}), Outcome::Parse},
      {"timestamp as number", search_manifest({{"created_at", "1704067200"}}), Outcome::Parse},
      // Document grammar.
      {"two objects", search_manifest() + "{}", Outcome::Parse},
      {"trailing line breaks", search_manifest() + "\n \r\n", Outcome::Loads},
      {"trailing form feed", search_manifest() + "\f", Outcome::Parse},
      {"byte-order mark", "\xEF\xBB\xBF" + search_manifest(), Outcome::Parse},
      {"empty", "", Outcome::Parse},
      {"only whitespace", " \n\t ", Outcome::Parse},
      {"truncated", search_manifest().substr(0, 40), Outcome::Parse},
      {"array at the top", "[" + search_manifest() + "]", Outcome::Parse},
      {"comment", "/* c */" + search_manifest(), Outcome::Parse},
      {"trailing comma", search_manifest({}, ","), Outcome::Parse},
      {"single quotes", search_manifest({}, ", 'x': 1"), Outcome::Parse},
      {"NaN", search_manifest({}, R"(, "x": NaN)"), Outcome::Parse},
      {"leading zero", with_count("01"), Outcome::Parse},
      {"leading plus", with_count("+1"), Outcome::Parse},
      {"bare fraction", search_manifest({}, R"(, "x": .5)"), Outcome::Parse},
      {"lone surrogate in a known key", search_manifest({}, R"(, "text_file": "\ud800")"), Outcome::Parse},
      {"lone surrogate in an unknown key", search_manifest({}, R"(, "x": ["\udc00"])"), Outcome::Parse},
      {"surrogate pair", search_manifest({}, R"(, "text_file": "\ud83d\ude00")"), Outcome::Loads},
      // Step 1 failures.
      {"invalid UTF-8 in a known key", search_manifest({}, ", \"text_file\": \"\xFF\""), Outcome::Read},
      {"invalid UTF-8 in an unknown key", search_manifest({}, ", \"x\": {\"y\": \"\xC3\"}"), Outcome::Read},
  };
  ScratchDir dir;
  for (const RuleCase& c : cases) {
    const auto path = dir.write("search.json", c.text);
    const auto loaded = load_core_search_manifest(path);
    EXPECT_EQ(outcome(loaded), c.expected) << c.name << ": " << (loaded ? "" : loaded.error().debug());
    if (!loaded) {
      // The step word comes from the expected outcome, not the actual one, so a failure in the
      // wrong step also shows up as a message mismatch.
      const std::string step = c.expected == Outcome::Read ? "read" : "parse";
      EXPECT_EQ(loaded.error().message(), "Failed to " + step + " core search manifest: " + path.string()) << c.name;
    }
  }
}

TEST(DocumentRules, ReadsNumbersAsTheirKind) {
  ScratchDir dir;
  // The fields text follows six complete keys and must begin with a comma. Each call writes the
  // same records.json, which is fine because the file is loaded before the lambda returns.
  const auto records = [&](const std::string& fields) {
    return load_charger_overlay_records(dir.write("records.json", R"([{"id": 1, "source": "s", "lat": 1, "lon": 2,)"
                                                                  R"( "is_fast_ac": true, "is_fast_dc": false)" +
                                                                      fields + "}]"));
  };
  // Float kinds take integers ("lat": 1); f32 rounds straight from the decimal text:
  // this literal lies just above the midpoint between 1 and the next float, and its
  // nearest double is that midpoint, so a detour through double would give 1.
  const auto read =
      records(R"(, "power_kw": 1.00000005960464477539062500001, "edge_offset_m": 1e-50, "type2_max_kw": -0)")
          .value();
  EXPECT_EQ(read[0].lat, 1.0);
  // The expected value is 1 + 2^-23, the next float above 1. Going through double would land on
  // the tie 1 + 2^-24, and round-half-to-even would then give 1.
  EXPECT_EQ(*read[0].power_kw, std::nextafter(1.0f, 2.0f));
  // 1e-50 lies below the smallest subnormal float, about 1.4e-45. Underflow rounds to zero and is
  // not an error.
  EXPECT_EQ(*read[0].edge_offset_m, 0.0f);
  // Float kinds accept -0 and keep its sign, unlike integer kinds, which refuse it. signbit is
  // needed because -0.0f == 0.0f holds.
  EXPECT_TRUE(std::signbit(*read[0].type2_max_kw));

  struct Case {
    const char* fields;
    Outcome expected;
  };
  // The signed range is exact at both ends: -2^63 and 2^63 - 1 load, and 2^63 fails. 1e400 exceeds
  // even a double, so it is an error, whereas 1e39 below still fits a double and merely overflows
  // the float.
  const Case cases[] = {
      {R"(, "nearest_node_id": -9223372036854775808)", Outcome::Loads},
      {R"(, "nearest_node_id": 9223372036854775807)", Outcome::Loads},
      {R"(, "nearest_node_id": 9223372036854775808)", Outcome::Parse},
      {R"(, "power_kw": 3.4028235e38)", Outcome::Loads},
      {R"(, "power_kw": 1e400)", Outcome::Parse},  // beyond what the JSON reader holds as a number
      {R"(, "power_kw": "22")", Outcome::Parse},
      {R"(, "power_kw": true)", Outcome::Parse},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(records(c.fields)), c.expected) << c.fields;

  // A 32-bit float key takes any number, rounded: beyond the float range that is
  // infinity; just below the rounding boundary it is the largest float.
  const auto beyond =
      records(R"(, "power_kw": 1e39, "type2_max_kw": -1e39, "type2_cable_max_kw": 3.4028235e38, )"
              R"("connector_offers": [{"plug": "ccs", "count": 1, "power_kw": 5e38}])");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(beyond) << beyond.error().debug();
  const auto& wide = (*beyond)[0];
  EXPECT_EQ(*wide.power_kw, std::numeric_limits<float>::infinity());
  EXPECT_EQ(*wide.type2_max_kw, -std::numeric_limits<float>::infinity());
  // The literal is slightly above the largest float but nearer to it than to the rounding boundary
  // near 3.40282357e38, so it rounds down to max.
  EXPECT_EQ(*wide.type2_cable_max_kw, std::numeric_limits<float>::max());
  // The same rounding applies to a float key inside a list element, not just to the record's own
  // keys.
  EXPECT_EQ(wide.connector_offers.at(0).power_kw, std::numeric_limits<float>::infinity());
}

// Pins the exact wording and position of causes, so rewording a message or changing how columns
// are counted breaks this test.
TEST(DocumentRules, CausesNamePlaceAndBreach) {
  ScratchDir dir;
  struct Case {
    std::string text;
    std::string cause;
  };
  // The position is the last character of the offending key or scalar: in the first case the
  // closing quote of the second "doc_count" is column 13. A missing key is reported at the closing
  // brace, and only one is named, although that document lacks several. Columns count characters,
  // not bytes: with the two-byte é counted once, null ends at column 36. The comma after 1.5 is
  // never reached, since the wrong kind is reported first.
  const std::vector<Case> cases = {
      {"{\n  \"doc_count\": 1,\n  \"doc_count\": 2\n}", "duplicate key \"doc_count\" at line 3, column 13"},
      {"{\"schema_version\": 1\n}", "missing key \"created_at\" at line 2, column 1"},
      {"{\n \"doc_count\": 1.5,\n}", "expected an unsigned 64-bit integer for key \"doc_count\" at line 2, column 17"},
      {"{\n \"text_file\": \"é\", \"docs_file\": null}", "key \"docs_file\" must not be null at line 2, column 36"},
      {"\xEF\xBB\xBF{}", "byte-order mark before the document at line 1, column 1"},
      {"  \n", "the document is empty at line 2, column 1"},
      {"[]", "expected a JSON object as the document at line 1, column 1"},
  };
  for (const Case& c : cases) {
    const auto loaded = load_core_search_manifest(dir.write("m.json", c.text));
    ASSERT_FALSE(loaded) << c.text;
    const auto chain = loaded.error().chain();
    // The chain runs from the outside in: entry 0 is the "Failed to parse" context with the path,
    // entry 1 the cause.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], c.cause);
  }
  // Syntax errors come from the JSON parser, placed the same way.
  const auto syntax = load_core_search_manifest(dir.write("m.json", "{\n  \"a\": tru }"));
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().root().ends_with("at line 2, column 11")) << syntax.error().root();
  EXPECT_TRUE(syntax.error().root().starts_with("syntax error")) << syntax.error().root();
}

TEST(DocumentRules, ReadErrorsKeepTheCauseAndShowThePathLossily) {
  ScratchDir dir;
  // Only the path is formed and no file is created, so opening it fails with ENOENT, which is os
  // error 2.
  const auto missing = dir.path() / "nope.json";
  const auto loaded = load_manifest(missing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain(),
            (std::vector<std::string>{"Failed to read manifest: " + missing.string(),
                                      "No such file or directory (os error 2)"}));
  // A directory exists but cannot be read as a document, so it has to fail in the read step as
  // well.
  const auto of_dir = load_manifest(dir.path());
  ASSERT_FALSE(of_dir);
  EXPECT_EQ(of_dir.error().message(), "Failed to read manifest: " + dir.path().string());

  // The byte E9 on its own is not valid UTF-8. The file must still be opened under its raw name,
  // and "{}" then fails in the parse step for lack of required keys. In the message the byte
  // appears as U+FFFD, encoded as EF BF BD.
  const auto odd = dir.write("caf\xE9.json", "{}");
  const auto parsed = load_charger_overlay_manifest(odd);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(),
            "Failed to parse charger manifest: " + dir.path().string() + "/caf\xEF\xBF\xBD.json");
}

// A timestamp is whole seconds since 1970 plus nanoseconds, already shifted to UTC; malformed text
// gives nullopt.
TEST(Rfc3339, ReadsInstantsInUtc) {
  struct Case {
    const char* text;
    std::optional<UtcTimestamp> expected;
  };
  // The offset is subtracted: 02:00 at +02:00 is midnight UTC, and 22:30 at -01:30 is the same
  // instant. Nanoseconds count forward even before 1970, so half a second before the epoch is {-1,
  // 500'000'000}. Digits after the ninth are cut off, not rounded: .123456789987 gives
  // 123'456'789. Second 60 becomes the first second of the next day, while 61 is refused. 1900 is
  // no leap year, being divisible by 100 but not by 400.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", UtcTimestamp{0, 0}},
      {"2024-01-01T02:00:00+02:00", UtcTimestamp{1704067200, 0}},
      {"2024-01-01T00:00:00Z", UtcTimestamp{1704067200, 0}},
      {"2023-12-31T22:30:00-01:30", UtcTimestamp{1704067200, 0}},
      {"1969-12-31T23:59:59.5Z", UtcTimestamp{-1, 500'000'000}},
      {"2024-01-01T00:00:00.123456789987z", UtcTimestamp{1704067200, 123'456'789}},
      {"2024-01-01t00:00:00.1-00:00", UtcTimestamp{1704067200, 100'000'000}},
      {"0000-01-01T00:00:00Z", UtcTimestamp{-62167219200, 0}},
      {"9999-12-31T23:59:59.999999999Z", UtcTimestamp{253402300799, 999'999'999}},
      {"9999-12-31T23:59:59-23:59", UtcTimestamp{253402300799 + 86340, 0}},
      {"2016-12-31T23:59:60Z", UtcTimestamp{1483228800, 0}},
      {"2024-02-29T00:00:00Z", UtcTimestamp{1709164800, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0200", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

}  // namespace

namespace nested_test {

// value starts at 0, which the cases below rely on when the document has no inner record.
struct Inner {
  std::string name;
  double value = 0;
};
// Holds the same record type once directly and once in a list, so both go through one schema.
struct Outer {
  Inner inner;
  std::vector<Inner> list;
};

using document::field;
using document::FieldSpec;
using document::list_field;
using document::Presence;
using document::record_field;
using document::RecordSchema;

// DefaultEmpty lets the key be absent, leaving the string empty, but refuses null. Required
// refuses both.
constexpr FieldSpec kInnerFields[] = {
    field<&Inner::name>("name", Presence::DefaultEmpty),
    field<&Inner::value>("value", Presence::Required),
};
constexpr RecordSchema kInnerSchema{kInnerFields};
// Optional accepts an absent key as well as null, and the member then keeps its default.
constexpr FieldSpec kOuterFields[] = {
    record_field<&Outer::inner>("inner", Presence::Optional, kInnerSchema),
    list_field<&Outer::list>("list", Presence::Optional, kInnerSchema),
};
constexpr RecordSchema kOuterSchema{kOuterFields};

// Required and duplicate checks apply per object: the first case has "value" in inner and again in
// a list element, and loads.
TEST(DocumentRules, NestedRecordsKeepTheRulesOfTheirOwnKeys) {
  struct Case {
    const char* text;
    // The whole message is compared, because document::parse is called directly and adds no file
    // context.
    const char* cause;  // null: loads
    double inner_value = 0;
  };
  // A missing key is reported at the brace closing its own record: column 23 ends the inner
  // object, not the document. A second "inner" is refused at its key, in column 31, before its
  // null value matters. A wrong kind that is an object or array is placed at its opening bracket.
  const Case cases[] = {
      {R"({"inner": {"value": 2.5}, "list": [{"value": 1}]})", nullptr, 2.5},
      {R"({"inner": null, "list": null})", nullptr},
      {"{}", nullptr},
      {R"({"inner": {"name": "a"}})", "missing key \"value\" at line 1, column 23"},
      {R"({"inner": {"name": null, "value": 1}})", "key \"name\" must not be null at line 1, column 23"},
      {R"({"inner": {"value": 1, "value": 1}})", "duplicate key \"value\" at line 1, column 30"},
      {R"({"inner": {"value": 1}, "inner": null})", "duplicate key \"inner\" at line 1, column 31"},
      {R"({"inner": 5})", "expected a JSON object for key \"inner\" at line 1, column 11"},
      {R"({"inner": []})", "expected a JSON object for key \"inner\" at line 1, column 11"},
      {R"({"list": {}})", "expected a JSON array for key \"list\" at line 1, column 10"},
  };
  for (const Case& c : cases) {
    // parse writes into this object through the pointer, so each case needs a fresh one; values
    // from an earlier case would otherwise remain.
    Outer outer;
    const auto parsed = document::parse(c.text, {&kOuterSchema, &outer});
    if (c.cause == nullptr) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      // Only inner.value is compared. For the list, the check is that the document loads.
      EXPECT_EQ(outer.inner.value, c.inner_value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.cause) << c.text;
    }
  }
}

}  // namespace nested_test

namespace scalar_list_test {

// One text list and one integer list, so element checks are exercised for two scalar kinds.
struct Tagged {
  std::vector<std::string> tags;
  std::vector<std::int64_t> counts;
};

using document::FieldSpec;
using document::Presence;
using document::RecordSchema;
using document::scalar_list_field;

// Both keys may be absent. They differ on null: counts accepts it and stays empty, while tags
// reports an error.
constexpr FieldSpec kTaggedFields[] = {
    scalar_list_field<&Tagged::tags>("tags", Presence::DefaultEmpty),
    scalar_list_field<&Tagged::counts>("counts", Presence::Optional),
};
constexpr RecordSchema kTaggedSchema{kTaggedFields};

// An element must have exactly the list's kind. Null is refused as an element even in an Optional
// list's sibling, since Presence governs the key and not its elements.
TEST(DocumentRules, ListsOfScalarsTakeOnlyTheirKind) {
  struct Case {
    const char* text;
    const char* cause;  // null: loads
    // The empty defaults are also the expected lists for documents that omit the keys or give null
    // or [].
    std::vector<std::string> tags = {};
    std::vector<std::int64_t> counts = {};
  };
  // Element errors say "as element of key" and point to the element. In ["a", null] the null fills
  // columns 16 to 19 and is reported at 19, its last character; a nested array or object is
  // reported at its opening bracket, column 11.
  const Case cases[] = {
      {R"({"tags": ["a", "b"], "counts": [1, -2]})", nullptr, {"a", "b"}, {1, -2}},
      {R"({"tags": [], "counts": null})", nullptr},
      {"{}", nullptr},
      {R"({"tags": ["a", 1]})", "expected a string as element of key \"tags\" at line 1, column 16"},
      {R"({"tags": ["a", null]})", "expected a string as element of key \"tags\" at line 1, column 19"},
      {R"({"tags": [["a"]]})", "expected a string as element of key \"tags\" at line 1, column 11"},
      {R"({"tags": [{}]})", "expected a string as element of key \"tags\" at line 1, column 11"},
      {R"({"counts": [1.5]})", "expected a signed 64-bit integer as element of key \"counts\" at line 1, column 15"},
      {R"({"tags": null})", "key \"tags\" must not be null at line 1, column 13"},
      {R"({"tags": "a"})", "expected a JSON array for key \"tags\" at line 1, column 12"},
      {R"({"tags": {}})", "expected a JSON array for key \"tags\" at line 1, column 10"},
  };
  for (const Case& c : cases) {
    // A new target per case, so the list comparisons see only what this document supplied.
    Tagged tagged;
    const auto parsed = document::parse(c.text, {&kTaggedSchema, &tagged});
    if (c.cause == nullptr) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(tagged.tags, c.tags) << c.text;
      EXPECT_EQ(tagged.counts, c.counts) << c.text;
    } else {
      // A fatal check, because reading error() below presupposes that parsing failed.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.cause) << c.text;
    }
  }
}

}  // namespace scalar_list_test
