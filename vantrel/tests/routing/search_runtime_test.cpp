/*
 * Exercises the core search runtime from outside, through real files in a scratch directory. A
 * fixture writes a small set of documents, texts, token buckets and optional index files, loads a
 * runtime from the resulting manifest and runs queries; tests then compare ids, scores, error
 * messages and the files left on disk. Many tests damage or remove files between writing and
 * searching, so the order of write, damage and search matters. The last two tests need no search
 * data: they check how the manifest's paths are resolved and how the manifest is located through
 * environment variables.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "fixtures/search_writer.hpp"
#include "routing/search_runtime.hpp"
#include "vantrel/common/fs.hpp"

namespace fs = std::filesystem;
using vantrel::fixtures::encode_bucket_record;
using vantrel::fixtures::encode_index_record;
using vantrel::fixtures::ScratchDir;
using vantrel::fixtures::SearchDoc;
using vantrel::fixtures::SearchIndexFiles;
using vantrel::fixtures::SearchIndexOptions;
using vantrel::fixtures::write_search_index;
using vantrel::routing::CoreSearchRuntime;
using vantrel::routing::NearBias;
using vantrel::routing::SearchDocHit;

namespace {

std::string read(const fs::path& path) { return vantrel::common::read_file(path).value(); }

// Keeps the order of the hits, so comparing the result with a list checks the ranking as well as
// which documents were found.
std::vector<std::uint64_t> ids(const std::vector<SearchDocHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& hit : hits) out.push_back(hit.id);
  return out;
}

// Names of the files in a directory that are neither bucket nor index files.
std::vector<std::string> strays(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    // extension() looks at the last suffix alone: a leftover named "x.idx.tmp" has the extension
    // ".tmp" and is reported, while "x.idx" is not.
    if (ext != ".bin" && ext != ".idx") out.push_back(entry.path().filename().string());
  }
  return out;
}

// Three streets; "dez" and "did" share the buckets of "main" (008) and "street"
// (062) and are written first, so those records start at offset 9.
class SearchRuntimeTest : public ::testing::Test {
protected:
  // Can be called repeatedly within a test to put a full set of files back after damage. An empty
  // docs argument selects the three default documents, whose positions in the list (0, 1, 2), not
  // their ids, are what the posting lists refer to.
  void write(bool with_idx, std::vector<SearchDoc> docs = {}) {
    if (docs.empty()) {
      docs = {
          {100, 52.52f, 13.405f, 3, 7, 65535, "Main Street 5"},
          {101, 52.52f, 13.41f, 3, 8, 12, "Main Street"},
          {102, 48.2f, 16.37f, 4, 1, 65535, "Old Main Road"},
      };
    }
    SearchIndexOptions options;
    options.with_idx = with_idx;
    // Both tokens have empty posting lists. Each record takes 9 bytes, a 2-byte length, 3 letters
    // and a 4-byte count, which pushes the records for "main" and "street" to a nonzero offset, so
    // a wrongly computed offset shows up.
    options.leading_records = {{"dez", {}}, {"did", {}}};
    files_ = write_search_index(dir_.path(), docs, options);
  }
  CoreSearchRuntime runtime() const { return CoreSearchRuntime::load_from_manifest(files_.manifest).value(); }
  // Loads a new runtime for every call, so nothing held in memory carries over from one search to
  // the next; what an earlier search leaves behind can only reach a later one through the files on
  // disk.
  vantrel::common::Result<std::vector<SearchDocHit>> search(std::string_view query, std::size_t limit = 10,
                                                            std::optional<NearBias> near = std::nullopt) const {
    return runtime().search(query, limit, near);
  }
  void remove_index_files() const {
    for (const auto& entry : fs::directory_iterator(files_.bucket_dir)) {
      if (entry.path().extension() == ".idx") fs::remove(entry.path());
    }
  }

  // Every path in files_ lies below this directory. GoogleTest creates a new fixture object per
  // test, so tests do not see each other's files.
  ScratchDir dir_;
  SearchIndexFiles files_;
};

TEST_F(SearchRuntimeTest, FindsDocumentsByWholeTokens) {
  write(true);
  auto hits = search("Main Street", 10);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(ids(*hits), (std::vector<std::uint64_t>{101, 100}));
  // The expected values equal 17 minus a 180th per character of text: "Main Street" has 11
  // characters, 17 - 11/180 = 16.9388..., and "Main Street 5" has 13, 17 - 13/180 = 16.9277....
  // The shorter text therefore ranks first although its document comes second.
  EXPECT_EQ((*hits)[0].score, 16.93888888888889);
  EXPECT_EQ((*hits)[1].score, 16.927777777777777);
  const SearchDocHit& hit = (*hits)[0];
  EXPECT_EQ(hit.text, "Main Street");
  // Widening the stored 32-bit value exposes its rounding: 52.52f becomes 52.52000045776367. The
  // comparison would fail if the coordinate had been kept or reparsed at double precision.
  EXPECT_EQ(static_cast<double>(hit.latitude), 52.52000045776367);
  EXPECT_EQ(hit.longitude, 13.41f);
  EXPECT_EQ(hit.kind_code, 3);
  EXPECT_EQ(hit.subkind_code, 8);
  EXPECT_EQ(hit.extra_code, 12);
  EXPECT_EQ((*hits)[1].extra_code, 65535);

  // The query is split into tokens regardless of case and punctuation, and a hit must contain all
  // of them. "a b" yields no token to look up, which gives an empty result and not an error.
  struct Case {
    const char* query;
    std::size_t limit;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"main", 10, {101, 100, 102}},  // 100 and 102 score alike: document order
      {"MAIN", 10, {101, 100, 102}},
      {"road, old!", 10, {102}},
      {"Mai", 10, {}},     // tokens match whole, never as prefixes
      {"mainz", 10, {}},
      {"main road street", 10, {}},  // every token present, never together
      {"main nowhere", 10, {}},      // one token absent
      {"a b", 10, {}},
      {"main", 0, {101}},  // limit 0 still gives one hit
      {"main", 2, {101, 100}},
      {"main", 5, {101, 100, 102}},
  };
  for (const auto& c : cases) {
    auto result = search(c.query, c.limit);
    ASSERT_TRUE(result) << c.query << ": " << result.error().message();
    EXPECT_EQ(ids(*result), c.ids) << c.query << " limit " << c.limit;
  }
}

TEST_F(SearchRuntimeTest, NearPointRaisesCloseDocuments) {
  write(true);
  // This is the position of document 102, apart from float rounding. Without a near point that
  // document comes last for "main"; here the bonus has to lift it above 101 and 100.
  const NearBias vienna{48.2, 16.37, 1000.0};
  auto hits = search("main", 10, vienna);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(ids(*hits), (std::vector<std::uint64_t>{102, 101, 100}));
  const auto and_tokens = routing_store::core_search::query_tokens_for_and("main");
  for (const auto& hit : *hits) {
    // Recomputes each score from the fields of the returned hit. Exact equality holds only if the
    // search scored with the same text, coordinates and near point that it reports.
    EXPECT_EQ(hit.score, routing_store::core_search::score_token_and_candidate(
                             hit.text, "main", and_tokens, and_tokens, hit.latitude, hit.longitude, vienna));
  }
  // A lower bound for document 102: 16 for the single-token match, less 13/180 for its 13
  // characters, plus a near bonus of more than 3.99 at almost no distance, about 19.918 in total.
  EXPECT_GT((*hits)[0].score, 16.0 - 13.0 / 180.0 + 3.0 + 0.99);
}

TEST_F(SearchRuntimeTest, BuildsMissingIndexFilesOnFirstUse) {
  write(true);
  // The result obtained with the index files the fixture wrote serves as the reference. It must be
  // taken before those files are removed.
  const auto delivered = search("Main Street").value();
  remove_index_files();

  auto built = search("Main Street");
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->size(), delivered.size());
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ((*built)[i].id, delivered[i].id);
    EXPECT_EQ((*built)[i].score, delivered[i].score);
  }
  // The built index has to match the fixture's encoding byte for byte. It lists each token of the
  // bucket in file order, including "dez" with its empty posting list, together with the offset of
  // its record.
  EXPECT_EQ(read(files_.index_file("main")), encode_index_record("dez", 0) + encode_index_record("main", 9));
  EXPECT_EQ(read(files_.index_file("street")), encode_index_record("did", 0) + encode_index_record("street", 9));
  // Only the buckets that were looked up get an index; nothing temporary stays.
  EXPECT_FALSE(fs::exists(files_.index_file("old")));
  EXPECT_TRUE(strays(files_.bucket_dir).empty());
  EXPECT_EQ(ids(search("Main Street").value()), ids(delivered));

  // Tokens are looked up in byte order and the first one without postings ends
  // the search: "absent" sorts before "road", whose index is never built.
  ASSERT_NE(files_.index_file("absent"), files_.index_file("road"));
  EXPECT_TRUE(search("road absent").value().empty());
  EXPECT_TRUE(fs::exists(files_.index_file("absent")));
  EXPECT_FALSE(fs::exists(files_.index_file("road")));
}

TEST_F(SearchRuntimeTest, ConcurrentBuildsOfOneIndexAllSucceed) {
  write(false);
  // Unlike the search() helper, this test shares one runtime object between the threads, so
  // concurrent calls on the same object are covered along with the race to create the same index
  // files.
  const CoreSearchRuntime shared = runtime();
  // Sized before the threads start, so the references they capture stay valid. Each thread writes
  // just its own element and needs no lock.
  std::vector<std::vector<std::uint64_t>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&shared, &result] {
      auto hits = shared.search("main street", 10, std::nullopt);
      // A failed search leaves its element empty, which the comparison after the joins then
      // reports; no assertion runs inside a thread.
      if (hits) result = ids(*hits);
    });
  }
  for (auto& t : threads) t.join();
  // Read after every thread has been joined, so the results are complete and visible here.
  for (const auto& result : results) EXPECT_EQ(result, (std::vector<std::uint64_t>{101, 100}));
  EXPECT_EQ(read(files_.index_file("main")), encode_index_record("dez", 0) + encode_index_record("main", 9));
  EXPECT_TRUE(strays(files_.bucket_dir).empty());
}

TEST_F(SearchRuntimeTest, FailedBuildLeavesNoIndex) {
  write(false);
  // The good records from which the damaged buckets are cut. "street" takes 2 bytes of length, 6
  // letters and a 4-byte count before its postings, so keeping 5 bytes ends after "str" and
  // keeping 10 ends halfway through the count.
  const std::string did = encode_bucket_record("did", {});
  const std::vector<std::uint32_t> street_docs{0, 1};
  const std::string street = encode_bucket_record("street", street_docs);
  struct Case {
    const char* name;
    std::string bucket;  // bytes of b062.bin; empty: no bucket file
    bool directory;      // b062.bin is a directory: every read fails
    std::string error;
  } cases[] = {
      {"bucket missing", "", false, "Failed to open lexical bucket " + files_.bucket_file("street").string()},
      {"cut inside a token", did + street.substr(0, 5), false, "unexpected end of file"},
      {"cut inside a count", did + street.substr(0, 10), false, "unexpected end of file"},
      {"read error", "", true, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the fixture or the previous case left under this name, be it a file, a
    // directory or nothing, so that the first case really has no bucket.
    fs::remove_all(files_.bucket_file("street"));
    if (c.directory) {
      fs::create_directory(files_.bucket_file("street"));
    } else if (!c.bucket.empty()) {
      dir_.write(files_.bucket_file("street"), c.bucket);
    }
    auto result = search("street");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // A partial index must not remain: later searches would use the existing file instead of
    // building again, and would miss the tokens after the point of failure.
    EXPECT_FALSE(fs::exists(files_.index_file("street")));
    EXPECT_TRUE(strays(files_.bucket_dir).empty());
  }
}

TEST_F(SearchRuntimeTest, TruncatedBucketsIndexUpToTheEndOfFile) {
  // Starts without index files, so the first search has to build the index from the replaced
  // bucket.
  write(false);
  const std::string did = encode_bucket_record("did", {});
  const std::vector<std::uint32_t> street_docs{0, 1};
  const std::string street = encode_bucket_record("street", street_docs);

  // One byte into the next record's length: the index stops before it.
  dir_.write(files_.bucket_file("street"), did + street + "\x05");
  // The stray byte is half of a 2-byte length. It counts as the end of the file, in contrast to a
  // cut within a token or count, which makes the build fail.
  EXPECT_EQ(ids(search("street").value()), (std::vector<std::uint64_t>{101, 100}));
  EXPECT_EQ(read(files_.index_file("street")), encode_index_record("did", 0) + encode_index_record("street", 9));

  // Cut inside the posting list: the token is indexed, its lookup fails.
  fs::remove(files_.index_file("street"));
  // The removal above forces a rebuild; otherwise the index from the first half would be reused.
  // Dropping 2 bytes leaves length, token and count intact, so the build records offset 9 for
  // "street", and the missing bytes are noticed only when the postings are read.
  dir_.write(files_.bucket_file("street"), did + street.substr(0, street.size() - 2));
  auto result = search("street");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unexpected end of file");
  EXPECT_EQ(read(files_.index_file("street")), encode_index_record("did", 0) + encode_index_record("street", 9));
}

TEST_F(SearchRuntimeTest, DamagedIndexAndBucketFiles) {
  const std::string main_idx = encode_index_record("dez", 0) + encode_index_record("main", 9);
  const std::string did = encode_bucket_record("did", {});
  const std::vector<std::uint32_t> many{0, 1};
  std::string huge_count = did + encode_bucket_record("street", many);
  // Skips the 9 bytes of the "did" record, then the 2-byte length and 6 letters of "street", to
  // reach the count at byte 17. Four 0xFF bytes give the same number in either byte order, while
  // just two postings follow.
  std::memset(huge_count.data() + 9 + 8, 0xFF, 4);  // doc_count 0xFFFFFFFF
  struct Case {
    const char* name;
    const char* file;  // "idx" (of main) or "bin" (of street)
    std::string bytes;
    std::string query;
    std::optional<std::string> error;  // none: an empty result
  } cases[] = {
      {"stale offset lands on another token", "idx", encode_index_record("dez", 0) + encode_index_record("main", 0),
       "main", std::nullopt},
      {"token with an empty posting list", "idx", main_idx, "dez", std::nullopt},
      {"index ends one byte into a record", "idx", encode_index_record("dez", 0) + "\x04", "main", std::nullopt},
      {"index cut inside a token", "idx", encode_index_record("dez", 0) + encode_index_record("main", 9).substr(0, 4),
       "main", "unexpected end of file"},
      {"index cut inside an offset", "idx", main_idx.substr(0, main_idx.size() - 3), "main", "unexpected end of file"},
      {"offset past the end of the bucket", "idx", encode_index_record("dez", 0) + encode_index_record("main", 1000),
       "main", "unexpected end of file"},
      {"count beyond the file", "bin", huge_count, "street", "unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the files for every case, so that damage from one case does not affect the next.
    write(true);
    // Builds a std::string so that the contents are compared and not the pointers. The query of
    // each case looks up a token in the bucket whose file is replaced; "dez" lives in the same
    // bucket as "main".
    const fs::path target = std::string(c.file) == "idx" ? files_.index_file("main") : files_.bucket_file("street");
    dir_.write(target, c.bytes);
    auto result = search(c.query);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(result->empty());
    }
  }

  // A read error while scanning an index fails the search instead of finding nothing.
  write(true);
  fs::remove(files_.index_file("main"));
  // On Linux a directory can be opened for reading, but reading from it fails with error 21. That
  // separates a read error from an absent index, which would be built.
  fs::create_directory(files_.index_file("main"));
  auto result = search("main");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Is a directory (os error 21)");
}

TEST_F(SearchRuntimeTest, DamagedDocumentsAndTexts) {
  // A posting that names a document beyond the documents file.
  write(true);
  {
    // The default set has positions 0 to 2. Position 0 is valid, so this also checks that one bad
    // posting fails the whole search instead of returning the good hit alone.
    const std::vector<std::uint32_t> beyond{0, 99};
    dir_.write(files_.bucket_file("street"), encode_bucket_record("did", {}) + encode_bucket_record("street", beyond));
    auto result = search("street");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unexpected end of file");
  }
  // A text length beyond the text file.
  write(true);
  {
    std::string docs = read(files_.docs);
    // All three default documents contain "main", so the search reads the altered record whichever
    // document it belongs to.
    std::memset(docs.data() + 24, 0xFF, 4);
    dir_.write(files_.docs, docs);
    auto result = search("main");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unexpected end of file");
  }
  // Missing files, opened docs first, only when there are candidates.
  write(true);
  fs::remove(files_.docs);
  fs::remove(files_.text);
  // Succeeds with both files gone, because a query without candidates returns before they are
  // opened.
  EXPECT_TRUE(search("nowhere").value().empty());
  // Both files are missing here, yet the error names the documents file, which shows that it is
  // opened before the text file.
  EXPECT_EQ(search("main").error().message(), "Failed to open " + files_.docs.string());
  write(true);
  fs::remove(files_.text);
  EXPECT_EQ(search("main").error().message(), "Failed to open " + files_.text.string());
  // A missing index and bucket directory does not matter while no token is looked up.
  fs::remove_all(files_.bucket_dir);
  EXPECT_TRUE(search("a b").value().empty());
}

TEST_F(SearchRuntimeTest, InvalidTextIsDecodedWithReplacementCharacters) {
  // The literal is split before "A" because a hex escape takes every hex digit that follows, and
  // \x82A would be read as one number. 0xFF cannot occur in UTF-8 and becomes one replacement
  // character; E2 82 starts a three-byte sequence that "A" breaks off, and both bytes together
  // become one.
  write(true, {{7, 1.0f, 2.0f, 0, 0, 65535, "Ma\xFFin Street \xE2\x82" "A"}});
  auto hits = search("street");
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].text, "Ma\uFFFDin Street \uFFFD" "A");
}

TEST_F(SearchRuntimeTest, EqualScoresKeepDocumentOrderAndNanIsHarmless) {
  std::vector<SearchDoc> docs;
  for (std::uint64_t i = 0; i < 40; ++i) {
    // Every third document gets a NaN latitude. With no near point the position must not influence
    // the score, so the first search expects these documents in their ordinary places.
    const float lat = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 10.0f;
    docs.push_back({500 + i, lat, 20.0f, 0, 0, 65535, i % 5 == 0 ? "Long Lane Lane" : "Long Lane"});
  }
  write(true, docs);
  auto hits = search("long lane", 100);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 40u);
  std::vector<std::uint64_t> expected;
  // Documents 500, 505, ... 535 repeat "Lane" and outrank the others despite their longer text.
  // Within both groups the scores are equal, so the order in the file decides.
  for (std::uint64_t i = 0; i < 40; i += 5) expected.push_back(500 + i);  // the repetition bonus first
  for (std::uint64_t i = 0; i < 40; ++i) {
    if (i % 5 != 0) expected.push_back(500 + i);
  }
  EXPECT_EQ(ids(*hits), expected);

  // With a near point the NaN positions give NaN scores; every hit still comes back once.
  auto near = search("long lane", 100, NearBias{10.0, 20.0, 500.0});
  ASSERT_TRUE(near) << near.error().message();
  auto got = ids(*near);
  // NaN compares false with every number, so no particular ranking is expected. Sorting the ids
  // checks what must still hold: no hit is lost or returned twice.
  std::sort(got.begin(), got.end());
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 0; i < 40; ++i) all.push_back(500 + i);
  EXPECT_EQ(got, all);
}

TEST_F(SearchRuntimeTest, GeneratedPlacesInSeveralScriptsAreFound) {
  const auto places = vantrel::fixtures::generate_places(3000, 42);
  // Generating again with the same count and seed must reproduce the same place, otherwise a
  // failure below could not be repeated.
  EXPECT_EQ(vantrel::fixtures::generate_places(3000, 42)[1234].text, places[1234].text);
  write(false, places);
  const CoreSearchRuntime rt = runtime();
  // A step of 97 samples 31 of the 3000 places. All of them go through one runtime, and since no
  // index files were written, each bucket is indexed when it is first needed.
  for (std::size_t i = 0; i < places.size(); i += 97) {
    // A text that gives no tokens finds nothing by design, so it cannot be expected to find
    // itself.
    if (routing_store::core_search::query_tokens_for_and(places[i].text).empty()) continue;
    // Searching at the place's own position favours it over others that contain the same tokens.
    // The check below compares texts and not ids, so another place with an identical text is
    // accepted too.
    auto hits = rt.search(places[i].text, 100, NearBias{places[i].latitude, places[i].longitude, 50.0});
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_FALSE(hits->empty()) << places[i].text;
    EXPECT_EQ((*hits)[0].text, places[i].text);
  }
}

TEST(CoreSearchRuntimeLoad, ResolvesPathsBesideTheManifest) {
  ScratchDir dir;
  // The extra text is inserted just before the closing brace, so a non-empty value has to begin
  // with a comma. None of the data files named in the manifest are created: loading resolves the
  // paths without needing the files to exist.
  const auto write_manifest = [&](const std::string& extra) {
    dir.write("m.json",
                R"({"schema_version": 1, "created_at": "2026-01-01T00:00:00Z", "source_label": "s", "target_db": "t",
                    "docs_file": "d.bin", "lexical_file": "l.bin", "doc_count": 0, "token_count": 0)" +
                    extra + "}");
    return CoreSearchRuntime::load_from_manifest(dir.path() / "m.json");
  };
  auto missing_text = write_manifest("");
  ASSERT_FALSE(missing_text);
  EXPECT_EQ(missing_text.error().message(), "Search manifest is missing text_file");

  auto defaults = write_manifest(R"(, "text_file": "t.bin")");
  ASSERT_TRUE(defaults) << defaults.error().debug();
  EXPECT_EQ(defaults->docs_path(), dir.path() / "d.bin");
  EXPECT_EQ(defaults->text_path(), dir.path() / "t.bin");
  EXPECT_EQ(defaults->bucket_dir(), dir.path() / "core-search-lexical-buckets");

  auto absolute = write_manifest(R"(, "text_file": "/abs/t.bin", "lexical_bucket_dir": "b")");
  ASSERT_TRUE(absolute);
  // An absolute path in the manifest is kept as it is, while the relative "b" is still joined to
  // the manifest's directory.
  EXPECT_EQ(absolute->text_path(), fs::path("/abs/t.bin"));
  EXPECT_EQ(absolute->bucket_dir(), dir.path() / "b");

  // A bare file name lies in the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto relative = CoreSearchRuntime::load_from_manifest("m.json");
  // The working directory belongs to the whole process. It is restored before the assertions,
  // since a failing ASSERT leaves the test at once and would strand later tests in the scratch
  // directory.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().debug();
  EXPECT_EQ(relative->docs_path(), fs::path("d.bin"));

  auto unreadable = CoreSearchRuntime::load_from_manifest(dir.path() / "none.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Failed to load search manifest " + (dir.path() / "none.json").string());
}

TEST(CoreSearchRuntimeLoad, ManifestPathFromEnvironment) {
  // The manifest variable wins over the directory variable. Set but empty differs from unset: an
  // empty manifest value yields an empty path, and an empty directory yields the bare default file
  // name. With neither variable set there is no path.
  struct Case {
    const char* manifest;  // nullptr: unset
    const char* dir;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/a/m.json", "/b", fs::path("/a/m.json")},
      {"", "/b", fs::path("")},
      {nullptr, "/b", fs::path("/b/core-search-manifest.json")},
      {nullptr, "", fs::path("core-search-manifest.json")},
      {"\xFF", "/b", fs::path("/b/core-search-manifest.json")},  // not UTF-8: counts as unset
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case sets or clears both variables, so nothing carries over from the case before. The
    // null check keeps "" on the setting branch.
    if (c.manifest) ::setenv("CORE_SEARCH_MANIFEST", c.manifest, 1); else ::unsetenv("CORE_SEARCH_MANIFEST");
    if (c.dir) ::setenv("CORE_SEARCH_DIR", c.dir, 1); else ::unsetenv("CORE_SEARCH_DIR");
    EXPECT_EQ(vantrel::routing::core_search_manifest_path_from_env(), c.expected);
  }
  ::unsetenv("CORE_SEARCH_MANIFEST");
  ::unsetenv("CORE_SEARCH_DIR");
}

}  // namespace
