// The routing manifest and the core-search manifest: their key tables and values.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "document_test_support.hpp"
#include "fixtures/artifact_writer.hpp"
#include "fixtures/scratch_dir.hpp"
#include "routing_store/core_search_manifest.hpp"
#include "routing_store/manifest.hpp"

using namespace routing_store;
using vantrel::fixtures::ScratchDir;

namespace {

using document_test::Members;
using document_test::object_text;

// Values are raw JSON, so strings carry their own quotes. The box mixes whole numbers and
// fractions, and checksum is a key that the expected PartitionMeta values below do not mention.
const Members kPartition = {{"id", "\"p1\""},          {"file", "\"parts/p1.vlmr\""}, {"min_lat", "47"},
                            {"min_lon", "8.5"},        {"max_lat", "48.25"},          {"max_lon", "9"},
                            {"node_count", "10"},      {"edge_count", "20"},          {"checksum", "\"x\""}};

// Starts from a document that loads with no partitions. object_text only touches keys already in
// this list, so a change can replace or drop a member, but a key that is not listed here is
// ignored.
std::string routing_manifest(const Members& changes = {}) {
  return object_text({{"schema_version", "3"},
                      {"created_at", "\"2024-05-01T12:00:00+02:00\""},
                      {"batch_id", "42"},
                      {"source_label", "\"osm\""},
                      {"region_label", "\"alps\""},
                      {"target_db", "\"routing\""},
                      {"graph_file", "\"g.vlmr\""},
                      {"coarse_graph_file", "\"/abs/coarse.vlmr\""},
                      {"partitions", "[]"}},
                     changes);
}

// A manifest with a good partition and one changed by `changes`.
std::string with_partition(const Members& changes) {
  // The untouched partition comes first, so a load that fails does so because of the second one,
  // which shows that a single bad entry rejects the whole file.
  return routing_manifest({{"partitions", "[" + object_text(kPartition) + ", " + object_text(kPartition, changes) + "]"}});
}

TEST(RoutingManifest, ReadsKeysAsWritten) {
  ScratchDir dir;
  // The second entry repeats id p1, has min_lat 60 above max_lat 40, writes its box as whole
  // numbers and leaves out checksum, so one entry covers several tolerated oddities.
  const std::string second =
      R"({"id": "p1", "file": "b", "min_lat": 60, "min_lon": 50, "max_lat": 40, "max_lon": 30, "node_count": 0,)"
      R"( "edge_count": 0})";
  const auto manifest = load_manifest(
      dir.write("m.json", routing_manifest({{"partitions", "[" + object_text(kPartition) + ", " + second + "]"}})));
  // The assertion ends the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(manifest->schema_version, 3u);
  // Noon at offset +02:00 is 10:00 in UTC, so the offset has to be applied and not dropped.
  EXPECT_EQ(manifest->created_at, *parse_rfc3339("2024-05-01T10:00:00Z"));
  EXPECT_EQ(manifest->batch_id, 42);
  EXPECT_EQ(manifest->region_label, "alps");
  EXPECT_EQ(manifest->graph_file, "g.vlmr");
  EXPECT_EQ(manifest->coarse_graph_file, "/abs/coarse.vlmr");
  // File order, repeated ids and inverted boxes kept; integers read as floats.
  ASSERT_EQ(manifest->partitions.size(), 2u);
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(manifest->partitions[0],
            (PartitionMeta{"p1", "parts/p1.vlmr", 47.0, 8.5, 48.25, 9.0, 10, 20}));
  EXPECT_EQ(manifest->partitions[1].id, "p1");
  EXPECT_EQ(manifest->partitions[1].min_lat, 60.0);
}

TEST(RoutingManifest, LoadsWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // 4294967295 is 2^32 - 1, the largest value of 32 unsigned bits, and one more must be refused
  // rather than wrap to 0. The rejected cases each change a single member of a manifest that
  // loads, so that member decides the outcome.
  const std::vector<Case> cases = {
      {"no partitions", routing_manifest(), true},
      {"partitions key missing", routing_manifest({{"partitions", "-"}}), false},
      {"partitions null", routing_manifest({{"partitions", "null"}}), false},
      {"partitions an object", routing_manifest({{"partitions", "{}"}}), false},
      {"partition not an object", routing_manifest({{"partitions", "[1]"}}), false},
      {"schema version u32 max", routing_manifest({{"schema_version", "4294967295"}}), true},
      {"schema version beyond u32", routing_manifest({{"schema_version", "4294967296"}}), false},
      {"negative batch id", routing_manifest({{"batch_id", "-5"}}), true},
      {"batch id with fraction", routing_manifest({{"batch_id", "1.5"}}), false},
      {"created_at not a date", routing_manifest({{"created_at", "\"yesterday\""}}), false},
      {"node count negative", with_partition({{"node_count", "-1"}}), false},
      {"box value as string", with_partition({{"min_lon", "\"8.5\""}}), false},
      {"edge count missing", with_partition({{"edge_count", "-"}}), false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const auto path = dir.write("m.json", c.text);
    const auto manifest = load_manifest(path);
    EXPECT_EQ(manifest.has_value(), c.loads) << c.name << "\n" << c.text;
    if (!manifest) {
      // The message is the same for a wrong type, an overflow or a missing key: it names the path
      // and not the cause.
      EXPECT_EQ(manifest.error().message(), "Failed to parse manifest: " + path.string()) << c.name;
    }
  }
}

TEST(RoutingManifest, FixtureWriterRoundTrips) {
  ScratchDir dir;
  // The second partition has an absolute path, and the comparison below shows that it comes back
  // unchanged.
  const PartitionMeta parts[] = {
      {"north", "north.vlmr", 47.5, 8.0, 48.0, 9.0, 100, 250},
      {"south", "/data/south.vlmr", 47.0, 8.0, 47.5, 9.0, 80, 200},
  };
  vantrel::fixtures::write_routing_manifest(dir.path() / "manifest.json", "coarse.vlmr", parts);
  const auto manifest = load_manifest(dir.path() / "manifest.json");
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(manifest->coarse_graph_file, "coarse.vlmr");
  ASSERT_EQ(manifest->partitions.size(), 2u);
  EXPECT_EQ(manifest->partitions[1], (PartitionMeta{"south", "/data/south.vlmr", 47.0, 8.0, 47.5, 9.0, 80, 200}));
}

TEST(CoreSearchManifest, RequiredAndOptionalKeys) {
  ScratchDir dir;
  // Kept without braces so that the second document can append the optional members to the same
  // text.
  const std::string required =
      R"("schema_version": 2, "created_at": "2024-01-01T00:00:00Z", "source_label": "osm", "target_db": "db",)"
      R"( "docs_file": "docs.bin", "lexical_file": "lex.bin", "doc_count": 1500000, "token_count": 9)";
  const auto only_required = load_core_search_manifest(dir.write("a.json", "{" + required + "}"));
  ASSERT_TRUE(only_required) << only_required.error().debug();
  CoreSearchManifest expected;
  expected.schema_version = 2;
  // 2024-01-01T00:00:00Z is 19723 days after the Unix epoch, and 19723 * 86400 = 1704067200
  // seconds.
  expected.created_at = UtcTimestamp{1704067200, 0};
  expected.source_label = "osm";
  expected.target_db = "db";
  expected.docs_file = "docs.bin";
  expected.lexical_file = "lex.bin";
  expected.doc_count = 1500000;
  expected.token_count = 9;
  EXPECT_EQ(*only_required, expected);  // all nine optional fields empty, no defaults filled in

  // Adds all nine optional keys. The {} in the patterns is expected back as written, not filled in
  // with a bucket number.
  const auto full = load_core_search_manifest(dir.write(
      "b.json", "{" + required +
                    R"(, "routing_manifest": "r.json", "text_file": "t.bin", "lexical_bucket_dir": "b",)"
                    R"( "lexical_bucket_file_pattern": "x-{}.bin", "lexical_bucket_index_file_pattern": "x-{}.idx",)"
                    R"( "lexical_bucket_format": "f1", "lexical_bucket_index_format": "f2", "docs_format": "f3",)"
                    R"( "lexical_bucket_count": 256})"));
  ASSERT_TRUE(full) << full.error().debug();
  EXPECT_EQ(full->text_file, "t.bin");
  EXPECT_EQ(full->lexical_bucket_dir, "b");
  EXPECT_EQ(full->lexical_bucket_file_pattern, "x-{}.bin");
  EXPECT_EQ(full->lexical_bucket_count, 256);
  EXPECT_EQ(full->docs_format, "f3");

  // Nothing is written under this name, so the error is the one for reading and not for parsing,
  // and it carries the path.
  const auto missing = dir.path() / "none.json";
  EXPECT_EQ(load_core_search_manifest(missing).error().message(),
            "Failed to read core search manifest: " + missing.string());
}

}  // namespace
