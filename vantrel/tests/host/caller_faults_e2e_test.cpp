// Callers that could stall, starve or crash the service, end to end through the
// real server program on 127.0.0.1 and real gRPC clients: slow tile fetches and
// their callers leaving, routes whose callers leave, graph paths that name a
// FIFO, a graph file truncated under the service, and paths of megabytes.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include "admin.grpc.pb.h"
#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "fixtures/slow_http_upstream.hpp"
#include "graph_manager_test_support.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "server_process.hpp"
#include "test_files.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using Clock = std::chrono::system_clock;

// The server program and a channel to it.
class Server {
public:
  // Starts the program on a free port and returns only once it can be called. A constructor cannot
  // use the ASSERT macros, which return from the function, so failures throw, with the server's
  // error output in the message to show why.
  Server(const fs::path& dir, std::vector<std::string> args, Env env = {}) : port_(test::free_port()) {
    args.insert(args.begin(), {"--bind-address", fmt::format("127.0.0.1:{}", port_)});
    // `emplace` leaves a NO_COLOR that the test passed itself as it is.
    env.emplace("NO_COLOR", "1");  // lines are compared as text
    process_ = std::make_unique<test::ServerProcess>(dir, args, env);
    // The channel is made only after this line appears: a first connection tried too early would
    // be refused, and gRPC would then back off before trying again.
    if (!process_->wait_for_stdout("Listening on ")) throw std::runtime_error("server did not start: " + process_->err());
    channel_ = new_channel();
    if (!channel_->WaitForConnected(Clock::now() + 20s)) throw std::runtime_error("not reachable: " + process_->err());
  }

  // A channel of its own: one connection that a test may drop.
  std::shared_ptr<grpc::Channel> new_channel() const {
    grpc::ChannelArguments args;
    // Channels with the same target and arguments otherwise share their connection through gRPC's
    // global subchannel pool; the local pool keeps each one separate.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials(), args);
  }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  test::ServerProcess& process() { return *process_; }

  // A ping answered within the deadline: the service is alive and not starved.
  grpc::Status ping(std::chrono::milliseconds deadline = 10s) const {
    // A server that hangs gives DEADLINE_EXCEEDED here instead of blocking the test, so callers
    // need only check `ok()`.
    auto stub = ::navigation::PingService::NewStub(channel_);
    grpc::ClientContext context;
    context.set_deadline(Clock::now() + deadline);
    ::navigation::PingRequest request;
    request.set_message("alive?");
    ::navigation::PingResponse response;
    return stub->Ping(&context, request, &response);
  }

  // Waits until standard output holds a line containing `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    // Searches the whole output so far on each round, so text printed before the call counts too.
    // A time-out of zero gives false without looking.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (process_->out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

private:
  std::uint16_t port_;
  // Members are destroyed in reverse order, so this object's hold on the channel is dropped before
  // the process object goes. `port_` comes first because the constructor body builds the address
  // from it.
  std::unique_ptr<test::ServerProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
};

// One blocking call with a context of its own, since gRPC forbids using a ClientContext twice. The
// request and response types are deduced from the method pointer; the deadline bounds every call,
// so a stalled service fails the test instead of hanging it.
template <class Request, class Response, class Stub>
grpc::Status call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                  const Request& request, Response& response, std::chrono::milliseconds deadline = 60s) {
  grpc::ClientContext context;
  context.set_deadline(Clock::now() + deadline);
  return (stub.*method)(&context, request, &response);
}

::routing::LoadGraphFileRequest load_request(const std::string& path) {
  ::routing::LoadGraphFileRequest request;
  request.set_graph_file_path(path);
  return request;
}

::navigation::GetTileRequest tile_request(int zoom, int x, int y) {
  ::navigation::GetTileRequest request;
  request.set_zoom(zoom);
  request.set_x(x);
  request.set_y(y);
  request.set_format("png");
  return request;
}

// Each test gets a new fixture and so its own directory. A Server is a local of the test body and
// is therefore destroyed before `scratch_`.
class CallerFaultsTest : public ::testing::Test {
protected:
  const fs::path& dir() const { return scratch_.path(); }
  fixtures::ScratchDir scratch_;
};

// ---- tiles -------------------------------------------------------------------------------------

TEST_F(CallerFaultsTest, ACachedTileIsAnsweredWhileSlowFetchesRunAndFetchesEndWithTheirCallers) {
  fixtures::SlowHttpUpstream upstream(120s);  // no fetch is answered during the test
  const std::string cached = "cached-tile-bytes";
  // Puts the tile in place before the server starts, as zoom/x/y.png: zoom 1, x 0, y 0, the tile
  // requested below.
  fs::create_directories(dir() / "tile_cache" / "1" / "0");
  scratch_.write("tile_cache/1/0/0.png", cached);
  Server server(dir(), {"--tile-server-url", upstream.url()});
  auto tiles = ::navigation::TileService::NewStub(server.channel());

  // More slow fetches than the blocking pool has threads, each caller leaving after 2 s.
  constexpr std::size_t kSlow = 24;
  // What gRPC uses until a call's callback has run. Each lives on the heap, so its address stays
  // the same while the vector grows.
  struct Pending {
    grpc::ClientContext context;
    ::navigation::GetTileResponse response;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<grpc::StatusCode> codes;
  for (std::size_t i = 0; i < kSlow; ++i) {
    auto& p = *pending.emplace_back(std::make_unique<Pending>());
    p.context.set_deadline(Clock::now() + 2s);
    // x runs from 0 to 23, so each call asks for a different tile and none can be served by
    // another's fetch.
    const auto request = tile_request(9, static_cast<int>(i), 1);
    tiles->async()->GetTile(&p.context, &request, &p.response, [&](grpc::Status status) {
      // Callbacks run on gRPC's threads, possibly several at once, so `codes` is touched only
      // under the lock.
      std::lock_guard lock(mutex);
      codes.push_back(status.error_code());
      finished.notify_all();
    });
  }
  // All 24 must be open at the same moment, which shows that none queues behind another. The 10 s
  // is only an upper bound: the callers leave after 2 s and their fetches go with them.
  ASSERT_TRUE(upstream.wait_until([](std::size_t open, std::size_t, std::size_t) { return open == kSlow; }, 10s))
      << upstream.open_requests();

  // The cached tile is answered while every fetch waits on the upstream.
  ::navigation::GetTileResponse hit;
  // The short deadline is the real check: an answer that had to wait for a fetch, held for 120 s,
  // would miss 1.5 s by far.
  ASSERT_TRUE(call(*tiles, &::navigation::TileService::Stub::GetTile, tile_request(1, 0, 0), hit, 1500ms).ok());
  EXPECT_TRUE(hit.found());
  EXPECT_EQ(hit.tile_data(), cached);

  // The callers' deadlines pass: their fetches are aborted, the upstream sees them go.
  {
    // The predicate is tested before the first wait, so callbacks that have already run are not
    // missed.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(finished.wait_for(lock, 20s, [&] { return codes.size() == kSlow; }));
  }
  for (const auto code : codes) EXPECT_EQ(code, grpc::StatusCode::DEADLINE_EXCEEDED);
  // Polled, because a caller gets its status before the upstream notices the closed connection.
  // The abandoned count is needed as well: no open requests alone would also be true had they been
  // answered.
  EXPECT_TRUE(upstream.wait_until(
      [](std::size_t open, std::size_t abandoned, std::size_t) { return open == 0 && abandoned == kSlow; }, 10s))
      << upstream.open_requests() << " open, " << upstream.abandoned() << " abandoned";
  EXPECT_EQ(upstream.answered(), 0u);

  // The same hit once more, now that 24 fetches have been aborted: the service still serves its
  // cache afterwards.
  ASSERT_TRUE(call(*tiles, &::navigation::TileService::Stub::GetTile, tile_request(1, 0, 0), hit, 1500ms).ok());
  EXPECT_EQ(hit.tile_data(), cached);
}

TEST_F(CallerFaultsTest, ASlowFetchThatCompletesIsAnsweredAndCached) {
  fixtures::SlowHttpUpstream upstream(300ms);
  Server server(dir(), {"--tile-server-url", upstream.url()});
  auto tiles = ::navigation::TileService::NewStub(server.channel());
  ::navigation::GetTileResponse fetched;
  // The negative x must reach both the upstream's path and the cache directory unchanged; the
  // upstream's body repeats the path it was asked for, so the bytes show which one that was.
  ASSERT_TRUE(call(*tiles, &::navigation::TileService::Stub::GetTile, tile_request(3, -1, 2), fetched).ok());
  EXPECT_TRUE(fetched.found());
  EXPECT_EQ(fetched.tile_data(), "tile:/tiles/3/-1/2.png");
  EXPECT_EQ(test::read_text(dir() / "tile_cache" / "3" / "-1" / "2.png"), "tile:/tiles/3/-1/2.png");
  // Exactly one upstream request: the tile was neither fetched twice nor retried after an answer.
  EXPECT_EQ(upstream.answered(), 1u);
}

// ---- routes whose callers leave ----------------------------------------------------------------

// A lattice of about 36 km by 36 km and a route zigzagging across it many
// times, no two legs alike: far longer than any caller here waits.
class AbandonedRouteTest : public CallerFaultsTest {
protected:
  void SetUp() override {
    fixtures::RoadLatticeOptions options;
    options.rows = 300;
    options.cols = 300;
    routing::test::save(dir() / "lattice.bin", fixtures::make_road_lattice(options));
    for (int i = 0; i < 400; ++i) {
      auto* p = request_.add_waypoints();
      // Even waypoints lie at latitude 47.02 and odd ones at 47.30, about 31 km apart, so every
      // leg crosses most of the lattice. Waypoint 0 is at longitude 10.02, waypoint 1 at 10.02 +
      // 37 × 0.0043 = 10.1791.
      const double t = (i % 2 == 0) ? 0.02 : 0.30;
      p->set_latitude(47.0 + t);
      // No two legs alike: each is a search of its own.
      p->set_longitude(10.02 + (i * 37 % 97) * 0.0043);
    }
    request_.set_profile("ev-default");
  }

  ::routing::CalculateRouteByCoordinatesRequest request_;
};

TEST_F(AbandonedRouteTest, ARouteStopsOnceItsCallerHasGone) {
  // The service's own lines, without the per-waypoint lines of the routing floor.
  Server server(dir(), {"--graph-file", "lattice.bin"}, {{"VANTREL_LOG", "vantrel=info,vantrel::routing=warn"}});
  auto routing = ::routing::RoutingService::NewStub(server.channel());

  struct Case {
    const char* name;
    bool by_deadline;  // else the client cancels the call
  } cases[] = {{"deadline passes", true}, {"client cancels", false}};
  // Both cases share one server whose output only grows, so the expected count is cumulative: 1
  // after the first case, 2 after the second.
  int cancelled_lines = 0;
  for (const auto& c : cases) {
    grpc::ClientContext context;
    if (c.by_deadline) {
      context.set_deadline(Clock::now() + 500ms);
    } else {
      // Only a backstop: the cancel comes after 500 ms, so reaching this deadline would give the
      // wrong status and fail the case.
      context.set_deadline(Clock::now() + 120s);
    }
    std::thread canceller;
    if (!c.by_deadline) {
      // The call below blocks this thread, so the cancel has to come from another; TryCancel may
      // be called while the call runs.
      canceller = std::thread([&context] {
        std::this_thread::sleep_for(500ms);
        context.TryCancel();
      });
    }
    ::routing::CalculateRouteByCoordinatesResponse response;
    const grpc::Status status = routing->CalculateRouteByCoordinates(&context, request_, &response);
    // Joined before `context`, which the thread uses, goes out of scope; destroying a joinable
    // std::thread would also end the test program.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(status.error_code(), c.by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED)
        << c.name;

    // The server's line says the search stopped; it never completed.
    ++cancelled_lines;
    // The client gets its status at once, whether or not the server has stopped searching, so only
    // the server's own line, awaited here, proves that the search ended.
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto count = [&] {
      int n = 0;
      for (const auto& line : test::lines_of(server.process().out())) {
        if (line.find("CalculateRouteByCoordinates cancelled after ") != std::string::npos) ++n;
      }
      return n;
    };
    while (count() < cancelled_lines && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(), cancelled_lines) << c.name << "\n" << server.process().out();
    EXPECT_EQ(server.process().out().find("CalculateRouteByCoordinates completed"), std::string::npos) << c.name;
    EXPECT_TRUE(server.ping().ok()) << c.name;
  }
}

// ---- graph files -------------------------------------------------------------------------------

TEST_F(CallerFaultsTest, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here: a plain open would hold its thread for good.
  ASSERT_EQ(::mkfifo((dir() / "graph.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir() / "manifest.json").c_str(), 0600), 0);
  fs::create_directories(dir() / "a-directory.bin");
  Server server(dir(), {});
  auto routing = ::routing::RoutingService::NewStub(server.channel());

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"graph.fifo", "Failed to load graph file: Failed to open graph file: graph.fifo"},
      {"a-directory.bin", "Failed to load graph file: Failed to open graph file: a-directory.bin"},
      {"manifest.json", "Failed to load graph file: Failed to load routing manifest: manifest.json"},
  };
  // More at once than the service has threads of any kind: none of them may wait for a writer.
  std::vector<std::thread> callers;
  std::mutex mutex;
  std::vector<std::pair<std::string, grpc::Status>> outcomes;
  // 8 rounds of 3 paths make the 24 calls counted below.
  for (int round = 0; round < 8; ++round) {
    for (const auto& c : cases) {
      // The path is copied because `c` ends with its iteration while the thread may still run. The
      // rest is captured by reference, which holds because all threads are joined before those
      // locals go.
      callers.emplace_back([&, path = c.path] {
        ::routing::LoadGraphFileResponse response;
        // A call stuck on a FIFO comes back after 10 s as DEADLINE_EXCEEDED and fails the INTERNAL
        // check below.
        const grpc::Status status =
            call(*routing, &::routing::RoutingService::Stub::LoadGraphFile, load_request(path), response, 10s);
        std::lock_guard lock(mutex);
        outcomes.emplace_back(path, status);
      });
    }
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(outcomes.size(), 24u);
  for (const auto& [path, status] : outcomes) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << path;
    // Outcomes arrive in any order, so the expected message is looked up by path.
    for (const auto& c : cases) {
      if (c.path == path) {
        EXPECT_EQ(status.error_message(), c.message) << path;
      }
    }
  }
  EXPECT_TRUE(server.ping().ok());
}

TEST_F(CallerFaultsTest, AGraphFileTruncatedUnderTheServiceEndsOneCallNotTheProcess) {
  fixtures::RoadLatticeOptions options;
  options.rows = 60;
  options.cols = 60;
  const auto lattice = fixtures::make_road_lattice(options);
  // Two copies of one lattice: the first is cut short while in use, the second stays whole for the
  // reload at the end.
  routing::test::save(dir() / "g.bin", lattice);
  routing::test::save(dir() / "good.bin", lattice);
  Server server(dir(), {"--graph-file", "g.bin"}, {{"VANTREL_LOG", "warn"}});
  auto routing = ::routing::RoutingService::NewStub(server.channel());
  ::routing::CalculateRouteByCoordinatesRequest request;
  for (const auto& [lat, lon] : {std::pair{47.001, 10.001}, std::pair{47.05, 10.08}}) {
    auto* p = request.add_waypoints();
    p->set_latitude(lat);
    p->set_longitude(lon);
  }
  ::routing::CalculateRouteByCoordinatesResponse response;
  // Shows that the request can be routed, so that the failures after the truncation come from the
  // file alone.
  ASSERT_TRUE(call(*routing, &::routing::RoutingService::Stub::CalculateRouteByCoordinates, request, response).ok());

  // An interrupted copy over the file in use: only its first page is left.
  ASSERT_EQ(::truncate((dir() / "g.bin").c_str(), 4096), 0);
  // The second attempt shows that the service outlived the first and refuses again in the same
  // way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const grpc::Status status =
        call(*routing, &::routing::RoutingService::Stub::CalculateRouteByCoordinates, request, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(status.error_message().starts_with("Failed to calculate route: Graph file changed while in use"))
        << status.error_message();
  }
  // A zero wait only asks whether the process has exited.
  EXPECT_FALSE(server.process().wait_exit(0ms)) << "the process ended";
  EXPECT_TRUE(server.wait_for_output("WARN vantrel::routing::graph: Graph file changed while in use"))
      << server.process().out();
  EXPECT_TRUE(server.ping().ok());

  // A good file loaded again routes as before.
  ::routing::LoadGraphFileResponse loaded;
  ASSERT_TRUE(call(*routing, &::routing::RoutingService::Stub::LoadGraphFile, load_request("good.bin"), loaded).ok());
  EXPECT_TRUE(call(*routing, &::routing::RoutingService::Stub::CalculateRouteByCoordinates, request, response).ok());
}

// ---- log lines ---------------------------------------------------------------------------------

TEST_F(CallerFaultsTest, AMegabytePathLeavesBoundedLogLines) {
  Server server(dir(), {});
  auto routing = ::routing::RoutingService::NewStub(server.channel());
  // The path is 4,194,241 bytes, 63 below 4 MiB, gRPC's default limit for a received message. That
  // leaves room for the field's tag and length, so the call is not rejected for its size before
  // the service sees it.
  const std::string path = "/" + std::string(4 * 1024 * 1024 - 64, 'p');
  for (int i = 0; i < 20; ++i) {
    ::routing::LoadGraphFileResponse response;
    const grpc::Status status =
        call(*routing, &::routing::RoutingService::Stub::LoadGraphFile, load_request(path), response);
    // The status names the path too, cut short enough for any client to take.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(status.error_message().starts_with("Failed to load graph file: Failed to open graph file: /ppp"));
    // 4096 bytes of text and 3 more, the length in UTF-8 of the "…" that the log lines below end
    // with.
    EXPECT_EQ(status.error_message().size(), 4096u + 3u);
  }
  ASSERT_TRUE(server.wait_for_output("LoadGraphFile failed: "));
  const std::string out = server.process().out();
  // The bound is 45,056 bytes for all 20 failures together, so a single path written in full would
  // break it.
  EXPECT_LT(out.size(), 20u * 2048u + 4096u) << "standard output holds the paths";
  for (const auto& line : test::lines_of(out)) {
    if (line.find("LoadGraphFile failed: ") == std::string::npos) continue;
    // The logged message may take 1024 + 3 bytes, as checked below, which leaves about 170 for
    // what the line puts before it.
    EXPECT_LT(line.size(), 1200u);
    EXPECT_TRUE(line.ends_with("\u2026")) << line.substr(0, 200);
  }

  auto admin = ::admin::AdminService::NewStub(server.channel());
  ::admin::GetServiceLogsRequest request;
  // More than the 20 failed loads, so surplus lines would show up in the exact count below.
  request.set_max_lines(100);
  ::admin::GetServiceLogsResponse logs;
  ASSERT_TRUE(call(*admin, &::admin::AdminService::Stub::GetServiceLogs, request, logs).ok());
  ASSERT_EQ(logs.lines_size(), 20);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.level(), "ERROR");
    EXPECT_TRUE(line.message().starts_with("LoadGraphFile failed: Failed to open graph file: /ppp"));
    EXPECT_LE(line.message().size(), 1024u + 3u);
  }
}

}  // namespace
}  // namespace vantrel
