// Graph files entering the store (uploads and registrations with their checksums),
// the checksum preflight, and activation with its graph load and automatic rollback.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "admin/checksum.hpp"
#include "admin_test_support.hpp"
#include "fixtures/scratch_dir.hpp"

namespace vantrel::admin {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::make_manager;

// SHA-256 of the three bytes "abc" and, below, of no bytes at all. Both are in lower case because
// the tests compare them letter by letter with computed digests.
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sorted, because a directory is listed in no defined order. A missing directory throws, so an
// empty result also shows that the directory exists.
std::vector<std::string> stored_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The engine's sequence is fixed by the standard, so one seed gives the same bytes on every run.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine());
  return out;
}

TEST(AdminChecksum, KnownDigestsAndChunkedFiles) {
  EXPECT_EQ(sha256_hex("abc"), kAbcSha);
  EXPECT_EQ(sha256_hex(""), kEmptySha);
  fixtures::ScratchDir dir;
  // 3 MiB and 17 bytes: the odd size leaves a short last read for any even chunk size.
  const std::string big = random_bytes((3 << 20) + 17, 1);  // crosses the read chunks
  // Hashing the file in pieces must agree with hashing the same bytes in one go.
  EXPECT_EQ(*compute_file_sha256_hex(dir.write("big", big)), sha256_hex(big));
  EXPECT_EQ(*compute_file_sha256_hex(dir.write("empty", "")), kEmptySha);
  const fs::path missing = dir.path() / "missing";
  EXPECT_EQ(compute_file_sha256_hex(missing).error().message(), "Failed to read " + missing.string());
  // A NUL ends the C string: the path must not be read as the shorter one.
  const std::string with_nul = dir.write("big", big).string() + std::string("\0x", 2);
  EXPECT_FALSE(compute_file_sha256_hex(with_nul));
}

// Goes through the refusals of an upload, then shows that none of them left a trace on disk.
TEST(AdminUpload, RefusalsComeBeforeAnyWrite) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  struct Case {
    std::string id, name, data, expected_sha, message;
  } cases[] = {
      {" ", "a.bin", "", "", "artifact_id is required"},  // the id is tested before the data
      {"g1", "a.bin", "", "", "file_data is empty"},
      {"../x", "a.bin", "abc", "", "Invalid artifact_id '../x': it must not contain '/', NUL or control characters"},
      {"g1", "../x", "abc", "", "Invalid file_name '../x': it must not contain '/', NUL or control characters"},
      {"a\nb", "a.bin", "abc", "", "Invalid artifact_id 'a\\x0ab': it must not contain '/', NUL or control characters"},
      {"g1", "a\r.bin", "abc", "",
       "Invalid file_name 'a\\x0d.bin': it must not contain '/', NUL or control characters"},
      {std::string("g\0x", 3), "a.bin", "abc", "",
       "Invalid artifact_id 'g\\x00x': it must not contain '/', NUL or control characters"},
      {"g\u0085", "a.bin", "abc", "",
       "Invalid artifact_id 'g\u0085': it must not contain '/', NUL or control characters"},
      {"g1", "a.bin", "abc", "00ff", "Checksum mismatch: expected 00ff, got " + std::string(kAbcSha)},
      {"g1", "a.bin", "abc", " " + std::string(kAbcSha),
       "Checksum mismatch: expected  " + std::string(kAbcSha) + ", got " + kAbcSha},
  };
  // The cases also pin the form of the messages: a newline in an id appears as `\x0a` and a NUL as
  // `\x00`, while U+0085 is refused but printed as it is. The expected checksum is not trimmed, so
  // a leading space is enough for a mismatch.
  for (const auto& c : cases) {
    auto result = manager->upload_graph_artifact(c.id, c.name, "", c.data, c.expected_sha);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The two checksum cases carry good names and data, so they would be the first to leave a file
  // behind.
  EXPECT_TRUE(stored_names(manager->artifacts_dir()).empty());
  // Only what setting up the manager creates is there: the directory and the store file.
  EXPECT_EQ(stored_names(dir.path()), (std::vector<std::string>{"graph_artifacts", "graph_artifacts.json"}));
}

TEST(AdminUpload, StoresTheFileAndAPendingRecord) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  // The expected checksum may be in upper case; the record keeps the computed one in lower case.
  auto upper = manager->upload_graph_artifact("g1", "a.bin", "beta", "abc",
                                              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_TRUE(upper) << upper.error().debug();
  const fs::path stored = manager->artifacts_dir() / "g1-a.bin";
  EXPECT_EQ(upper->file_path, stored.string());
  EXPECT_EQ(upper->checksum_sha256, kAbcSha);
  EXPECT_EQ(upper->channel, "beta");
  EXPECT_FALSE(upper->active);
  EXPECT_EQ(upper->rollout_state, "pending");
  // A time in 2020, low enough for any real clock; it catches a creation time left at 0.
  EXPECT_GT(upper->created_at_unix, 1'600'000'000);
  EXPECT_EQ(file_bytes(stored), "abc");
  // An ordinary file's mode, never an execute bit.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // With a umask of 022 this expects 0644. The mask can only be read by setting it, which is why
  // it was put back at once.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A blank file name falls back to "routing_graph.bin" and a blank channel to "stable".
  auto unnamed = manager->upload_graph_artifact("g2", "  ", " ", "xyz", "");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->file_path, (manager->artifacts_dir() / "g2-routing_graph.bin").string());
  EXPECT_EQ(unnamed->channel, "stable");
  // Blank is tested for, but a name that is not blank is not trimmed: the space stays in the
  // stored name.
  auto spaced = manager->upload_graph_artifact("g3", " a.bin", "", "xyz", "");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->file_path, (manager->artifacts_dir() / "g3- a.bin").string());
  EXPECT_EQ(stored_names(manager->artifacts_dir()),
            (std::vector<std::string>{"g1-a.bin", "g2-routing_graph.bin", "g3- a.bin"}));
  EXPECT_EQ(manager->read_artifact_store()->artifacts.size(), 3u);

  // Uploading the active artifact again leaves it pending and inactive, the pointer as it was.
  ASSERT_TRUE(manager->activate_artifact("g1"));
  // The same id and name replace both the file and the record, so the count stays at three.
  auto again = manager->upload_graph_artifact("g1", "a.bin", "", "new bytes", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(file_bytes(stored), "new bytes");
  // No record is active now, yet the pointer file still names g1. Whoever reads one of the two
  // must not assume that the other agrees.
  EXPECT_EQ(*manager->active_artifact_id(), "");
  // The pointer holds the id, a newline and the path, with no newline at the end.
  EXPECT_EQ(file_bytes(manager->pointer_path()), "g1\n" + stored.string());
  EXPECT_EQ(manager->read_artifact_store()->artifacts.size(), 3u);
}

TEST(AdminUpload, AnUnreadableStoreFailsBeforeTheFileIsReplaced) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  ASSERT_TRUE(manager->upload_graph_artifact("g1", "a.bin", "", "old", ""));
  // Cuts the JSON short, so the store exists but cannot be parsed.
  dir.write("graph_artifacts.json", "{\"artifacts\": [");
  auto result = manager->upload_graph_artifact("g1", "a.bin", "", "new", "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to parse " + manager->store_path().string());
  // The old bytes show that the store is read before the file is replaced. The other way round,
  // the file would change while its record kept the former checksum.
  EXPECT_EQ(file_bytes(manager->artifacts_dir() / "g1-a.bin"), "old");
  EXPECT_EQ(stored_names(manager->artifacts_dir()), (std::vector<std::string>{"g1-a.bin"}));  // no temporary file left
}

TEST(AdminRegister, CopiesRegularFilesOnly) {
  fixtures::ScratchDir dir;
  // The data directory is one level down, so that the sources and the FIFO lie outside it and the
  // listings show only what the manager wrote.
  auto manager = make_manager(dir.path() / "data");
  // Registration names the copy after the id with a fixed ending; the name of the source plays no
  // part.
  const std::string target = (manager->artifacts_dir() / "r1-routing_graph.bin").string();
  const std::string dir_source = dir.path().string();
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string source = dir.write("source.bin", random_bytes(1 << 20, 2)).string();
  struct Case {
    std::string id, source, message;
  } cases[] = {
      {"", source, "artifact_id is required"},
      {"a/b", source, "Invalid artifact_id 'a/b': it must not contain '/', NUL or control characters"},
      {"r1", "/nonexistent", "Source path does not exist: /nonexistent"},
      {"r1", "", "Source path does not exist: "},
      {"r1", source + std::string("\0x", 2), "Source path does not exist: " + source + std::string("\0x", 2)},
      {"r1", dir_source, "Failed copying '" + dir_source + "' to '" + target + "'"},
      // A FIFO without a writer would block for ever in a plain open.
      {"r1", fifo, "Failed copying '" + fifo + "' to '" + target + "'"},
  };
  // A source with a NUL is reported as missing and in full, although the path up to the NUL
  // exists. A directory and a FIFO do exist, so they get past that test and fail in the copy.
  for (const auto& c : cases) {
    auto result = manager->register_graph_artifact(c.id, c.source, "");
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The failed copies left neither a target nor a temporary file.
  EXPECT_TRUE(stored_names(manager->artifacts_dir()).empty());

  auto registered = manager->register_graph_artifact("r1", source, "edge");
  ASSERT_TRUE(registered) << registered.error().debug();
  EXPECT_EQ(registered->file_path, target);
  EXPECT_EQ(registered->channel, "edge");
  // The checksum is compared with the source and the bytes are checked separately, so a fault in
  // either the copy or the hash shows up.
  EXPECT_EQ(registered->checksum_sha256, sha256_hex(file_bytes(source)));
  EXPECT_EQ(file_bytes(target), file_bytes(source));
  // The stored file registered again: copied aside first, so it is not truncated.
  auto itself = manager->register_graph_artifact("r1", target, "");
  ASSERT_TRUE(itself);
  EXPECT_EQ(file_bytes(target), file_bytes(source));
  EXPECT_EQ(itself->checksum_sha256, registered->checksum_sha256);
  // An empty source file is accepted here, while an upload without data is refused.
  auto empty = manager->register_graph_artifact("r2", dir.write("empty.bin", "").string(), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->checksum_sha256, kEmptySha);
  // The exact listing also proves that no temporary copy stayed behind.
  EXPECT_EQ(stored_names(manager->artifacts_dir()),
            (std::vector<std::string>{"r1-routing_graph.bin", "r2-routing_graph.bin"}));
}

TEST(AdminVerify, ComparesTheFileWithTheStoredChecksum) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  auto g1 = manager->upload_graph_artifact("g1", "a.bin", "", "abc", "");
  ASSERT_TRUE(g1);
  // The untouched artifact passes first, so the failures below come from the changes made between
  // the calls.
  EXPECT_TRUE(manager->verify_artifact_integrity("g1"));
  EXPECT_EQ(manager->verify_artifact_integrity("nope").error().message(), "Artifact 'nope' not found");

  GraphArtifactMeta upper = *g1;
  // Same digest, other case: the stored checksum is compared exactly, unlike the one given with an
  // upload. A record written by hand has to use lower case.
  upper.checksum_sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  ASSERT_TRUE(manager->upsert_artifact(upper));
  EXPECT_EQ(manager->verify_artifact_integrity("g1").error().message(),
            "Checksum mismatch for 'g1' (expected " + upper.checksum_sha256 + ", got " + kAbcSha + ")");

  // Puts the good record back, so that the next mismatch can only come from the file.
  ASSERT_TRUE(manager->upsert_artifact(*g1));
  // The unnamed stream closes at the end of this statement, so the byte is in the file before the
  // check reads it.
  std::ofstream(g1->file_path, std::ios::app) << 'x';
  EXPECT_EQ(manager->verify_artifact_integrity("g1").error().message(),
            "Checksum mismatch for 'g1' (expected " + std::string(kAbcSha) + ", got " + sha256_hex("abcx") + ")");
  // A file that is gone gives a read error, not a checksum mismatch.
  fs::remove(g1->file_path);
  EXPECT_EQ(manager->verify_artifact_integrity("g1").error().message(), "Failed to read " + g1->file_path);
}

// A graph loader that accepts files starting with "GRAPH" and remembers what it loaded.
struct FakeLoader {
  std::vector<std::string> loads;
  GraphLoader loader() {
    // The function refers to this object, so the fake must outlive the manager that holds it; the
    // tests declare it first for that reason.
    return [this](const fs::path& path) -> common::Result<GraphCounts> {
      // Noted before the file is looked at, so failed loads appear in the list too.
      loads.push_back(path.string());
      auto bytes = common::read_file(path);
      if (!bytes || !bytes->starts_with("GRAPH")) return common::fail("Failed to open graph file: " + path.string());
      // The node count is the file size: "GRAPH-A" has 7 bytes, which gives the "7 nodes, 7 edges"
      // expected below.
      return GraphCounts{static_cast<std::uint32_t>(bytes->size()), 7};
    };
  }
};

// A loads and becomes active, B fails to load, and the manager has to return to A in the store, in
// the pointer and in the loaded graph.
TEST(AdminActivation, LoadsTheGraphAndRollsBackWhenItFails) {
  fixtures::ScratchDir dir;
  FakeLoader fake;
  auto manager = make_manager(AdminOptions{.data_dir = dir.path(), .graph_loader = fake.loader()});
  ASSERT_TRUE(manager->upload_graph_artifact("A", "a.bin", "", "GRAPH-A", ""));
  // The seed is fixed, so these 16 bytes are the same on each run and do not begin with "GRAPH".
  ASSERT_TRUE(manager->upload_graph_artifact("B", "b.bin", "", random_bytes(16, 3), ""));

  auto first = manager->activate_graph_artifact("A", "op", false);
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.message, "Activated artifact 'A' by op (7 nodes, 7 edges)");
  EXPECT_EQ(first.previous_artifact_id, "");

  auto failed = manager->activate_graph_artifact("B", "op", false);
  EXPECT_FALSE(failed.success);
  const std::string a_path = (manager->artifacts_dir() / "A-a.bin").string();
  const std::string b_path = (manager->artifacts_dir() / "B-b.bin").string();
  EXPECT_EQ(failed.message, "Activation failed and rollback attempted: Failed to open graph file: " + b_path);
  EXPECT_EQ(failed.previous_artifact_id, "A");
  // The third load is the rollback: A is loaded again after B failed, as resetting the records
  // alone would not bring its graph back.
  EXPECT_EQ(fake.loads, (std::vector<std::string>{a_path, b_path, a_path}));
  auto store = *manager->read_artifact_store();
  // The records are in upload order, so index 0 is A and index 1 is B.
  EXPECT_TRUE(store.artifacts[0].active);
  EXPECT_EQ(store.artifacts[0].rollout_state, "active");
  EXPECT_FALSE(store.artifacts[1].active);
  EXPECT_EQ(store.artifacts[1].rollout_state, "rolled_back");
  EXPECT_EQ(*manager->active_artifact_id(), "A");
  EXPECT_EQ(file_bytes(manager->pointer_path()), "A\n" + a_path);

  // An unknown id changes nothing, and the outcome still names the artifact that is active.
  auto unknown = manager->activate_graph_artifact("nope", "op", false);
  EXPECT_EQ(unknown.message, "Artifact 'nope' not found");
  EXPECT_EQ(unknown.previous_artifact_id, "A");
}

// Here the last argument is true, which asks for the checksum test before anything is switched.
TEST(AdminActivation, PreflightRefusesAChangedFileAndNothingMoves) {
  fixtures::ScratchDir dir;
  FakeLoader fake;
  auto manager = make_manager(AdminOptions{.data_dir = dir.path(), .graph_loader = fake.loader()});
  ASSERT_TRUE(manager->upload_graph_artifact("A", "a.bin", "", "GRAPH-A", ""));
  ASSERT_TRUE(manager->activate_graph_artifact("A", "op", true).success);
  auto b = manager->upload_graph_artifact("B", "b.bin", "", "GRAPH-B", "");
  ASSERT_TRUE(b);
  // The file still begins with "GRAPH", so the loader would accept it; only the checksum can
  // refuse it.
  std::ofstream(b->file_path, std::ios::app) << 'x';
  // Both files are kept byte for byte, so even a rewrite with other content but the same meaning
  // would be noticed.
  const std::string store_before = file_bytes(manager->store_path());
  const std::string pointer_before = file_bytes(manager->pointer_path());
  // Drops the load from activating A, so that any entry found later belongs to B.
  fake.loads.clear();

  auto refused = manager->activate_graph_artifact("B", "op", true);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "Preflight failed: Checksum mismatch for 'B' (expected " + b->checksum_sha256 + ", got " +
                                 sha256_hex("GRAPH-Bx") + ")");
  EXPECT_EQ(refused.previous_artifact_id, "A");
  EXPECT_EQ(file_bytes(manager->store_path()), store_before);
  EXPECT_EQ(file_bytes(manager->pointer_path()), pointer_before);
  // The refusal comes before the loader is called, so no rollback is needed.
  EXPECT_TRUE(fake.loads.empty());
}

TEST(AdminActivation, ALoadFailureWithNothingBeforeKeepsTheNewArtifact) {
  fixtures::ScratchDir dir;
  FakeLoader fake;
  auto manager = make_manager(AdminOptions{.data_dir = dir.path(), .graph_loader = fake.loader()});
  auto b = manager->upload_graph_artifact("B", "b.bin", "", "not a graph", "");
  ASSERT_TRUE(b);
  // With no artifact active before, there is nothing to roll back to: the call reports failure,
  // but B stays the active one. `success` therefore does not tell whether the active id changed.
  auto outcome = manager->activate_graph_artifact("B", "", false);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.message, "Artifact activated but graph reload failed: Failed to open graph file: " + b->file_path);
  EXPECT_EQ(outcome.previous_artifact_id, "");
  EXPECT_EQ(*manager->active_artifact_id(), "B");
}

// Store operations from many threads at once never interleave their read-modify-write.
TEST(AdminStore, ConcurrentUploadsKeepEveryRecord) {
  // Four threads upload and activate ten artifacts each through one manager. An update lost
  // between reading and writing the store would leave fewer than 40 records.
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Ids run from "t0-0" to "t3-9" and do not repeat, so no upload replaces another.
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(manager->upload_graph_artifact(id, "g.bin", "", id, ""));
        EXPECT_TRUE(manager->activate_artifact(id));
      }
    });
  }
  // Destroying the threads joins them, so the store is read only after the last upload and
  // activation.
  threads.clear();
  auto store = manager->read_artifact_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->artifacts.size(), 40u);
  // Which artifact ends up active depends on the scheduling; that there is exactly one does not.
  EXPECT_EQ(std::ranges::count_if(store->artifacts, &GraphArtifactMeta::active), 1);
  EXPECT_EQ(stored_names(manager->artifacts_dir()).size(), 40u);
}

}  // namespace
}  // namespace vantrel::admin
