// The admin service end to end: the real server program on 127.0.0.1 and a real gRPC
// client. Health, graph reload (a failed one changes nothing) and the service log;
// uploads, registrations of every kind of source, activation with rollback and the
// pointer file, staged files left by a crash; jobs run by a stand-in deployment script
// and a missing importer; the operator credential on and off, and the start-ups that
// end early.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "admin.grpc.pb.h"
#include "admin/checksum.hpp"
#include "background_task_support.hpp"
#include "fixtures/demo_region.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "server_process.hpp"
#include "unary_call.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using A = ::admin::AdminService::Stub;

// Runs the server program as a separate process and judges it by its gRPC answers, the files it
// leaves and what it prints. `AdminServer` starts the program in a scratch directory, waits until
// it can be reached and wraps the calls, while the fixture saves a small graph to load. Within a
// test the order of steps matters, because later ones build on the artifacts, pointer file and
// jobs of earlier ones. The last test starts the process directly, as its servers end before they
// listen.
constexpr const char* kToken = "operator-token-7f3a";
constexpr const char* kOpenWarning =
    "Warning: ADMIN_TOKEN_FILE is not set: admin calls, graph loads and bridge firmware updates are open to any "
    "caller";

// The server program in `dir`, with a client channel to it.
class AdminServer {
public:
  // Picks the port first, since both the command line and the channel need it, then waits for the
  // program's own line and for a connection. Failures are thrown because the fatal gtest
  // assertions cannot be used in a constructor; the message carries the server's error output,
  // which would otherwise be lost.
  AdminServer(const fs::path& dir, const Env& env = {}) : port_(test::free_port()) {
    process_ = std::make_unique<test::ServerProcess>(
        dir, std::vector<std::string>{"--bind-address", fmt::format("127.0.0.1:{}", port_)}, env);
    if (!process_->wait_for_stdout("Listening on ")) throw std::runtime_error("server did not start: " + process_->err());
    channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    admin_ = ::admin::AdminService::NewStub(channel_);
  }

  // Returns the gRPC status along with the response, for calls that are meant to be refused or
  // that carry a credential.
  template <class Request, class Response, class Stub>
  test::Answer<Response> call(Stub& stub,
                              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                              const Request& request, const std::optional<std::string>& authorization = std::nullopt) {
    return test::call_unary(stub, method, request, std::chrono::seconds(60), authorization);
  }

  // For calls that must end with status OK. That says nothing about the operation itself: the
  // admin service reports a refused upload or a failed reload in the response, with `success`
  // false, so callers still have to check it. After a failed expectation the test goes on with
  // whatever response came back.
  template <class Request, class Response>
  Response admin(grpc::Status (A::*method)(grpc::ClientContext*, const Request&, Response*), const Request& request) {
    auto answer = call(*admin_, method, request);
    EXPECT_EQ(answer.code, grpc::StatusCode::OK) << answer.message;
    return answer.response;
  }

  ::admin::GetHealthResponse health() { return admin(&A::GetHealth, ::admin::GetHealthRequest()); }
  ::admin::ReloadGraphResponse reload(const std::string& path) {
    ::admin::ReloadGraphRequest request;
    request.set_graph_file_path(path);
    return admin(&A::ReloadGraph, request);
  }
  ::admin::GetJobResponse job(const std::string& id) {
    ::admin::GetJobRequest request;
    request.set_job_id(id);
    return admin(&A::GetJob, request);
  }

  A& admin_stub() { return *admin_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  test::ServerProcess& process() { return *process_; }

private:
  std::uint16_t port_;
  // Declared before the channel and the stub, so both are gone before the process object is
  // destroyed.
  std::unique_ptr<test::ServerProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<A> admin_;
};

class AdminEndToEndTest : public ::testing::Test {
protected:
  // Keeps the file's bytes as well, so that uploads, stored copies and checksums can be compared
  // with the same content.
  void SetUp() override {
    graph_ = routing::test::save(dir() / "g.bin", routing::test::line_graph(47.0, 8.0, 5));
    graph_bytes_ = test::read_text(graph_);
  }

  const fs::path& dir() const { return scratch_.path(); }
  // Where the server keeps its admin data (the test environment points it into `dir()`).
  fs::path admin_dir() const { return dir() / "admin"; }
  fs::path artifacts_dir() const { return admin_dir() / "graph_artifacts"; }

  fixtures::ScratchDir scratch_;
  fs::path graph_;
  std::string graph_bytes_;
};

// ---- health, reload, service logs ----

TEST_F(AdminEndToEndTest, HealthReloadAndTheServiceLog) {
  AdminServer server(dir(), {{"VANTREL_LOG", "info"}});

  auto health = server.health();
  EXPECT_TRUE(health.healthy());
  EXPECT_EQ(health.message(), "Vantrel up (no routing graph loaded yet)");
  EXPECT_EQ(health.version(), "0.1.0");
  EXPECT_NEAR(static_cast<double>(health.timestamp()), static_cast<double>(common::unix_time_s()), 5.0);
  EXPECT_FALSE(health.graph_loaded());
  EXPECT_EQ(health.charging_station_count(), 0);
  EXPECT_EQ(health.active_artifact_id(), "");

  struct Case {
    std::string path;
    std::string message;
  } failures[] = {
      {" \t", "graph_file_path not provided and no active pointer found"},
      {"/nonexistent.bin", "Failed reloading graph: Failed to open graph file: /nonexistent.bin"},
      {"/nonexistent.json", "Failed reloading graph: Failed to load routing manifest: /nonexistent.json"},
      {"/nonexistent.JSON", "Failed reloading graph: Failed to open graph file: /nonexistent.JSON"},
  };
  // A blank path counts as none, and no pointer file exists yet to fall back on. The last two
  // cases show that the extension is compared with its case: `.json` is read as a manifest,
  // `.JSON` as a graph file.
  for (const auto& c : failures) {
    const auto reloaded = server.reload(c.path);
    EXPECT_FALSE(reloaded.success()) << c.path;
    EXPECT_EQ(reloaded.message(), c.message);
    EXPECT_EQ(reloaded.node_count(), 0u);
  }
  const auto reloaded = server.reload(graph_.string());
  EXPECT_TRUE(reloaded.success()) << reloaded.message();
  EXPECT_EQ(reloaded.message(), "Graph reloaded from " + graph_.string());
  EXPECT_EQ(reloaded.node_count(), 5u);
  // Five nodes in a line have four gaps, and two edges for each make 8.
  EXPECT_EQ(reloaded.edge_count(), 8u);
  health = server.health();
  EXPECT_EQ(health.message(), "Vantrel healthy (routing graph loaded)");
  EXPECT_TRUE(health.graph_loaded());

  // A graph load through the routing service logs two lines, one after the other.
  ::routing::LoadGraphFileRequest load;
  load.set_graph_file_path(graph_.string());
  auto routing = ::routing::RoutingService::NewStub(server.channel());
  ASSERT_EQ(server.call(*routing, &::routing::RoutingService::Stub::LoadGraphFile, load).code, grpc::StatusCode::OK);
  ::admin::GetServiceLogsRequest request;
  // Zero asks for the default amount, not for no lines: the answer holds up to 400 of the 4000 the
  // buffer can keep.
  request.set_max_lines(0);
  const auto logs = server.admin(&A::GetServiceLogs, request);
  EXPECT_EQ(logs.capacity(), 4000);
  EXPECT_GE(logs.buffered_count(), logs.lines_size());
  EXPECT_LE(logs.lines_size(), 400);
  // -1 means not found. If only the second line were missing, the order check below would fail as
  // well, since -1 is not greater than a found index.
  int request_line = -1;
  int loaded_line = -1;
  for (int i = 0; i < logs.lines_size(); ++i) {
    const auto& line = logs.lines(i);
    if (line.message() == "LoadGraphFile request: " + graph_.string()) request_line = i;
    if (line.message() == "Loaded 0 charging stations for EV routing") loaded_line = i;
  }
  ASSERT_GE(request_line, 0);
  EXPECT_GT(loaded_line, request_line);  // oldest first
  const auto& line = logs.lines(request_line);
  EXPECT_EQ(line.level(), "INFO");
  EXPECT_EQ(line.target(), "vantrel");
  EXPECT_NEAR(static_cast<double>(line.timestamp_ms()), static_cast<double>(common::unix_time_ms()), 60'000.0);
  request.set_max_lines(1);
  EXPECT_EQ(server.admin(&A::GetServiceLogs, request).lines_size(), 1);
}

// A manifest whose coarse graph is missing changes nothing, whether reloaded by the
// operator or loaded through the routing service: the manifest, its partitions and the
// active label stay, and routes run on as before.
TEST_F(AdminEndToEndTest, AFailedManifestLoadLeavesTheRoutingStateAsItWas) {
  const fixtures::DemoRegion demo = fixtures::write_demo_region(dir() / "demo");
  const fs::path broken = dir() / "broken.json";
  // The manifest itself is well formed and only names a graph that does not exist. The name is
  // taken relative to the manifest's directory, which is why the expected error shows the full
  // path.
  fixtures::write_routing_manifest(broken, "absent.bin", {});
  // The demo manifest is loaded at start-up, so routes work without a reload first.
  AdminServer server(dir(), {{"ROUTING_MANIFEST", demo.region.manifest.string()}});
  auto routing = ::routing::RoutingService::NewStub(server.channel());
  using R = ::routing::RoutingService::Stub;
  // A snapshot of the partitions in the order of the answer. Comparing two of them notices a
  // partition that is lost, added, moved or switched.
  const auto overlays = [&] {
    const auto answer = server.call(*routing, &R::GetRoutingFinePartitionOverlays,
                                    ::routing::GetRoutingFinePartitionOverlaysRequest());
    EXPECT_TRUE(answer.ok()) << answer.message;
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& o : answer.response.overlays()) out.emplace_back(o.id(), o.active());
    return out;
  };
  // Two points inside the first partition: the route switches the active graph to it.
  const auto& first_partition = demo.region.partitions.front();
  ::routing::CalculateRouteByCoordinatesRequest request;
  for (const auto& at : {routing::test::lerp(first_partition, 0.3, 0.3), routing::test::lerp(first_partition, 0.45, 0.4)}) {
    auto* p = request.add_waypoints();
    p->set_latitude(at.lat);
    p->set_longitude(at.lon);
  }
  request.set_profile("ev-default");
  // Returns the nodes passed, so a later comparison notices a different path and not merely a
  // route that fails.
  const auto route = [&] {
    const auto answer = server.call(*routing, &R::CalculateRouteByCoordinates, request);
    EXPECT_TRUE(answer.ok()) << answer.message;
    return std::vector<std::int64_t>(answer.response.osm_node_ids().begin(), answer.response.osm_node_ids().end());
  };
  const auto routed = route();
  ASSERT_FALSE(routed.empty());
  // Taken after the first route on purpose: it is that route which makes the first partition
  // active, and an earlier snapshot would differ from the later ones for that reason alone.
  const auto state = overlays();
  ASSERT_EQ(state.size(), demo.region.partitions.size());
  EXPECT_EQ(std::ranges::count(state, std::pair<std::string, bool>(first_partition.id, true)), 1);

  const std::string missing = "Failed to open graph file: " + (dir() / "absent.bin").string();
  // The same cause is reported in two ways: the admin reload answers OK with `success` false,
  // while the routing service's load further down ends with status INTERNAL. Each puts its own
  // prefix before the same text.
  const auto reloaded = server.reload(broken.string());
  EXPECT_FALSE(reloaded.success());
  EXPECT_EQ(reloaded.message(), "Failed reloading graph: " + missing);
  EXPECT_EQ(overlays(), state);
  EXPECT_EQ(route(), routed);

  ::routing::LoadGraphFileRequest load;
  load.set_graph_file_path(broken.string());
  const auto loaded = server.call(*routing, &R::LoadGraphFile, load);
  EXPECT_EQ(loaded.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(loaded.message, "Failed to load graph file: " + missing);
  EXPECT_EQ(overlays(), state);
  EXPECT_EQ(route(), routed);
  EXPECT_TRUE(server.health().graph_loaded());
}

// ---- artifacts ----

TEST_F(AdminEndToEndTest, UploadRegisterActivateAndRollBack) {
  // Sixteen bytes that are no graph. Registering them still succeeds, because a file is not parsed
  // until it is activated; the rollback below depends on that.
  const fs::path bad_graph = scratch_.write("bad.bin", "0123456789abcdef");
  const fs::path source_dir = dir() / "a-directory";
  fs::create_directories(source_dir);
  const fs::path fifo = dir() / "a-fifo";
  // Opening a FIFO that has no writer would block a plain read for good, so the registration has
  // to turn it down by its kind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The staged file of an upload cut off by a crash is removed at the start.
  const fs::path stale = scratch_.write("admin/graph_artifacts/.artifact.tmp.Zz9Yy8Xx7Ww6", graph_bytes_);
  AdminServer server(dir());
  EXPECT_FALSE(fs::exists(stale));
  const std::string checksum = admin::sha256_hex(graph_bytes_);

  auto upload = [&](const std::string& id, const std::string& name, const std::string& bytes,
                    const std::string& sha) {
    ::admin::UploadGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_file_name(name);
    request.set_file_data(bytes);
    request.set_sha256_hex(sha);
    request.set_uploaded_by("op");
    return server.admin(&A::UploadGraphArtifact, request);
  };
  // A checksum in capitals must be accepted, as the same digest may be written either way.
  auto upper = checksum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto uploaded = upload("g1", "a.bin", graph_bytes_, upper);
  EXPECT_TRUE(uploaded.success()) << uploaded.message();
  EXPECT_EQ(uploaded.message(), "Uploaded by op to " + (artifacts_dir() / "g1-a.bin").string());
  EXPECT_EQ(uploaded.artifact_id(), "g1");
  EXPECT_EQ(test::read_text(artifacts_dir() / "g1-a.bin"), graph_bytes_);
  // The refusal names the digest that was computed and leaves the artifact id empty, so a caller
  // cannot take it for a stored artifact.
  const auto mismatch = upload("g2", "a.bin", graph_bytes_, "abc");
  EXPECT_FALSE(mismatch.success());
  EXPECT_EQ(mismatch.message(), "Checksum mismatch: expected abc, got " + checksum);
  EXPECT_EQ(mismatch.artifact_id(), "");
  // Joined to the artifact directory, this id would give `graph_artifacts/../x-a.bin`, that is
  // `x-a.bin` one level up. That is the place checked next.
  EXPECT_FALSE(upload("../x", "a.bin", graph_bytes_, "").success());
  EXPECT_FALSE(fs::exists(admin_dir() / "x-a.bin"));

  auto register_artifact = [&](const std::string& id, const fs::path& source) {
    ::admin::RegisterGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_source_path(source.string());
    request.set_registered_by("op");
    return server.admin(&A::RegisterGraphArtifact, request);
  };
  // A registered file is stored under a fixed name whatever its source is called: `g.bin`
  // registered as "A" becomes `A-routing_graph.bin`.
  const auto copied = [&](const std::string& id) { return (artifacts_dir() / (id + "-routing_graph.bin")).string(); };
  struct Refusal {
    std::string id;
    fs::path source;
    std::string message;
  } refusals[] = {
      {"d", source_dir, fmt::format("Failed copying '{}' to '{}'", source_dir.string(), copied("d"))},
      {"f", fifo, fmt::format("Failed copying '{}' to '{}'", fifo.string(), copied("f"))},
      {"m", "/nonexistent", "Source path does not exist: /nonexistent"},
  };
  for (const auto& r : refusals) {
    const auto answer = register_artifact(r.id, r.source);
    EXPECT_FALSE(answer.success()) << r.id;
    EXPECT_EQ(answer.message(), r.message);
    // A failed copy must not leave a partial file under the final name.
    EXPECT_FALSE(fs::exists(copied(r.id))) << r.id;
  }
  const auto registered = register_artifact("A", graph_);
  EXPECT_TRUE(registered.success()) << registered.message();
  EXPECT_EQ(registered.message(), "Registered by op from " + graph_.string());
  EXPECT_EQ(registered.artifact_id(), "A");
  ASSERT_TRUE(register_artifact("B", bad_graph).success());

  auto list = [&] {
    std::map<std::string, ::admin::GraphArtifact> by_id;
    const auto listed = server.admin(&A::ListGraphArtifacts, ::admin::ListGraphArtifactsRequest());
    for (const auto& a : listed.artifacts()) by_id[a.artifact_id()] = a;
    return by_id;
  };
  auto artifacts = list();
  // g1, A and B. None of the refused uploads and registrations left an entry.
  ASSERT_EQ(artifacts.size(), 3u);
  EXPECT_EQ(artifacts["A"].file_path(), copied("A"));
  EXPECT_EQ(artifacts["A"].checksum_sha256(), checksum);
  EXPECT_EQ(artifacts["g1"].checksum_sha256(), checksum);
  EXPECT_EQ(artifacts["A"].channel(), "stable");
  EXPECT_EQ(artifacts["A"].rollout_state(), "pending");
  EXPECT_NEAR(static_cast<double>(artifacts["A"].created_at_unix()), static_cast<double>(common::unix_time_s()), 60.0);

  auto activate = [&](const std::string& id, const std::string& token, bool staged = false) {
    ::admin::ActivateGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_requested_by("op");
    request.set_confirm_token(token);
    request.set_staged_activation(staged);
    return server.admin(&A::ActivateGraphArtifact, request);
  };
  const fs::path pointer = admin_dir() / "active_graph_artifact.txt";
  // The word is compared exactly: lower case, a leading blank and an empty string are all refused,
  // and the missing pointer file afterwards shows that nothing was activated.
  for (const char* word : {"proceed", " PROCEED", ""}) {
    const auto refused = activate("A", word);
    EXPECT_FALSE(refused.success());
    EXPECT_EQ(refused.message(), "Confirm token required: PROCEED");
    EXPECT_EQ(refused.artifact_id(), "");
  }
  EXPECT_FALSE(fs::exists(pointer));

  auto activated = activate("A", "PROCEED");
  EXPECT_TRUE(activated.success()) << activated.message();
  EXPECT_EQ(activated.message(), "Activated artifact 'A' by op (5 nodes, 8 edges)");
  EXPECT_EQ(activated.artifact_id(), "");  // nothing was active before
  // The pointer file holds the id and the stored path on two lines, without a final line feed.
  EXPECT_EQ(test::read_text(pointer), "A\n" + copied("A"));
  EXPECT_EQ(server.health().active_artifact_id(), "A");
  EXPECT_TRUE(server.health().graph_loaded());

  // A file that is no graph: the previous artifact comes back.
  activated = activate("B", "PROCEED");
  EXPECT_FALSE(activated.success());
  EXPECT_TRUE(activated.message().starts_with("Activation failed and rollback attempted: Failed to open graph file: "))
      << activated.message();
  // After a rollback the answer names the artifact that is active again, not the one asked for.
  EXPECT_EQ(activated.artifact_id(), "A");
  artifacts = list();
  EXPECT_TRUE(artifacts["A"].active());
  EXPECT_EQ(artifacts["A"].rollout_state(), "active");
  EXPECT_FALSE(artifacts["B"].active());
  // The failure is recorded with B, while A keeps its state and the pointer file still leads to A.
  EXPECT_EQ(artifacts["B"].rollout_state(), "rolled_back");
  EXPECT_EQ(test::read_text(pointer), "A\n" + copied("A"));
  EXPECT_EQ(server.health().active_artifact_id(), "A");

  // A stored file that changed is refused by the preflight; nothing moves.
  const std::string store_before = test::read_text(admin_dir() / "graph_artifacts.json");
  { std::ofstream(artifacts_dir() / "g1-a.bin", std::ios::app) << 'x'; }
  // One byte was appended to the stored file, so its digest no longer equals the one recorded at
  // the upload. The preflight compares the two before it touches the active graph.
  activated = activate("g1", "PROCEED", true);
  EXPECT_FALSE(activated.success());
  EXPECT_EQ(activated.message(),
            fmt::format("Preflight failed: Checksum mismatch for 'g1' (expected {}, got {})", checksum,
                        admin::sha256_hex(graph_bytes_ + "x")));
  EXPECT_EQ(activated.artifact_id(), "A");
  EXPECT_EQ(test::read_text(admin_dir() / "graph_artifacts.json"), store_before);
  EXPECT_EQ(test::read_text(pointer), "A\n" + copied("A"));

  // A reload without a path follows the pointer.
  const auto reloaded = server.reload("");
  EXPECT_TRUE(reloaded.success()) << reloaded.message();
  EXPECT_EQ(reloaded.message(), "Graph reloaded from " + copied("A"));

  // An unparsable store: the listing answers internal.
  scratch_.write("admin/graph_artifacts.json", "{");
  // Called directly, because `admin` would report the status as a failure. This step comes last,
  // as the store is unreadable from here on.
  const auto broken = server.call(server.admin_stub(), &A::ListGraphArtifacts, ::admin::ListGraphArtifactsRequest());
  EXPECT_EQ(broken.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(broken.message, "Failed listing artifacts: Failed to parse " + (admin_dir() / "graph_artifacts.json").string());
  // The active id comes back empty although the pointer file still names A, and the health call
  // itself still succeeds.
  EXPECT_EQ(server.health().active_artifact_id(), "");
}

// ---- jobs ----

// Runs as the deployment script; its image argument picks what it does.
constexpr const char* kDeployStandIn = R"(case "$1" in
  output) echo "plain line"; echo "warning line" >&2; printf 'bad \377 byte\n' ;;
  exit3) exit 3 ;;
  wait) echo "waiting"; while [ ! -e "$(dirname "$0")/release" ]; do sleep 0.02; done; echo "after release" ;;
esac
)";

TEST_F(AdminEndToEndTest, JobsRunTheirProgramsAndKeepTheirOutput) {
  const fs::path script = scratch_.write("deploy/stand-in.sh", kDeployStandIn);
  // The script is real and steered by its argument; the importer's path leads nowhere, so that
  // starting it fails.
  AdminServer server(dir(), {{"DEPLOY_SCRIPT_PATH", script.string()}, {"OSM_IMPORTER_BIN", "/nonexistent/importer"}});

  auto start = [&](const std::string& type, const std::map<std::string, std::string>& parameters,
                   const std::string& token) {
    ::admin::StartJobRequest request;
    request.set_job_type(type);
    request.set_requested_by("op");
    for (const auto& [k, v] : parameters) (*request.mutable_parameters())[k] = v;
    request.set_confirm_token(token);
    return server.admin(&A::StartJob, request);
  };
  // The image name is handed to the script as its argument and so picks the branch that runs.
  auto deploy = [&](const std::string& image) {
    const auto started = start("deploy_vantrel", {{"registry_image", image}}, "PROCEED");
    EXPECT_TRUE(started.accepted()) << started.message();
    EXPECT_EQ(started.message(), "Job accepted");
    return started.job_id();
  };
  auto has_entry = [](const ::admin::GetJobResponse& job, const std::string& level, const std::string& message) {
    return std::ranges::any_of(job.logs(), [&](const auto& e) { return e.level() == level && e.message() == message; });
  };
  // Waits until the job reached `status` and its log holds every entry of `entries`.
  auto wait_for = [&](const std::string& id, const std::string& status,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    ::admin::GetJobResponse job;
    // Status and log are polled together, because a job may reach its status before its last lines
    // have been stored. The last answer is kept outside the lambda, both for the failure message
    // and for the caller.
    const bool reached = test::eventually(
        [&] {
          job = server.job(id);
          return job.status() == status &&
                 std::ranges::all_of(entries, [&](const auto& e) { return has_entry(job, e.first, e.second); });
        },
        20s);
    EXPECT_TRUE(reached) << id << " " << job.DebugString();
    return job;
  };

  // The confirmation word and the job types.
  struct Refusal {
    std::string type;
    std::string token;
    std::string message;
  } refusals[] = {
      {"deploy_vantrel", "", "Confirm token required: use PROCEED"},
      {"import_osm", "proceed", "Confirm token required: use PROCEED"},
      {"cleanup", "PROCEED", "Unsupported job type 'cleanup'"},
  };
  // The third case has the right word, so it is the type that is refused. In none of them is a job
  // created, hence the empty id.
  for (const auto& r : refusals) {
    const auto refused = start(r.type, {}, r.token);
    EXPECT_FALSE(refused.accepted());
    EXPECT_EQ(refused.message(), r.message);
    EXPECT_EQ(refused.job_id(), "");
  }

  // Output of both streams, a line that is not UTF-8 included.
  const std::string output = deploy("output");
  // The number at the end is 1 although three requests were refused before: a refusal uses up no
  // number.
  EXPECT_TRUE(output.starts_with("job-") && output.ends_with("-1")) << output;
  // Standard output is logged as "info" and standard error as "error". The lone byte 0xFF is not
  // valid UTF-8 and arrives as the replacement character U+FFFD, the bytes EF BF BD; the rest of
  // the line is kept.
  auto job = wait_for(output, "succeeded",
                      {{"info", "plain line"}, {"error", "warning line"}, {"info", "bad \xef\xbf\xbd byte"}});
  EXPECT_EQ(job.exit_code(), 0);
  EXPECT_EQ(job.job_type(), "deploy_vantrel");
  EXPECT_EQ(job.requested_by(), "op");
  EXPECT_TRUE(has_entry(job, "info", "Executing: bash " + script.string() + " output"));

  job = wait_for(deploy("exit3"), "failed", {});
  EXPECT_EQ(job.exit_code(), 3);
  EXPECT_EQ(job.message(), "Command failed with exit code 3");

  // The importer cannot be started.
  const auto imported = start("import_ev", {{"gpx_file", "chargers.gpx"}}, "");
  ASSERT_TRUE(imported.accepted());
  job = wait_for(imported.job_id(), "failed", {});
  EXPECT_EQ(job.message(), "Failed to spawn command '/nonexistent/importer'");
  EXPECT_EQ(job.exit_code(), -1);
  // The command is logged before the attempt to start it. Only the file was given, so `config` and
  // `production` are filled in by the server.
  EXPECT_TRUE(has_entry(job, "info",
                        "Executing: /nonexistent/importer export-charging-overlay --config-dir config --target "
                        "production --file chargers.gpx"));

  // Cancelling stops following the job; the program runs on to its end.
  const std::string waiting = deploy("wait");
  // Waits for the script's first line, so that the cancel meets a program that is really running.
  wait_for(waiting, "running", {{"info", "waiting"}});
  auto cancel = [&](const std::string& token) {
    ::admin::CancelJobRequest request;
    request.set_job_id(waiting);
    request.set_confirm_token(token);
    return server.admin(&A::CancelJob, request);
  };
  EXPECT_EQ(cancel("proceed").message(), "Confirm token required: PROCEED");
  auto cancelled = cancel("PROCEED");
  EXPECT_TRUE(cancelled.success());
  EXPECT_EQ(cancelled.message(), "Job cancelled");
  // Read once, without polling: the cancelled state must be in place by the time the cancel call
  // has answered.
  job = server.job(waiting);
  EXPECT_EQ(job.status(), "cancelled");
  EXPECT_EQ(job.exit_code(), -1);
  EXPECT_GT(job.finished_at(), 0u);
  EXPECT_TRUE(has_entry(job, "warn", "Job cancelled by operator"));
  // A cancelled job no longer counts as running, so a second cancel is refused and changes
  // nothing.
  cancelled = cancel("PROCEED");
  EXPECT_FALSE(cancelled.success());
  EXPECT_EQ(cancelled.message(), "Job not running or not found");
  // The script looks for this file in its own directory and loops until it appears, so this step
  // also lets the program end.
  scratch_.write("deploy/release", "");
  // Output that comes after the cancel is still added to the log, but the script's normal end must
  // not turn the status into "succeeded" or replace the exit code of -1.
  job = wait_for(waiting, "cancelled", {{"info", "after release"}});
  EXPECT_EQ(job.exit_code(), -1);

  // Newest first; an unknown id.
  ::admin::ListJobsRequest list;
  // Four jobs were accepted; the limit of two leaves the last two, the waiting one and the import.
  list.set_max_results(2);
  const auto jobs = server.admin(&A::ListJobs, list);
  ASSERT_EQ(jobs.jobs_size(), 2);
  EXPECT_EQ(jobs.jobs(0).job_id(), waiting);
  EXPECT_EQ(jobs.jobs(1).job_id(), imported.job_id());
  // An unknown id is no gRPC error: the call ends OK with `found` false and repeats the id.
  const auto missing = server.job("nope");
  EXPECT_FALSE(missing.found());
  EXPECT_EQ(missing.job_id(), "nope");
  EXPECT_EQ(missing.message(), "Job not found");
  EXPECT_EQ(missing.exit_code(), -1);
}

// ---- the operator credential ----

TEST_F(AdminEndToEndTest, WithATokenFileChangesNeedTheToken) {
  const fs::path token_file = scratch_.write("secrets/admin-token", std::string(kToken) + "\n");
  // The log level is raised so that the search for the token at the end covers the debug lines
  // too.
  AdminServer server(dir(), {{"ADMIN_TOKEN_FILE", token_file.string()}, {"VANTREL_LOG", "debug"}});
  const std::string good = std::string("Bearer ") + kToken;
  ::admin::ReloadGraphRequest reload;
  reload.set_graph_file_path(graph_.string());

  // Reading is open; changing needs the token.
  EXPECT_EQ(server.call(server.admin_stub(), &A::GetHealth, ::admin::GetHealthRequest()).code, grpc::StatusCode::OK);
  for (const std::optional<std::string>& authorization : {std::optional<std::string>(), std::optional<std::string>("Bearer nope")}) {
    const auto refused = server.call(server.admin_stub(), &A::ReloadGraph, reload, authorization);
    EXPECT_EQ(refused.code, grpc::StatusCode::UNAUTHENTICATED);
  }
  // The refused reloads never reached the graph.
  EXPECT_FALSE(server.health().graph_loaded());
  const auto reloaded = server.call(server.admin_stub(), &A::ReloadGraph, reload, good);
  ASSERT_EQ(reloaded.code, grpc::StatusCode::OK) << reloaded.message;
  EXPECT_TRUE(reloaded.response.success());

  // The bridge's firmware update and graph loads by path.
  auto esp32 = ::navigation::Esp32CommandService::NewStub(server.channel());
  EXPECT_EQ(server.call(*esp32, &::navigation::Esp32CommandService::Stub::StartHttpsOta,
                        ::navigation::StartHttpsOtaRequest())
                .code,
            grpc::StatusCode::UNAUTHENTICATED);
  // The request is empty, so the service may well turn it down for its own reasons. What counts is
  // that the credential is not one of them.
  EXPECT_NE(server.call(*esp32, &::navigation::Esp32CommandService::Stub::StartHttpsOta,
                        ::navigation::StartHttpsOtaRequest(), good)
                .code,
            grpc::StatusCode::UNAUTHENTICATED);
  auto routing = ::routing::RoutingService::NewStub(server.channel());
  using R = ::routing::RoutingService::Stub;
  ::routing::LoadGraphFileRequest load;
  load.set_graph_file_path(graph_.string());
  EXPECT_EQ(server.call(*routing, &R::LoadGraphFile, load, "Bearer nope").code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(server.call(*routing, &R::LoadGraphFile, load, good).code, grpc::StatusCode::OK);

  // An EV route needs it only when it names a configuration directory.
  ::routing::CalculateEvRouteRequest route;
  // INVALID_ARGUMENT is the service's own answer to an empty route and so shows that the call got
  // past the check. Naming a directory turns the same request into UNAUTHENTICATED, and the token
  // brings INVALID_ARGUMENT back.
  EXPECT_EQ(server.call(*routing, &R::CalculateEvRoute, route).code, grpc::StatusCode::INVALID_ARGUMENT);
  route.set_config_dir("cfg");
  EXPECT_EQ(server.call(*routing, &R::CalculateEvRoute, route).code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(server.call(*routing, &R::CalculateEvRoute, route, good).code, grpc::StatusCode::INVALID_ARGUMENT);

  // The process is ended before its output is read, so that nothing can be written after the
  // checks.
  server.process().kill();
  EXPECT_EQ(server.process().err(), "");  // no warning
  EXPECT_EQ(server.process().out().find(kToken), std::string::npos);
}

TEST_F(AdminEndToEndTest, WithoutATokenFileStartUpWarnsOnce) {
  AdminServer server(dir());
  ::admin::ReloadGraphRequest reload;
  reload.set_graph_file_path(graph_.string());
  EXPECT_TRUE(server.admin(&A::ReloadGraph, reload).success());
  server.process().kill();
  // The whole error output is compared, so the warning must appear exactly once and the reload
  // above must not add a line.
  EXPECT_EQ(test::lines_of(server.process().err()), std::vector<std::string>{kOpenWarning});
}

TEST_F(AdminEndToEndTest, StartUpEndsWhenTheAdminSideCannotBePrepared) {
  // No directory can be created below a regular file, which makes preparing the admin data fail.
  const fs::path plain = scratch_.write("plain-file", "x");
  // Its blanks and line feed are trimmed away, which leaves an empty token.
  const fs::path empty_token = scratch_.write("empty-token", " \n");
  struct Case {
    const char* name;
    Env env;
    std::string err;
  } cases[] = {
      {"data directory under a file",
       {{"ADMIN_DATA_DIR", (plain / "admin").string()}},
       fmt::format("Error: \"Failed to initialize admin service: Failed to initialize admin manager: Failed to create "
                   "admin artifact directory {}\"",
                   (plain / "admin" / "graph_artifacts").string())},
      {"missing token file",
       {{"ADMIN_TOKEN_FILE", (dir() / "none").string()}},
       fmt::format("Error: \"Failed to read admin token file {}: No such file or directory (os error 2)\"",
                   (dir() / "none").string())},
      {"empty token file",
       {{"ADMIN_TOKEN_FILE", empty_token.string()}},
       fmt::format("Error: \"Admin token file {}: the token is empty\"", empty_token.string())},
  };
  for (const auto& c : cases) {
    // Started without `AdminServer`, whose constructor would throw when the listening line does
    // not come. Port 0 will do, as no client connects.
    test::ServerProcess process(dir(), {"--bind-address", "127.0.0.1:0"}, c.env);
    EXPECT_EQ(process.wait_exit(), 1) << c.name;
    // Nothing after the GPS service's mode line: no graph load, no banner.
    const auto out = test::lines_of(process.out());
    // Has to stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(out.size(), 1u) << c.name << "\n" << process.out();
    EXPECT_TRUE(out[0].starts_with("GPS Service: ")) << c.name;
    // The error must be the only line. The first case sets no token file, so this also shows that
    // the warning about open calls is not printed when the start-up fails at that point.
    EXPECT_EQ(test::lines_of(process.err()), std::vector<std::string>{c.err}) << c.name;
  }
}

}  // namespace
}  // namespace vantrel
