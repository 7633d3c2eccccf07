// Start-up of the real server program: options and environment against its
// lines and exit statuses, the banner, the log filter, and calls through a real
// gRPC client.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "host/startup.hpp"
#include "http_stub.hpp"
#include "navigation.grpc.pb.h"
#include "navigation/nav_persistence.hpp"
#include "server_process.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::ServerProcess;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kDisabled = "Fast routing: DISABLED (use --graph-file / ROUTING_MANIFEST / LoadGraphFile RPC)";
const std::string kEnabled = "Fast routing: ENABLED (binary graph loaded)";
const std::string kNoTiles = "Tile Server URL: disabled (no upstream configured)";
const std::string kAllInterfaces = "Listening on all interfaces - accessible from network";
const std::string kNoGraphHint = "Fast routing will not be available. Use LoadGraphFile RPC to load later.";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

// A working directory with a small graph, a manifest over it and a
// configuration directory, all given to the program by relative names.
class StartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto graph = routing::test::line_graph(47.0, 8.0, 5);
    routing::test::save(dir() / "g.bin", graph);
    const routing_store::PartitionMeta parts[] = {routing::test::partition("p0", "g.bin", 46.9, 7.9, 47.1, 8.1)};
    fixtures::write_routing_manifest(dir() / "m.json", "g.bin", parts);
    fs::copy_file(dir() / "m.json", dir() / "m.JSON");
    scratch_.write("cfg/database.yaml", "{}");
    scratch_.write("cfg/navigation.yaml",
                   "vehicle: velmora\nroute:\n  start: {latitude: 47.0, longitude: 8.0}\n"
                   "  end: {latitude: 47.0, longitude: 8.004}\n  avoid_tolls: {' de': true, DE: true}\n");
    scratch_.write("cfg/vehicles/velmora.yaml", "battery_capacity_kwh: 60\n");
  }

  const fs::path& dir() const { return scratch_.path(); }

  // Every run is given this gpsd address (nothing listens there), so that the
  // GPS service's line, the first of standard output, is known.
  Env with_gpsd(Env env) const {
    env.emplace("GPSD_HOST", gpsd_host_);
    return env;
  }
  std::string gps_line() const { return "GPS Service: streaming from shared GPS store (gpsd at " + gpsd_host_ + ")"; }

  // Starts the program and waits for the end of the banner (the process then
  // binds); none when it ended before.
  std::unique_ptr<ServerProcess> start(std::vector<std::string> args, const Env& env = {}) {
    auto process = std::make_unique<ServerProcess>(dir(), args, with_gpsd(env));
    process->wait_for_stdout("Listening on ");
    return process;
  }

  fixtures::ScratchDir scratch_;
  const std::string gpsd_host_ = fmt::format("127.0.0.1:{}", test::free_port());
};

std::string bind_arg(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

TEST_F(StartupTest, RunsThatEndBeforeServing) {
  const fs::path file = scratch_.write("plain-file", "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string stderr_prefix;  // empty: any non-empty text
    bool gps_started = false;   // ended after the GPS service was created
  } cases[] = {
      {"unknown option", {"--bogus"}, {}, 2, ""},
      {"missing value", {"--graph-file"}, {}, 2, ""},
      {"positional argument", {"extra"}, {}, 2, ""},
      {"repeated option", {"--graph-file", "a", "--graph-file", "b"}, {}, 2, ""},
      {"argument not UTF-8", {"--graph-file", "\xff"}, {}, 2, ""},
      {"host name", {"--bind-address", "localhost:50051"}, {}, 1, "Error: "},
      {"no port", {"--bind-address", "127.0.0.1"}, {}, 1, "Error: "},
      {"IPv6 without brackets", {"--bind-address", "::1:50051"}, {}, 1, "Error: "},
      {"port out of range", {"--bind-address", "127.0.0.1:65536"}, {}, 1, "Error: "},
      {"tile cache under a file", {}, {{"TILE_CACHE_DIR", (file / "tiles").string()}}, 1,
       "Failed to create cache directory: ", true},
  };
  for (const auto& c : cases) {
    ServerProcess process(dir(), c.args, with_gpsd(c.env));
    EXPECT_EQ(process.wait_exit(), c.status) << c.name;
    EXPECT_EQ(process.out(), c.gps_started ? gps_line() + "\n" : "") << c.name;  // no banner
    EXPECT_FALSE(process.err().empty()) << c.name;
    EXPECT_TRUE(process.err().starts_with(c.stderr_prefix)) << c.name << ": " << process.err();
  }
}

TEST_F(StartupTest, HelpListsTheOptionsInOrder) {
  ServerProcess process(dir(), {"--help"});
  EXPECT_EQ(process.wait_exit(), 0);
  const std::string out = process.out();
  EXPECT_NE(out.find("Vantrel - gRPC server for navigation and routing"), std::string::npos) << out;
  EXPECT_NE(out.find("0.0.0.0:50051"), std::string::npos) << out;
  std::vector<std::size_t> at;
  for (const char* option : {"--bind-address", "--tile-server-url", "--graph-file", "--config-dir"}) {
    at.push_back(out.find(option));
    EXPECT_NE(at.back(), std::string::npos) << option;
  }
  EXPECT_TRUE(std::ranges::is_sorted(at)) << out;
}

TEST_F(StartupTest, BannerAndStartupLinesFollowOptionsAndEnvironment) {
  const std::uint16_t port = test::free_port();
  const std::string address = bind_arg(port);
  const std::string starting = "Vantrel starting on " + address;
  const std::string only_here = "Listening on " + address + " only";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> out;  // the whole of standard output
    std::vector<std::string> err;  // the whole of standard error (prefix of the last line)
  } cases[] = {
      {"nothing configured", {}, {}, {starting, kNoTiles, kDisabled, only_here}, {}},
      {"graph file, stations without an overlay",
       {"--graph-file", "g.bin"},
       {},
       {"Loading binary graph input: g.bin", "Loaded 0 charging stations for EV routing", starting, kNoTiles, kEnabled,
        only_here},
       {}},
      {"manifest",
       {"--graph-file", "m.json"},
       {{"ROUTING_MANIFEST", "ignored.json"}},
       {"Loading binary graph input: m.json", "Loaded 0 charging stations for EV routing", starting, kNoTiles, kEnabled,
        only_here},
       {}},
      {"upper-case extension is a graph file",
       {"--graph-file", "m.JSON"},
       {},
       {"Loading binary graph input: m.JSON", starting, kNoTiles, kDisabled, only_here},
       {"Warning: Failed to load graph file 'm.JSON': Failed to open graph file: m.JSON", kNoGraphHint}},
      {"empty manifest variable wins",
       {},
       {{"ROUTING_MANIFEST", ""}, {"ROUTING_GRAPH_FILE", "g.bin"}},
       {"Loading binary graph input: ", starting, kNoTiles, kDisabled, only_here},
       {"Warning: Failed to load graph file '': Failed to open graph file: ", kNoGraphHint}},
      {"graph file variable",
       {},
       {{"ROUTING_GRAPH_FILE", "g.bin"}},
       {"Loading binary graph input: g.bin", "Loaded 0 charging stations for EV routing", starting, kNoTiles, kEnabled,
        only_here},
       {}},
      {"edge-only with blanks",
       {"--graph-file", "g.bin", "--config-dir", "cfg"},
       {{"VANTREL_EDGE_ONLY", " yes "}},
       {"EV config loaded from cfg", starting, kNoTiles, kDisabled, only_here},
       {}},
      {"edge-only in mixed case is off",
       {"--graph-file", "g.bin"},
       {{"VANTREL_EDGE_ONLY", "Yes"}},
       {"Loading binary graph input: g.bin", "Loaded 0 charging stations for EV routing", starting, kNoTiles, kEnabled,
        only_here},
       {}},
      {"configuration that cannot be loaded",
       {"--config-dir", "missing"},
       {},
       {starting, kNoTiles, kDisabled, only_here},
       {"Warning: Could not load config from 'missing': Config directory not found: 'missing'"}},
      {"stations that cannot be loaded",
       {"--graph-file", "g.bin"},
       {{"CHARGER_OVERLAY_MANIFEST", "none.json"}},
       {"Loading binary graph input: g.bin",
        "Note: Could not load charging stations: Failed to load charger overlay manifest: none.json (EV routing may be "
        "limited)",
        starting, kNoTiles, kEnabled, only_here},
       {}},
      {"empty tile upstream", {}, {{"TILE_SERVER_URL", ""}}, {starting, "Tile Server URL: ", kDisabled, only_here}, {}},
      {"tile upstream option wins, password masked",
       {"--tile-server-url", "https://maps:s3cret@tiles.example:8443/base"},
       {{"TILE_SERVER_URL", "http://other"}},
       {starting, "Tile Server URL: https://maps:***@tiles.example:8443/base", kDisabled, only_here},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--bind-address", address});
    auto process = start(args, c.env);
    process->kill();
    std::vector<std::string> out = c.out;
    out.insert(out.begin(), gps_line());
    EXPECT_EQ(lines_of(process->out()), out) << c.name << "\n" << process->out() << process->err();
    // Without an admin token file, start-up first warns that admin calls are open.
    std::vector<std::string> expected_err = {host::kOpenOperatorCallsWarning};
    expected_err.insert(expected_err.end(), c.err.begin(), c.err.end());
    const auto err = lines_of(process->err());
    ASSERT_EQ(err.size(), expected_err.size()) << c.name << "\n" << process->err();
    for (std::size_t i = 0; i < err.size(); ++i) {
      EXPECT_TRUE(err[i].starts_with(expected_err[i])) << c.name << ": " << err[i];
    }
  }
}

TEST_F(StartupTest, EveryInterfaceAndIpv6Addresses) {
  const std::uint16_t port = test::free_port();
  auto any = start({"--bind-address", fmt::format("0.0.0.0:{}", port)});
  any->kill();
  EXPECT_EQ(lines_of(any->out()),
            (std::vector<std::string>{gps_line(), fmt::format("Vantrel starting on 0.0.0.0:{}", port), kNoTiles,
                                      kDisabled, kAllInterfaces}));

  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool has_v6 = v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (v6 >= 0) ::close(v6);
  if (!has_v6) GTEST_SKIP() << "no IPv6 loopback";
  auto process = start({"--bind-address", fmt::format("[0:0::1]:{}", port)});
  process->kill();
  const auto out = lines_of(process->out());
  ASSERT_EQ(out.size(), 5u) << process->err();
  EXPECT_EQ(out[1], fmt::format("Vantrel starting on [::1]:{}", port));
  EXPECT_EQ(out[4], fmt::format("Listening on [::1]:{} only", port));
}

TEST_F(StartupTest, ABusyPortIsFoundAfterTheGraphAndTheBanner) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  ServerProcess process(dir(), {"--bind-address", bind_arg(ntohs(addr.sin_port)), "--graph-file", "g.bin"},
                        with_gpsd({}));
  EXPECT_EQ(process.wait_exit(), 1);
  ::close(listener);
  const auto out = lines_of(process.out());
  ASSERT_EQ(out.size(), 7u) << process.out();
  EXPECT_EQ(out[0], gps_line());
  EXPECT_EQ(out[1], "Loading binary graph input: g.bin");
  EXPECT_EQ(out[5], kEnabled);
  const auto err = lines_of(process.err());
  ASSERT_EQ(err.size(), 2u) << process.err();
  EXPECT_EQ(err[0], host::kOpenOperatorCallsWarning);
  // The cause is named, so that the operator knows what to fix.
  EXPECT_EQ(err[1], fmt::format("Error: failed to bind {}: Address already in use", bind_arg(ntohs(addr.sin_port))));
}

TEST_F(StartupTest, TheLogFilterComesFromTheVariable) {
  const std::string address = bind_arg(test::free_port());
  // Unset: errors only, so the graph manager's INFO lines stay out.
  auto quiet = start({"--bind-address", address, "--graph-file", "g.bin"});
  quiet->kill();
  EXPECT_EQ(lines_of(quiet->out()).size(), 7u) << quiet->out();

  auto loud = start({"--bind-address", address, "--graph-file", "g.bin", "--config-dir", "cfg"},
                    {{"VANTREL_LOG", "info"}, {"NO_COLOR", "1"}, {"VANTREL_EDGE_ONLY", "1"}});
  loud->kill();
  const std::string out = loud->out();
  EXPECT_NE(out.find(" INFO vantrel: VANTREL_EDGE_ONLY set \u2014 skipping startup graph load (no map stack on this "
                     "process)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  auto coloured = start({"--bind-address", address, "--graph-file", "g.bin"},
                        {{"VANTREL_LOG", "vantrel::routing=info"}, {"NO_COLOR", ""}});
  coloured->kill();
  EXPECT_NE(coloured->out().find("\x1b["), std::string::npos);
  EXPECT_NE(coloured->out().find("MappedGraph loaded: 5 nodes, 8 edges"), std::string::npos) << coloured->out();
}

TEST_F(StartupTest, NavigationStateIsRestoredAtStartAndABadFileIsLeftInPlace) {
  const std::string address = bind_arg(test::free_port());
  {
    ::setenv("VANTREL_STATE_DIR", (dir() / "state").c_str(), 1);
    SessionRoutePlan plan;
    plan.start = ::routing::RouteWaypoint();
    plan.end = ::routing::RouteWaypoint();
    plan.profile = "car-fast";
    ASSERT_TRUE(persist_navigation_state({{"s", plan}}, {std::pair{47.0, 8.0}, "Home"}));
    ::unsetenv("VANTREL_STATE_DIR");
  }
  auto restored = start({"--bind-address", address}, {{"VANTREL_LOG", "vantrel::nav_persistence=info"}});
  restored->kill();
  EXPECT_NE(restored->out().find("Restored navigation persistence: 1 route plan(s), destination=true"),
            std::string::npos)
      << restored->out();

  const std::string truncated = R"({"route_plans": [{"session_id": "s")";
  scratch_.write("state/navigation_session.json", truncated);
  auto rejected = start({"--bind-address", address}, {{"VANTREL_LOG", "warn"}, {"NO_COLOR", "1"}});
  rejected->kill();
  EXPECT_NE(rejected->out().find(" WARN vantrel::nav_persistence: Failed to parse navigation persistence "),
            std::string::npos)
      << rejected->out();
  EXPECT_EQ(test::read_text(dir() / "state" / "navigation_session.json"), truncated);
}

// A kill during a write leaves the temporary file beside a state file, where
// nothing else would ever remove it: the next start does, and leaves the state
// files as they were. Anything but a regular file there is not a write's, and stays.
TEST_F(StartupTest, TemporaryStateFilesLeftByAKillAreRemovedAtStart) {
  const auto serve_once = [&] {
    const std::uint16_t port = test::free_port();
    auto process = start({"--bind-address", bind_arg(port)}, {{"VANTREL_LOG", "warn"}, {"NO_COLOR", "1"}});
    // Serving: start-up is over.
    auto channel = grpc::CreateChannel(bind_arg(port), grpc::InsecureChannelCredentials());
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
        << process->out() << process->err();
    process->kill();
    return process->out();
  };
  const fs::path state = dir() / "state";
  const std::string navigation = R"({"route_plans": [], "destination_name": "Home"})";
  const std::string meters = R"({"tripCounters": []})";
  scratch_.write("state/navigation_session.json", navigation);
  scratch_.write("state/trip_meters.json", meters);
  scratch_.write("state/navigation_session.json.tmp", navigation.substr(0, 12));
  scratch_.write("state/trip_meters.json.tmp", meters.substr(0, 5));
  const std::string out = serve_once();
  for (const char* leftover : {"navigation_session.json.tmp", "trip_meters.json.tmp"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(state / leftover))) << leftover << "\n" << out;
  }
  EXPECT_EQ(test::read_text(state / "navigation_session.json"), navigation);
  EXPECT_EQ(test::read_text(state / "trip_meters.json"), meters);

  ASSERT_EQ(::mkfifo((state / "trip_meters.json.tmp").c_str(), 0600), 0);
  EXPECT_NE(serve_once().find(" WARN vantrel::state_dir: Left " + (state / "trip_meters.json.tmp").string() +
                              " in place: not a regular file"),
            std::string::npos);
  EXPECT_TRUE(fs::is_fifo(state / "trip_meters.json.tmp"));
}

TEST_F(StartupTest, ServesPingTilesAndTheNavigationState) {
  test::HttpStub upstream;
  upstream.respond(200, "tile-bytes");
  const std::uint16_t port = test::free_port();
  auto process = start({"--bind-address", bind_arg(port)}, {{"TILE_SERVER_URL", upstream.url()}});
  auto channel = grpc::CreateChannel(bind_arg(port), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
      << process->out() << process->err();

  auto ping = ::navigation::PingService::NewStub(channel);
  {
    grpc::ClientContext context;
    ::navigation::PingRequest request;
    request.set_message("abc");
    ::navigation::PingResponse response;
    ASSERT_TRUE(ping->Ping(&context, request, &response).ok());
    EXPECT_EQ(response.message(), "Pong: abc");
    EXPECT_NEAR(static_cast<double>(response.timestamp()), static_cast<double>(common::unix_time_s()), 2.0);
  }
  {
    grpc::ClientContext context;
    ::navigation::GetTileRequest request;
    request.set_zoom(1);
    ::navigation::GetTileResponse response;
    ASSERT_TRUE(::navigation::TileService::NewStub(channel)->GetTile(&context, request, &response).ok());
    EXPECT_TRUE(response.found());
    EXPECT_EQ(response.tile_data(), "tile-bytes");
    EXPECT_TRUE(fs::exists(dir() / "tile_cache" / "1" / "0" / "0.png"));
  }
  {
    grpc::ClientContext context;
    ::navigation::GetDestinationResponse response;
    const auto status = ::navigation::NavigationService::NewStub(channel)->GetDestination(
        &context, ::navigation::GetDestinationRequest(), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(response.destination_set());
  }
  process->kill();
  EXPECT_TRUE(contains(lines_of(process->out()), "Received ping request: abc")) << process->out();
}

}  // namespace
}  // namespace vantrel
