// The charger-overlay manifest and record file.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "document_test_support.hpp"
#include "fixtures/artifact_writer.hpp"
#include "fixtures/scratch_dir.hpp"
#include "routing_store/charger_overlay.hpp"

using namespace routing_store;
using document_test::Members;
using document_test::object_text;
using vantrel::fixtures::ScratchDir;

namespace {

// Values are raw JSON text, so a string carries its own quotes inside the C++ literal. These six
// keys are enough for a record to load.
const Members kRecord = {{"id", "12"},          {"source", "\"fixture\""},  {"lat", "47"},
                         {"lon", "8.25"},       {"is_fast_ac", "false"},    {"is_fast_dc", "true"}};

// An entry in changes replaces the value of that key, and the value "-" drops the key. The extra
// text goes in verbatim before the closing brace, so it has to start with its own comma.
std::string record(const Members& changes = {}, const std::string& extra = "") {
  return object_text(kRecord, changes, extra);
}

TEST(ChargerOverlayRecords, ReadsRecordsInFileOrder) {
  ScratchDir dir;
  // The unknown key "extra" appears twice on purpose: repeats are an error only for keys the
  // schema knows. The two power_kw values differ, 150 and 150.5, so mixing up the record's key
  // with the offer's would show.
  const std::string full = record(
      {{"id", "7"}},
      R"(, "power_kw": 150, "connector_offers": [{"plug": "ccs", "count": 4, "power_kw": 150.5}],)"
      R"( "type2_max_kw": 22, "type2_cable_max_kw": null, "operator": "Lumivolt", "network": "Roamgate",)"
      R"( "plug_types": "CCS, Type2", "nearest_node_id": -3, "nearest_edge_from_node": 1,)"
      R"( "nearest_edge_to_node": 2, "edge_offset_m": 12.5, "extra": {"a": [1, 2]}, "extra": {"a": [1, 2]})");
  const auto records =
      load_charger_overlay_records(dir.write("r.json", "[" + record() + ",\n" + full + ", " + record() + "]"));
  ASSERT_TRUE(records) << records.error().debug();
  ASSERT_EQ(records->size(), 3u);

  // is_fast_ac is not set here, so the comparison also relies on its default being false, the
  // value in kRecord.
  ChargerOverlayRecord bare;
  bare.id = 12;
  bare.source = "fixture";
  bare.lat = 47.0;
  bare.lon = 8.25;
  bare.is_fast_dc = true;
  EXPECT_EQ((*records)[0], bare);  // no connector_offers: empty list; no power
  EXPECT_EQ((*records)[2], bare);  // repeated ids both read

  // Starting from bare works because the full record changes only the id among the basic keys.
  ChargerOverlayRecord expected = bare;
  expected.id = 7;
  expected.power_kw = 150.0f;
  // 150.5 and 12.5 have exact float representations, so comparing with == is sound.
  expected.connector_offers = {{"ccs", 4, 150.5f}};
  expected.type2_max_kw = 22.0f;
  expected.operator_name = "Lumivolt";
  expected.network = "Roamgate";
  expected.plug_types = "CCS, Type2";
  expected.nearest_node_id = -3;
  expected.nearest_edge_from_node = 1;
  expected.nearest_edge_to_node = 2;
  expected.edge_offset_m = 12.5f;
  EXPECT_EQ((*records)[1], expected);
}

// Loading is all or nothing: in "id with fraction" the first record is good, yet the call returns
// an error and no records.
TEST(ChargerOverlayRecords, OneBadRecordFailsTheFile) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // A null still counts as an occurrence of its key, so power_kw given as null twice is a
  // duplicate. Values are checked for kind and not for plausibility: latitude 123 and power -5
  // both load.
  const std::vector<Case> cases = {
      {"empty array", "[]", true},
      {"object at the top", "{}", false},
      {"record object at the top", record(), false},
      {"power null", "[" + record({}, R"(, "power_kw": null)") + "]", true},
      {"power null twice", "[" + record({}, R"(, "power_kw": null, "power_kw": null)") + "]", false},
      {"connector offers null", "[" + record({}, R"(, "connector_offers": null)") + "]", false},
      {"offer without power", "[" + record({}, R"(, "connector_offers": [{"plug": "ccs", "count": 1}])") + "]", false},
      {"offer without count", "[" + record({}, R"(, "connector_offers": [{"plug": "ccs", "power_kw": 1}])") + "]",
       false},
      {"offer count -1", "[" + record({}, R"(, "connector_offers": [{"plug": "a", "count": -1, "power_kw": 1}])") + "]",
       false},
      {"id with fraction", "[" + record() + ", " + record({{"id", "12.0"}}) + "]", false},
      {"id with exponent", "[" + record({{"id", "1e1"}}) + "]", false},
      {"id as string", "[" + record({{"id", "\"12\""}}) + "]", false},
      {"is_fast_dc missing", "[" + record({{"is_fast_dc", "-"}}) + "]", false},
      {"is_fast_ac as number", "[" + record({{"is_fast_ac", "1"}}) + "]", false},
      {"element not a record", "[" + record() + ", 5]", false},
      {"negative power, odd coordinates", "[" + record({{"lat", "123"}}, R"(, "power_kw": -5)") + "]", true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const auto path = dir.write("r.json", c.text);
    const auto records = load_charger_overlay_records(path);
    EXPECT_EQ(records.has_value(), c.loads) << c.name << (records ? "" : ": " + records.error().debug());
    // All failing cases here are valid UTF-8, so they get past reading and must report the parse
    // step.
    if (!records) {
      EXPECT_EQ(records.error().message(), "Failed to parse charger overlay records: " + path.string()) << c.name;
    }
  }
  // The bytes C0 AF are an overlong encoding, which UTF-8 forbids. That is detected before any
  // JSON is parsed, hence "read" in the message instead of "parse".
  const auto bad_utf8 = dir.write("u.json", "[" + record({{"source", "\"\xC0\xAF\""}}) + "]");
  EXPECT_EQ(load_charger_overlay_records(bad_utf8).error().message(),
            "Failed to read charger overlay records: " + bad_utf8.string());
}

TEST(ChargerOverlayManifest, KeysAndContexts) {
  ScratchDir dir;
  // 12:00 at offset +02:00 is 10:00 UTC, the instant expected below.
  const Members manifest = {{"schema_version", "1"},
                            {"created_at", "\"2024-03-01T12:00:00+02:00\""},
                            {"source_label", "\"fixture\""},
                            {"target_db", "\"db\""},
                            {"overlay_file", "\"chargers.json\""}};
  const auto plain = load_charger_overlay_manifest(dir.write("m.json", object_text(manifest)));
  ASSERT_TRUE(plain) << plain.error().debug();
  // The initializer is positional, so it depends on the member order of ChargerOverlayManifest.
  // The nullopt is routing_manifest, whose key is absent from this text.
  EXPECT_EQ(*plain, (ChargerOverlayManifest{1, *parse_rfc3339("2024-03-01T10:00:00Z"), "fixture", "db",
                                            std::nullopt, "chargers.json"}));
  const auto with_routing =
      load_charger_overlay_manifest(dir.write("m.json", object_text(manifest, {}, R"(, "routing_manifest": "r.json")")));
  ASSERT_TRUE(with_routing);
  EXPECT_EQ(with_routing->routing_manifest, "r.json");

  // The value "-" removes the required overlay_file key, which makes this a parse failure; the
  // path that was never written fails in the read step.
  const auto no_overlay = dir.write("m.json", object_text(manifest, {{"overlay_file", "-"}}));
  EXPECT_EQ(load_charger_overlay_manifest(no_overlay).error().message(),
            "Failed to parse charger manifest: " + no_overlay.string());
  const auto missing = dir.path() / "none.json";
  EXPECT_EQ(load_charger_overlay_manifest(missing).error().message(),
            "Failed to read charger manifest: " + missing.string());
}

TEST(ChargerOverlay, FixtureWriterRoundTrips) {
  ScratchDir dir;
  const auto stations = vantrel::fixtures::generate_chargers(50, 7);
  // The writer produces the manifest and the record file it names. The manifest has to be loaded
  // first, because overlay_file gives the record file's name relative to the scratch directory.
  vantrel::fixtures::write_charger_overlay(dir.path() / "overlay.json", stations);
  const auto manifest = load_charger_overlay_manifest(dir.path() / "overlay.json");
  ASSERT_TRUE(manifest) << manifest.error().debug();
  const auto records = load_charger_overlay_records(dir.path() / manifest->overlay_file);
  ASSERT_TRUE(records) << records.error().debug();
  // A fatal check, because the loop indexes records by the positions of stations.
  ASSERT_EQ(records->size(), stations.size());
  for (size_t i = 0; i < stations.size(); ++i) {
    // Exact equality on lat and power_kw requires the writer to print enough digits for each
    // number to read back unchanged. Connector offers are compared by count only.
    EXPECT_EQ((*records)[i].id, stations[i].id);
    EXPECT_EQ((*records)[i].lat, stations[i].lat);
    EXPECT_EQ((*records)[i].power_kw, stations[i].power_kw);
    EXPECT_EQ((*records)[i].operator_name, stations[i].operator_name);
    EXPECT_EQ((*records)[i].plug_types, stations[i].plug_types);
    EXPECT_EQ((*records)[i].connector_offers.size(), stations[i].connectors.size());
  }
}

}  // namespace
