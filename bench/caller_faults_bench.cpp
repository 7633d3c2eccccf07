// Callers that could stall or starve the service, against the real server
// program (release build) on 127.0.0.1 with real gRPC clients:
//
//   CachedTile/N       latency of a cached tile while N upstream fetches wait on
//                      an upstream that never answers in time (N = 0, 100)
//   PingWhileRoutesAreAbandoned
//                      ping latency right after 64 long routes (2,000 waypoints on
//                      a 1M-node lattice) lost their callers (deadline 0.5 s), and
//                      the server's CPU time in the 3 s after
//   HeaderOnlyCalls/Q  the server's resident memory with 30,000 calls that sent
//                      their headers and nothing more, under a transport quota of
//                      Q MiB (256, the default, and 1 TiB: no quota in effect)
//
// Each run starts its own server; figures are counters (milliseconds, MiB, seconds).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "fixtures/slow_http_upstream.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the values by copy because it sorts them. The index is rounded down without interpolation:
// for 200 values and p = 0.99 it is 0.99 * 199 = 197.01, so element 197. p = 1 gives the maximum,
// and an empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// The server program on a free port, with a channel to it.
struct Server {
  // The port is chosen in the initialiser list because both the command line and connect() need
  // it. The bind address goes in front of the caller's arguments.
  Server(const fs::path& dir, std::vector<std::string> args, Env env = {}) : port(vantrel::test::free_port()) {
    args.insert(args.begin(), {"--bind-address", fmt::format("127.0.0.1:{}", port)});
    process = std::make_unique<vantrel::test::ServerProcess>(dir, args, env);
    // Connecting starts only after the server has announced that it listens; if that line does not
    // come, the exception carries the server's error output.
    if (!process->wait_for_stdout("Listening on ")) throw std::runtime_error("server did not start: " + process->err());
    channel = connect();
  }

  std::shared_ptr<grpc::Channel> connect() const {
    grpc::ChannelArguments args;
    // gRPC otherwise shares one connection between channels with the same target and arguments.
    // The abandoned routes and the header-only calls depend on really separate connections.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 64 * 1024);
    auto made = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials(), args);
    // A channel connects lazily, so waiting here keeps the connection setup out of whatever the
    // caller times next.
    if (!made->WaitForConnected(std::chrono::system_clock::now() + 20s)) throw std::runtime_error("not reachable");
    return made;
  }

  // /proc/<pid>/status: resident memory in MiB.
  double rss_mb() const {
    std::ifstream status(fmt::format("/proc/{}/status", process->pid()));
    std::string line;
    while (std::getline(status, line)) {
      // The kernel gives the figure in kB: "VmRSS:  204800 kB" becomes 200. stod skips the leading
      // blanks and stops at the unit.
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
  }

  // User plus system CPU time of the process so far, in seconds.
  double cpu_s() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", process->pid()));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself contain blanks or
    // parentheses. Reading therefore starts after the last ')' and the blank behind it, which is
    // field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0.0;
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 200 + 50
    // ticks are 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Times one blocking ping on the server's shared channel; the stub and context are made before
  // the clock starts. A failed ping throws with the server's state and the last 3,000 characters
  // of its output, so callers need a handler.
  double ping_ms() const {
    auto stub = ::navigation::PingService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    ::navigation::PingRequest request;
    ::navigation::PingResponse response;
    const auto start = Clock::now();
    const grpc::Status status = stub->Ping(&context, request, &response);
    if (!status.ok()) {
      const std::string out = process->out();
      throw std::runtime_error(fmt::format("ping failed: {} {}; server {}; last output: {}",
                                           static_cast<int>(status.error_code()), status.error_message(),
                                           process->wait_exit(0ms) ? "ended" : "running",
                                           out.substr(out.size() > 3000 ? out.size() - 3000 : 0)));
    }
    return ms_since(start);
  }

  // Members are destroyed in reverse order, so the channel goes before the process it is connected
  // to.
  std::uint16_t port;
  std::unique_ptr<vantrel::test::ServerProcess> process;
  std::shared_ptr<grpc::Channel> channel;
};

::navigation::GetTileRequest tile_request(int zoom, int x, int y) {
  ::navigation::GetTileRequest request;
  request.set_zoom(zoom);
  request.set_x(x);
  request.set_y(y);
  request.set_format("png");
  return request;
}

// Parks the given number of tile fetches at the upstream, then times requests for one cached tile
// while they hang. Only the cached requests are timed; afterwards the parked calls are cancelled
// and the time until the upstream sees them closed is a counter.
void CachedTile(benchmark::State& state) {
  const auto slow = static_cast<std::size_t>(state.range(0));
  vantrel::fixtures::ScratchDir scratch;
  scratch.write("tile_cache/1/0/0.png", std::string(20'000, 't'));
  // Declared before the server, so it is still there when the server is shut down.
  vantrel::fixtures::SlowHttpUpstream upstream(300s);
  Server server(scratch.path(), {"--tile-server-url", upstream.url()});
  auto tiles = ::navigation::TileService::NewStub(server.channel);

  // gRPC uses the context and the response until the callback has run, so they must not move. Each
  // is allocated on its own because the vector relocates its elements as it grows.
  struct Pending {
    grpc::ClientContext context;
    ::navigation::GetTileResponse response;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  std::atomic<std::size_t> ended{0};
  for (std::size_t i = 0; i < slow; ++i) {
    auto& p = *pending.emplace_back(std::make_unique<Pending>());
    p.context.set_deadline(std::chrono::system_clock::now() + 300s);
    // The x coordinate differs for each call (0 to 99 at zoom 12), so every call needs a tile of
    // its own and none can be served by another's fetch.
    const auto request = tile_request(12, static_cast<int>(i), 7);
    tiles->async()->GetTile(&p.context, &request, &p.response, [&ended](grpc::Status) { ++ended; });
  }
  // Timing starts only once every slow fetch is open at the upstream, so the first samples already
  // see the full load. With slow = 0 the condition asks for no open request.
  if (!upstream.wait_until([slow](std::size_t open, std::size_t, std::size_t) { return open == slow; }, 30s)) {
    state.SkipWithError("the slow fetches did not all reach the upstream");
    return;
  }

  std::vector<double> latencies;
  for (auto _ : state) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    ::navigation::GetTileResponse response;
    const auto start = Clock::now();
    const grpc::Status status = tiles->GetTile(&context, tile_request(1, 0, 0), &response);
    const double ms = ms_since(start);
    if (!status.ok() || !response.found()) {
      state.SkipWithError("the cached tile was not answered");
      break;
    }
    latencies.push_back(ms);
    // UseManualTime expects seconds, while the samples are kept in milliseconds.
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  // Read before the cancellation, so it shows whether the load lasted through the whole loop.
  state.counters["fetches_in_flight"] = static_cast<double>(upstream.open_requests());

  // The callers leave; their fetches end.
  const auto leave = Clock::now();
  // TryCancel only requests the end of a call. The wait on the upstream measures when the server
  // drops its fetches, and the last loop waits for every callback, since they still use ended and
  // the pending entries.
  for (auto& p : pending) p->context.TryCancel();
  upstream.wait_until([](std::size_t open, std::size_t, std::size_t) { return open == 0; }, 30s);
  state.counters["fetches_closed_ms"] = ms_since(leave);
  while (ended.load() < slow) std::this_thread::sleep_for(1ms);
}
BENCHMARK(CachedTile)->Arg(0)->Arg(100)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void PingWhileRoutesAreAbandoned(benchmark::State& state) {
  constexpr int kRoutes = 64;
  vantrel::fixtures::ScratchDir scratch;
  auto model = vantrel::fixtures::make_road_lattice({.rows = 1000, .cols = 1000});
  if (auto saved = vantrel::fixtures::save_graph(scratch.path() / "lattice.bin", model); !saved) {
    state.SkipWithError("cannot write the lattice");
    return;
  }
  Server server(scratch.path(), {"--graph-file", "lattice.bin"}, {{"VANTREL_LOG", "vantrel=info,vantrel::routing=warn"}});

  // 2,000 waypoints about 450 m apart, row by row across the lattice: thousands
  // of short legs, many seconds of work for each route. (A single leg is not
  // interrupted yet: the searches check the token once the routing library
  // takes one; until then a route stops at the end of its current leg.)
  ::routing::CalculateRouteByCoordinatesRequest request;
  // Odd rows run backwards so that consecutive waypoints stay neighbours: i = 199 is row 0, column
  // 199, and i = 200 is row 1, column 199 again. The last row lies at latitude 47.50 and the last
  // column at longitude 11.244.
  for (int i = 0; i < 2000; ++i) {
    const int row = i / 200;
    const int column = row % 2 == 0 ? i % 200 : 199 - i % 200;
    auto* p = request.add_waypoints();
    p->set_latitude(47.05 + row * 0.05);
    p->set_longitude(10.05 + column * 0.006);
  }
  request.set_profile("ev-default");

  try {
    for (auto _ : state) {
      std::vector<std::thread> callers;
      for (int i = 0; i < kRoutes; ++i) {
        callers.emplace_back([&server, &request] {
          auto channel = server.connect();
          auto stub = ::routing::RoutingService::NewStub(channel);
          grpc::ClientContext context;
          // Set after connect() has returned, so the half second is spent on the route alone and
          // not on connecting.
          context.set_deadline(std::chrono::system_clock::now() + 500ms);
          ::routing::CalculateRouteByCoordinatesResponse response;
          // The status is ignored because running into the deadline is the point. All threads only
          // read the shared request, and they are joined before it goes out of scope.
          stub->CalculateRouteByCoordinates(&context, request, &response);
        });
      }
      for (auto& t : callers) t.join();  // every caller has gone
      // The baseline is taken after the last caller has gone, so the difference below counts only
      // CPU time spent from then on, the pings' own included.
      const double cpu_at_leave = server.cpu_s();
      const auto leave = Clock::now();
      std::vector<double> pings;
      while (Clock::now() - leave < 3s) pings.push_back(server.ping_ms());
      // The reported time is just the length of the observation window, 3 s plus the rest of the
      // last ping; the results are in the counters. Pings run one after another, so slow ones
      // leave fewer samples.
      state.SetIterationTime(ms_since(leave) / 1000.0);
      state.counters["ping_first_ms"] = pings.front();
      state.counters["ping_p50_ms"] = percentile(pings, 0.5);
      state.counters["ping_max_ms"] = percentile(pings, 1.0);
      state.counters["server_cpu_s_in_3s_after"] = server.cpu_s() - cpu_at_leave;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  std::size_t cancelled = 0;
  // Counts the routes that the server's own output reports as cancelled; this also runs when a
  // ping has thrown.
  for (const auto& line : vantrel::test::lines_of(server.process->out())) {
    if (line.find("cancelled after") != std::string::npos) ++cancelled;
  }
  state.counters["routes_cancelled"] = static_cast<double>(cancelled);
}
BENCHMARK(PingWhileRoutesAreAbandoned)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Opens calls that never send a message and compares the server's resident memory before and while
// they are open. The calls are spread evenly, 30,000 / 30 = 1,000 to a connection.
void HeaderOnlyCalls(benchmark::State& state) {
  constexpr std::size_t kCalls = 30'000;
  constexpr std::size_t kConnections = 30;
  const auto quota_mib = static_cast<std::uint64_t>(state.range(0));
  vantrel::fixtures::ScratchDir scratch;
  Server server(scratch.path(), {}, {{"VANTREL_GRPC_MEMORY_MIB", std::to_string(quota_mib)}});

  for (auto _ : state) {
    const double before = server.rss_mb();
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
    for (std::size_t c = 0; c < kConnections; ++c) {
      channels.push_back(server.connect());
      stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
    }
    grpc::CompletionQueue queue;
    // Destruction runs backwards through these declarations: calls, then contexts, then the queue,
    // which must be shut down and drained by then.
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> calls;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kCalls; ++i) {
      auto& context = contexts.emplace_back(std::make_unique<grpc::ClientContext>());
      context->set_deadline(std::chrono::system_clock::now() + 600s);
      auto& call = calls.emplace_back(
          stubs[i % kConnections]->PrepareCall(context.get(), "/navigation.PingService/Ping", &queue));
      call->StartCall(reinterpret_cast<void*>(i + 1));  // headers only; no message follows
    }
    std::size_t started = 0;
    std::size_t refused = 0;
    void* tag = nullptr;
    bool ok = false;
    // The deadline is computed anew for each event, so 60 s limits the gap between two events and
    // not the whole loop. Events arrive in any order; only their number matters, and the tags are
    // not read back.
    while (started + refused < kCalls && queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s) ==
                                             grpc::CompletionQueue::GOT_EVENT) {
      // ok is false when the start of a call did not go through, for example because its
      // connection was lost.
      ok ? ++started : ++refused;
    }
    std::this_thread::sleep_for(2s);  // let the server take up every call
    const double open = server.rss_mb();
    // Includes the two-second pause above, so this is no measure of call throughput.
    state.SetIterationTime(ms_since(start) / 1000.0);
    state.counters["rss_before_mb"] = before;
    state.counters["rss_with_calls_open_mb"] = open;
    state.counters["calls_started"] = static_cast<double>(started);
    // A wait of zero only asks whether the process has ended.
    state.counters["server_alive"] = server.process->wait_exit(0ms) ? 0.0 : 1.0;
    for (auto& context : contexts) context->TryCancel();
    // A completion queue must be empty before it is destroyed. After Shutdown, Next keeps
    // returning outstanding events, including starts the loop above gave up on, and returns false
    // once none are left.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }
}
BENCHMARK(HeaderOnlyCalls)->Arg(256)->Arg(1024 * 1024)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
