// The admin service's own rules on a scratch data directory: the service-log view's
// line counts, graph reloads through the pointer file, and a data directory that
// cannot be prepared. End-to-end calls are in tests/host.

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

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;

class AdminServiceTest : public ::testing::Test {
protected:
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

  template <class Response>
  rpc::RpcResult<Response> run(rpc::Unary<Response> call) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(call), boost::asio::use_future).get();
  }

  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  fixtures::ScratchDir scratch_;
  std::shared_ptr<routing::GraphManager> graph_manager_ = std::make_shared<routing::GraphManager>();
  ServiceLogBuffer log_buffer_{6000};
};

TEST_F(AdminServiceTest, ServiceLogViewCountsLines) {
  auto admin = service();
  for (int i = 0; i < 5100; ++i) log_buffer_.push({"INFO", "vantrel", std::to_string(i), 1000 + i});
  struct Case {
    std::int32_t max_lines;
    int count;
  } cases[] = {{0, 400}, {-5, 400}, {3, 3}, {100000, 5000}};
  for (const auto& c : cases) {
    ::admin::GetServiceLogsRequest request;
    request.set_max_lines(c.max_lines);
    auto logs = run(admin->get_service_logs(request, {}));
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->lines_size(), c.count) << c.max_lines;
    EXPECT_EQ(logs->lines(c.count - 1).message(), "5099");  // the newest last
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
    std::string message;
  } cases[] = {
      {"one line", "g1\n", false, "Malformed pointer file " + pointer.string()},
      {"empty path", "g1\n\n", false, "Failed reloading graph: Failed to open graph file: "},
      {"CR LF", "g1\r\n" + graph.string() + "\r\n", true, "Graph reloaded from " + graph.string()},
  };
  for (const auto& c : cases) {
    scratch_.write("admin/active_graph_artifact.txt", c.pointer);
    auto reloaded = reload("");
    ASSERT_TRUE(reloaded) << c.name;
    EXPECT_EQ(reloaded->success(), c.success) << c.name;
    EXPECT_EQ(reloaded->message(), c.message) << c.name;
  }
  EXPECT_EQ(reload("")->node_count(), 3u);

  // A path holding a NUL names no file, not the part before it.
  auto cut = reload(graph.string() + std::string(1, '\0') + "x");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->success());
  EXPECT_TRUE(cut->message().starts_with("Failed reloading graph: Failed to open graph file: ")) << cut->message();

  // A pointer that exists but cannot be read answers internal.
  fs::remove(pointer);
  fs::create_directories(pointer);
  auto unreadable = reload(" ");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), rpc::StatusCode::Internal);
  EXPECT_TRUE(unreadable.error().message().starts_with("Failed reading " + pointer.string() + ": "))
      << unreadable.error().message();
}

TEST_F(AdminServiceTest, ADataDirectoryThatCannotBePreparedFailsCreation) {
  const fs::path plain = scratch_.write("plain", "x");
  auto created = create(plain / "admin");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Failed to initialize admin manager: Failed to create admin artifact directory " +
                                           (plain / "admin" / "graph_artifacts").string());
}

}  // namespace
}  // namespace vantrel::services
