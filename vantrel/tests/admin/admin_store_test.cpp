// The graph artifact store: the data directory and the staged files a start removes,
// the file format (strict reader, exact writer), insertion order, activation and
// rollback with the pointer file, and a store that survives its writer being killed
// mid-write.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "admin_test_support.hpp"
#include "fixtures/scratch_dir.hpp"
#include "fixtures/working_dir.hpp"

namespace vantrel::admin {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::make_manager;
using testing::record;

// The exact bytes of a store without records, with no newline at the end; both files on disk and
// the writer's own output are compared with it.
constexpr const char* kEmptyStore = "{\n  \"artifacts\": []\n}";

std::vector<std::string> ids(const ArtifactStore& store) {
  std::vector<std::string> out;
  for (const auto& a : store.artifacts) out.push_back(a.artifact_id);
  return out;
}

TEST(AdminStore, CreatesTheDirectoryAndAnEmptyStoreButLeavesAnExistingOne) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/graph_artifacts"));
  EXPECT_EQ(file_bytes(dir.path() / "a/b/graph_artifacts.json"), kEmptyStore);
  EXPECT_FALSE(fs::exists(dir.path() / "a/b/active_graph_artifact.txt"));

  dir.write("c/graph_artifacts.json", "not json");
  // make_manager throws if create fails, so getting past this line shows that creation does not
  // parse a store that is already there. The error appears on the first read.
  auto broken = make_manager(dir.path() / "c");
  EXPECT_EQ(file_bytes(dir.path() / "c/graph_artifacts.json"), "not json");
  auto store = broken->read_artifact_store();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "Failed to parse " + (dir.path() / "c/graph_artifacts.json").string());

  dir.write("d/graph_artifacts", "a file where the directory belongs");
  // Called directly because make_manager would turn the failure into an exception. A regular file
  // already holds the directory's name, so the directory cannot be made.
  auto failed = AdminManager::create({.data_dir = dir.path() / "d", .env = testing::env_from({})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to create admin artifact directory " + (dir.path() / "d/graph_artifacts").string());
}

// An upload or registration cut off by a crash leaves its staged file; the next start
// removes it, and nothing else.
TEST(AdminStore, StartRemovesStagedFilesLeftBehind) {
  fixtures::ScratchDir dir;
  // The entries must exist before the manager is made, since removal runs inside creation. A
  // regular file with the prefix ".artifact.tmp." and a suffix goes; a stored artifact stays, as
  // do a file named ".artifact.tmp" without the last dot and a directory that has the full prefix.
  const fs::path stale = dir.write("graph_artifacts/.artifact.tmp.Ab3dE6gH9jK1", std::string(4096, 'g'));
  const fs::path stored = dir.write("graph_artifacts/g1-routing_graph.bin", "graph");
  const fs::path other = dir.write("graph_artifacts/.artifact.tmp", "not staged");
  fs::create_directories(dir.path() / "graph_artifacts/.artifact.tmp.dir");
  auto manager = make_manager(dir.path());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(file_bytes(stored), "graph");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(dir.path() / "graph_artifacts/.artifact.tmp.dir"));
}

TEST(AdminStore, DataDirectoryFromTheSettingOrTheDefault) {
  fixtures::ScratchDir dir;
  // The default directory is relative, so the working directory must be the scratch one before a
  // manager is made, or files would land elsewhere.
  fixtures::WorkingDir cwd(dir.path());
  // make_manager supplies an empty table, so ADMIN_DATA_DIR is unset here and gives "admin_data";
  // set but empty, as below, it gives a bare file name.
  auto by_default = make_manager(AdminOptions{});
  EXPECT_EQ(by_default->store_path(), "admin_data/graph_artifacts.json");
  EXPECT_TRUE(fs::exists(dir.path() / "admin_data/graph_artifacts.json"));
  // An empty value is the working directory itself: no leading "/".
  auto empty = make_manager(AdminOptions{.env = testing::env_from({{"ADMIN_DATA_DIR", ""}})});
  EXPECT_EQ(empty->store_path(), "graph_artifacts.json");
  EXPECT_EQ(empty->artifacts_dir(), "graph_artifacts");
  EXPECT_EQ(file_bytes(dir.path() / "graph_artifacts.json"), kEmptyStore);
}

TEST(AdminStore, ConfirmationWordIsASettingThatDefaultsToProceed) {
  fixtures::ScratchDir dir;
  auto standard = make_manager(dir.path());
  EXPECT_TRUE(standard->confirm_token_matches("PROCEED"));
  for (const char* wrong : {"proceed", " PROCEED", "PROCEED ", ""})
    EXPECT_FALSE(standard->confirm_token_matches(wrong));

  auto custom =
      make_manager(AdminOptions{.data_dir = dir.path(), .env = testing::env_from({{"ADMIN_CONFIRM_TOKEN", "GO"}})});
  EXPECT_TRUE(custom->confirm_token_matches("GO"));
  EXPECT_FALSE(custom->confirm_token_matches("PROCEED"));
  // The refusals keep their wording: they never disclose the configured word.
  EXPECT_EQ(custom->cancel_job("job-1-1", "PROCEED").message, "Confirm token required: PROCEED");
  EXPECT_EQ(custom->start_job("deploy_vantrel", "", {}, "PROCEED").message, "Confirm token required: use PROCEED");
  // With the right word the call gets as far as the job lookup. The same unknown id got the token
  // refusal above, so the token is checked first.
  EXPECT_EQ(custom->cancel_job("job-1-1", "GO").message, "Job not running or not found");
  // A blank word would let an empty field confirm: the default stays.
  auto blank =
      make_manager(AdminOptions{.data_dir = dir.path(), .env = testing::env_from({{"ADMIN_CONFIRM_TOKEN", "  "}})});
  EXPECT_TRUE(blank->confirm_token_matches("PROCEED"));
}

TEST(AdminStore, ReaderIsStrict) {
  // Boundaries the table pins: created_at_unix takes the full signed 64-bit range, so
  // 9223372036854775807 passes and one more fails instead of wrapping. 1.0 and 1e3 are whole
  // numbers but fail, because a fraction or an exponent is not read as an integer. Unknown keys
  // are skipped at both levels, while a repeated known key fails even when both values are the
  // same empty list.
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"empty list", R"({"artifacts": []})", true},
      {"defaults", R"({"artifacts": [{"file_path": "/g.bin", "artifact_id": "g"}]})", true},
      {"unknown keys ignored", R"({"v": 2, "artifacts": [{"artifact_id": "g", "file_path": "p", "x": [1]}]})", true},
      {"negative and extreme times",
       R"({"artifacts": [{"artifact_id": "a", "file_path": "p", "created_at_unix": -9223372036854775808},
                         {"artifact_id": "b", "file_path": "p", "created_at_unix": 9223372036854775807}]})",
       true},
      {"trailing white space", "{\"artifacts\": []}\n\t ", true},
      {"no artifacts key", R"({"artifact": []})", false},
      {"artifacts not an array", R"({"artifacts": {}})", false},
      {"not an object", R"([])", false},
      {"record without id", R"({"artifacts": [{"file_path": "p"}]})", false},
      {"record without path", R"({"artifacts": [{"artifact_id": "g"}]})", false},
      {"duplicate key in a record", R"({"artifacts": [{"artifact_id": "g", "artifact_id": "h", "file_path": "p"}]})",
       false},
      {"duplicate top-level key", R"({"artifacts": [], "artifacts": []})", false},
      {"fractional time", R"({"artifacts": [{"artifact_id": "g", "file_path": "p", "created_at_unix": 1.0}]})", false},
      {"exponent time", R"({"artifacts": [{"artifact_id": "g", "file_path": "p", "created_at_unix": 1e3}]})", false},
      {"time past i64",
       R"({"artifacts": [{"artifact_id": "g", "file_path": "p", "created_at_unix": 9223372036854775808}]})", false},
      {"wrong type", R"({"artifacts": [{"artifact_id": "g", "file_path": "p", "active": "true"}]})", false},
      {"null value", R"({"artifacts": [{"artifact_id": "g", "file_path": "p", "channel": null}]})", false},
      {"text after the document", R"({"artifacts": []} x)", false},
  };
  for (const auto& c : cases) {
    auto store = parse_artifact_store(c.text);
    EXPECT_EQ(store.has_value(), c.ok) << c.name;
  }
  // Taken by index, so a case inserted before it would change what is tested here.
  auto defaults = parse_artifact_store(cases[1].text);
  ASSERT_TRUE(defaults);
  // Only the two required fields are set, so equality means the reader leaves absent fields at the
  // struct's defaults. The text defaults are then pinned by value, since equality would still hold
  // if one changed on both sides.
  GraphArtifactMeta expected{.artifact_id = "g", .file_path = "/g.bin"};
  EXPECT_EQ(defaults->artifacts.at(0), expected);
  EXPECT_EQ(expected.channel, "stable");
  EXPECT_EQ(expected.rollout_state, "pending");
}

TEST(AdminStore, NotUtf8IsAReadFailure) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  // The JSON is well formed apart from the byte 0xff, which never occurs in UTF-8. The failure
  // reads "Failed to read", not the "Failed to parse" that bad syntax gives.
  dir.write("graph_artifacts.json", "{\"artifacts\": [{\"artifact_id\": \"\xff\", \"file_path\": \"p\"}]}");
  auto store = manager->read_artifact_store();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "Failed to read " + manager->store_path().string());
}

TEST(AdminStore, WriterIsByteExact) {
  ArtifactStore store;
  // The values are positional and follow the declaration order of GraphArtifactMeta, so moving a
  // field in the struct would break these lines or silently swap two values of the same type.
  store.artifacts.push_back({"g1", "admin_data/graph_artifacts/g1-a.bin", "stable", 1700000000,
                             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false, "pending"});
  store.artifacts.push_back({"q\"\\\n\t\x01/é", "p", "beta", -5, "", true, "active"});
  const std::string expected =
      "{\n"
      "  \"artifacts\": [\n"
      "    {\n"
      "      \"artifact_id\": \"g1\",\n"
      "      \"file_path\": \"admin_data/graph_artifacts/g1-a.bin\",\n"
      "      \"channel\": \"stable\",\n"
      "      \"created_at_unix\": 1700000000,\n"
      "      \"checksum_sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
      "      \"active\": false,\n"
      "      \"rollout_state\": \"pending\"\n"
      "    },\n"
      "    {\n"
      "      \"artifact_id\": \"q\\\"\\\\\\n\\t\\u0001/é\",\n"
      "      \"file_path\": \"p\",\n"
      "      \"channel\": \"beta\",\n"
      "      \"created_at_unix\": -5,\n"
      "      \"checksum_sha256\": \"\",\n"
      "      \"active\": true,\n"
      "      \"rollout_state\": \"active\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(artifact_store_json(store), expected);
  EXPECT_EQ(artifact_store_json({}), kEmptyStore);
  auto back = parse_artifact_store(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->artifacts, store.artifacts);
}

TEST(AdminStore, UpsertReplacesEveryRecordOfTheIdAndKeepsCreationOrder) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  // Records are ordered by creation time, and equal times keep the order of insertion: Z with -1
  // comes first although it was added last, and X stays ahead of Y at 5.
  ASSERT_TRUE(manager->upsert_artifact(record("X", 5)));
  ASSERT_TRUE(manager->upsert_artifact(record("Y", 5)));
  ASSERT_TRUE(manager->upsert_artifact(record("Z", -1)));
  EXPECT_EQ(ids(*manager->read_artifact_store()), (std::vector<std::string>{"Z", "X", "Y"}));
  // An upsert takes the old record out before it puts the new one in, so X with its unchanged time
  // 5 now lands behind Y.
  ASSERT_TRUE(manager->upsert_artifact(record("X", 5)));
  EXPECT_EQ(ids(*manager->read_artifact_store()), (std::vector<std::string>{"Z", "Y", "X"}));

  // Hand-edited duplicates all go.
  dir.write("graph_artifacts.json",
            R"({"artifacts": [{"artifact_id": "d", "file_path": "1"}, {"artifact_id": "d", "file_path": "2"}]})");
  ASSERT_TRUE(manager->upsert_artifact(record("d", 3, "3")));
  auto store = manager->read_artifact_store();
  ASSERT_EQ(store->artifacts.size(), 1u);
  EXPECT_EQ(store->artifacts[0].file_path, "3");

  // A store that cannot be read is never overwritten.
  dir.write("graph_artifacts.json", "{");
  auto failed = manager->upsert_artifact(record("e", 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to parse " + manager->store_path().string());
  EXPECT_EQ(file_bytes(manager->store_path()), "{");
}

TEST(AdminStore, ActivationAndRollback) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  // With nothing active both queries still succeed: the id is the empty string and the record is
  // nullopt.
  EXPECT_EQ(*manager->active_artifact_id(), "");
  EXPECT_EQ(*manager->active_artifact_meta(), std::nullopt);
  auto missing = manager->activate_artifact("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Artifact 'zz' not found");
  EXPECT_EQ(manager->rollback_to_artifact("zz").error().message(), "Rollback target 'zz' not found");
  // A failed activation or rollback writes neither file: the store keeps its bytes and no pointer
  // appears.
  EXPECT_EQ(file_bytes(manager->store_path()), kEmptyStore);
  EXPECT_FALSE(fs::exists(manager->pointer_path()));

  ASSERT_TRUE(manager->upsert_artifact(record("A", 1)));
  ASSERT_TRUE(manager->upsert_artifact(record("B", 2)));
  ASSERT_TRUE(manager->activate_artifact("A"));
  auto b = manager->activate_artifact("B");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->active);
  EXPECT_EQ(b->rollout_state, "active");
  auto store = *manager->read_artifact_store();
  EXPECT_FALSE(store.artifacts[0].active);
  EXPECT_EQ(store.artifacts[0].rollout_state, "active");  // a former active artifact keeps its text
  EXPECT_TRUE(store.artifacts[1].active);
  // The pointer is the id, a line feed and the record's file path, with no newline at the end.
  EXPECT_EQ(file_bytes(manager->pointer_path()), "B\n/graphs/B.bin");
  EXPECT_EQ(*manager->active_artifact_id(), "B");

  // Rollback differs from activation in what it does to the artifact it replaces: B is marked
  // "rolled_back", whereas A kept "active" when B was activated over it.
  ASSERT_TRUE(manager->rollback_to_artifact("A"));
  store = *manager->read_artifact_store();
  EXPECT_TRUE(store.artifacts[0].active);
  EXPECT_EQ(store.artifacts[0].rollout_state, "active");
  EXPECT_FALSE(store.artifacts[1].active);
  EXPECT_EQ(store.artifacts[1].rollout_state, "rolled_back");
  EXPECT_EQ(file_bytes(manager->pointer_path()), "A\n/graphs/A.bin");
  EXPECT_EQ((*manager->active_artifact_meta())->artifact_id, "A");
}

TEST(AdminStore, ActivatingADuplicatedIdMarksBothAndSelectsTheLater) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  dir.write(
      "graph_artifacts.json",
      R"({"artifacts": [{"artifact_id": "d", "file_path": "1"}, {"artifact_id": "e", "file_path": "e", "active": true},
                              {"artifact_id": "d", "file_path": "2"}]})");
  // Activation works by id over the whole store: records 0 and 2 are both "d" and get the flag,
  // and "e" loses its own. The record returned and written to the pointer is the last match, with
  // path "2".
  auto selected = manager->activate_artifact("d");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->file_path, "2");
  auto store = *manager->read_artifact_store();
  EXPECT_TRUE(store.artifacts[0].active && store.artifacts[2].active);
  EXPECT_FALSE(store.artifacts[1].active);
  EXPECT_EQ(file_bytes(manager->pointer_path()), "d\n2");
  // The readers return the first active record in store order.
  EXPECT_EQ((*manager->active_artifact_meta())->file_path, "1");
}

TEST(AdminStore, PointerFileLookup) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  const std::string pointer = manager->pointer_path().string();
  auto missing = manager->read_active_pointer();
  EXPECT_EQ(missing.kind, PointerLookup::Kind::Missing);
  EXPECT_EQ(missing.text, "graph_file_path not provided and no active pointer found");
  struct Case {
    const char* content;
    PointerLookup::Kind kind;
    std::string text;
  } cases[] = {
      {"g1\n/a b.bin", PointerLookup::Kind::Path, "/a b.bin"},
      {"g1\r\n/a.bin\r\n", PointerLookup::Kind::Path, "/a.bin"},
      {"g1\n/a.bin\r", PointerLookup::Kind::Path, "/a.bin\r"},  // only a CR before a LF goes
      {"g1\n\n", PointerLookup::Kind::Path, ""},
      {"g1\n", PointerLookup::Kind::Malformed, "Malformed pointer file " + pointer},
      {"", PointerLookup::Kind::Malformed, "Malformed pointer file " + pointer},
  };
  // The path is what follows the first line feed, up to the next one. "g1\n\n" has an empty second
  // line and gives an empty path, but "g1\n" ends before a second line begins and is malformed,
  // like an empty file.
  for (const auto& c : cases) {
    dir.write("active_graph_artifact.txt", c.content);
    auto lookup = manager->read_active_pointer();
    EXPECT_EQ(lookup.kind, c.kind) << c.content;
    EXPECT_EQ(lookup.text, c.text) << c.content;
  }
  // The file has to go before a directory can take its name. A directory exists, so the result is
  // not Missing, yet it cannot be read as a file.
  fs::remove(manager->pointer_path());
  fs::create_directory(manager->pointer_path());
  auto unreadable = manager->read_active_pointer();
  EXPECT_EQ(unreadable.kind, PointerLookup::Kind::Unreadable);
  EXPECT_TRUE(unreadable.text.starts_with("Failed reading " + pointer + ": ")) << unreadable.text;
}

// A writer killed at any moment leaves the previous or the next store, never a torn one:
// each rewrite goes to a temporary file that is renamed over the store.
TEST(AdminStore, KilledWriterLeavesAReadableStore) {
  fixtures::ScratchDir dir;
  auto manager = make_manager(dir.path());
  const std::string long_path(4000, 'p');  // a store of a few hundred kilobytes per write
  // The seed is written in one go instead of by 100 upserts. Its ids never clash with the writer's
  // "w" ids, so these records belong in each later version of the store.
  ArtifactStore seed;
  for (int i = 0; i < 100; ++i) seed.artifacts.push_back(record("seed" + std::to_string(i), i, long_path));
  dir.write("graph_artifacts.json", artifact_store_json(seed));
  for (int round = 0; round < 8; ++round) {
    // The child inherits the test's state, scratch directory object included, so it must not leave
    // this block: it loops until it is killed or ends through _exit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto writer = AdminManager::create({.data_dir = dir.path(), .env = testing::env_from({})});
      for (std::int64_t i = 0;; ++i) {
        // Ids repeat after 50, so the store stops growing at 150 records while the rewrites go on.
        // _exit skips exit handlers and the flushing of output buffers inherited from the parent.
        if (!writer || !(*writer)->upsert_artifact(record("w" + std::to_string(i % 50), i, long_path))) ::_exit(1);
      }
    }
    // The wait grows from 20 to 69 milliseconds over the eight rounds, so the kill falls at
    // different points of the writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(child, SIGKILL);
    // Waiting makes sure the child is gone before the store is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit with status 1 would mean the writer failed by itself; without this check such a
    // round could pass with no write interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
    auto store = manager->read_artifact_store();
    ASSERT_TRUE(store) << store.error().debug();
    // The store carries over from round to round. One that was reset and refilled by the writer's
    // 50 ids alone would fall short of 100.
    EXPECT_GE(store->artifacts.size(), 100u);
  }
}

}  // namespace
}  // namespace vantrel::admin
