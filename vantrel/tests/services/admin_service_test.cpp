// The admin service's own rules on a scratch data directory: the service-log view's
// line counts, graph reloads through the pointer file, artifacts that load as graphs
// whatever their extension, and a data directory that cannot be prepared. End-to-end
// calls are in tests/host.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "runtime/runtime.hpp"
#include "services/admin_service_impl.hpp"
#include "test_files.hpp"

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;

// Drives the admin service on a scratch directory and checks its replies along with their effect
// on the graph manager. The fixture shares its graph manager, log buffer and runtime with the
// service, so a test can push log lines or read the active graph directly and compare that with
// what the service reports. Calls are coroutines that run on the runtime's workers while the test
// thread waits. Failure shows at two levels: an error result carrying a status code, or a normal
// response whose success flag is false.
class AdminServiceTest : public ::testing::Test {
protected:
  // Returns the result unchecked so that a test can expect creation to fail. The env callback
  // reports every variable as unset, which keeps settings on the machine from reaching the options
  // through it.
  common::Result<std::shared_ptr<AdminServiceImpl>> create(const fs::path& data_dir) {
    admin::AdminOptions options;
    options.data_dir = data_dir;
    options.env = [](const char*) { return std::optional<std::string>(); };
    return AdminServiceImpl::create(graph_manager_, log_buffer_, runtime_.executor(), runtime_.blocking_pool(),
                                    std::move(options));
  }

  std::shared_ptr<AdminServiceImpl> service() {
    auto created = create(scratch_.path() / "admin");
    EXPECT_TRUE(created) << created.error().message();
    return *created;
  }

  // Blocks until the call has finished, so a request that is local to the caller stays alive
  // throughout. Call it from the test thread: waiting on a worker would tie up one of the two
  // threads that have to run the coroutine.
  template <class Response>
  rpc::RpcResult<Response> run(rpc::Unary<Response> call) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(call), boost::asio::use_future).get();
  }

  // Declared first and therefore destroyed last, after the graph manager pointer, log buffer and
  // scratch directory.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  fixtures::ScratchDir scratch_;
  std::shared_ptr<routing::GraphManager> graph_manager_ = std::make_shared<routing::GraphManager>();
  // Larger than both the 5100 lines pushed below and the 5000-line cap, so nothing is evicted and
  // the cap cannot be mistaken for the buffer's capacity.
  ServiceLogBuffer log_buffer_{6000};
};

TEST_F(AdminServiceTest, ServiceLogViewCountsLines) {
  auto admin = service();
  for (int i = 0; i < 5100; ++i) log_buffer_.push({"INFO", "vantrel", std::to_string(i), 1000 + i});
  struct Case {
    std::int32_t max_lines;
    // Zero and negative requests fall back to 400 lines, 3 is taken as it is, and 100000 is cut to
    // 5000.
    int count;
  } cases[] = {{0, 400}, {-5, 400}, {3, 3}, {100000, 5000}};
  for (const auto& c : cases) {
    ::admin::GetServiceLogsRequest request;
    request.set_max_lines(c.max_lines);
    auto logs = run(admin->get_service_logs(request, {}));
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->lines_size(), c.count) << c.max_lines;
    EXPECT_EQ(logs->lines(c.count - 1).message(), "5099");  // the newest last
    // Numbering starts at 0, so a view of 3 lines begins at 5100 - 3 = 5097, with timestamp 6097,
    // and ends at 5099.
    EXPECT_EQ(logs->lines(0).message(), std::to_string(5100 - c.count));
    EXPECT_EQ(logs->lines(0).timestamp_ms(), 1000 + 5100 - c.count);
    EXPECT_EQ(logs->capacity(), 6000);
    EXPECT_EQ(logs->buffered_count(), 5100);
  }
}

TEST_F(AdminServiceTest, ReloadThroughThePointerFile) {
  auto admin = service();
  const fs::path graph = routing::test::save(scratch_.path() / "g.bin", routing::test::line_graph(47.0, 8.0, 3));
  const fs::path pointer = scratch_.path() / "admin" / "active_graph_artifact.txt";
  auto reload = [&](const std::string& path) {
    ::admin::ReloadGraphRequest request;
    request.set_graph_file_path(path);
    return run(admin->reload_graph(request, {}));
  };
  struct Case {
    const char* name;
    std::string pointer;
    bool success;
    // The path is the pointer file's second line. With that line absent the file is malformed;
    // with it present but empty, loading goes ahead and fails on an empty path, which is why that
    // message ends after the colon. The last case shows that the carriage return is not taken as
    // part of the path.
    std::string message;
  } cases[] = {
      {"one line", "g1\n", false, "Malformed pointer file " + pointer.string()},
      {"empty path", "g1\n\n", false, "Failed reloading graph: Failed to open graph file: "},
      {"CR LF", "g1\r\n" + graph.string() + "\r\n", true, "Graph reloaded from " + graph.string()},
  };
  for (const auto& c : cases) {
    scratch_.write("admin/active_graph_artifact.txt", c.pointer);
    // An empty request path makes the service take the path from the pointer file just written.
    auto reloaded = reload("");
    ASSERT_TRUE(reloaded) << c.name;
    EXPECT_EQ(reloaded->success(), c.success) << c.name;
    EXPECT_EQ(reloaded->message(), c.message) << c.name;
  }
  // The pointer file still holds the last case, so this loads the three-node graph again.
  EXPECT_EQ(reload("")->node_count(), 3u);

  // A path holding a NUL names no file, not the part before it.
  auto cut = reload(graph.string() + std::string(1, '\0') + "x");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->success());
  EXPECT_TRUE(cut->message().starts_with("Failed reloading graph: Failed to open graph file: ")) << cut->message();

  // A pointer that exists but cannot be read answers internal.
  fs::remove(pointer);
  // A directory in the pointer's place exists but cannot be read as a file. The file has to be
  // removed first, since a directory cannot be created over it.
  fs::create_directories(pointer);
  // A blank path also leads to the pointer file. This time the call itself fails with a status,
  // unlike the unsuccessful responses above.
  auto unreadable = reload(" ");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), rpc::StatusCode::Internal);
  EXPECT_TRUE(unreadable.error().message().starts_with("Failed reading " + pointer.string() + ": "))
      << unreadable.error().message();
}

// Activation and rollback load a stored file as a graph whatever its extension; a
// reload by path keeps the rule that a ".json" path is a manifest.
TEST_F(AdminServiceTest, ArtifactsLoadAsGraphsWhateverTheirExtension) {
  auto admin = service();
  // Each call overwrites the same src.bin and returns its contents, so the upload carries real
  // graph bytes under whatever file name the test picks.
  const auto bytes = [&](std::uint32_t nodes) {
    const fs::path path = routing::test::save(scratch_.path() / "src.bin", routing::test::line_graph(47.0, 8.0, nodes));
    return test::read_text(path);
  };
  // ASSERT_TRUE returns from the enclosing function, so this lambda must return void, and a
  // failure leaves the lambda but not the test.
  auto upload = [&](const std::string& id, const std::string& name, const std::string& data) {
    ::admin::UploadGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_file_name(name);
    request.set_file_data(data);
    auto uploaded = run(admin->upload_graph_artifact(request, {}));
    ASSERT_TRUE(uploaded && uploaded->success()) << (uploaded ? uploaded->message() : uploaded.error().message());
  };
  auto activate = [&](const std::string& id) {
    ::admin::ActivateGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_requested_by("op");
    request.set_confirm_token("PROCEED");
    return run(admin->activate_graph_artifact(request, {})).value();
  };
  auto reload = [&](const fs::path& path) {
    ::admin::ReloadGraphRequest request;
    request.set_graph_file_path(path.string());
    return run(admin->reload_graph(request, {})).value();
  };
  // Asks the graph manager itself, so the checks do not rely on the counts in a reply.
  const auto active_nodes = [&] { return graph_manager_->active_graph()->node_count(); };
  upload("A", "area.json", bytes(3));
  upload("B", "broken.json", "not a graph");

  const auto activated = activate("A");
  EXPECT_TRUE(activated.success()) << activated.message();
  EXPECT_EQ(activated.message(), "Activated artifact 'A' by op (3 nodes, 4 edges)");
  EXPECT_EQ(active_nodes(), 3u);

  // The stored name is the artifact id, a hyphen and the uploaded file name. The very file that
  // activation has just loaded is refused here, because a reload by path goes by the extension.
  const fs::path stored = scratch_.path() / "admin" / "graph_artifacts" / "A-area.json";
  const auto as_manifest = reload(stored);
  EXPECT_FALSE(as_manifest.success());
  EXPECT_EQ(as_manifest.message(), "Failed reloading graph: Failed to load routing manifest: " + stored.string());

  // Another graph is loaded by path; the failed activation of B rolls back to A and loads its file.
  ASSERT_TRUE(reload(routing::test::save(scratch_.path() / "g5.bin", routing::test::line_graph(47.0, 8.0, 5))).success());
  // Five nodes set this graph apart from A's three, so the later count of 3 proves that the
  // rollback loaded A's file and did not merely leave the current graph in place.
  EXPECT_EQ(active_nodes(), 5u);
  const auto failed = activate("B");
  EXPECT_FALSE(failed.success());
  EXPECT_TRUE(failed.message().starts_with("Activation failed and rollback attempted: Failed to open graph file: "))
      << failed.message();
  // The response names the artifact rolled back to, not the B that was requested.
  EXPECT_EQ(failed.artifact_id(), "A");
  EXPECT_EQ(active_nodes(), 3u);
}

TEST_F(AdminServiceTest, ADataDirectoryThatCannotBePreparedFailsCreation) {
  // A regular file used as the parent makes directory creation fail whatever permissions the test
  // runs with.
  const fs::path plain = scratch_.write("plain", "x");
  auto created = create(plain / "admin");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Failed to initialize admin manager: Failed to create admin artifact directory " +
                                           (plain / "admin" / "graph_artifacts").string());
}

}  // namespace
}  // namespace vantrel::services
