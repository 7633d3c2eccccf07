// Routes under load: N clients (1, 2, 4, 8), each on its own connection, send
// CalculateRouteByCoordinates between random junctions of a generated 1M-node
// road lattice for a fixed time, through a real gRPC client to the routing
// service served by the real dispatcher on 127.0.0.1. Reports routes per second
// and the median and 99th-percentile latency; throughput should grow with the
// clients up to the core count (each route runs on a compute thread, one per
// core). At the end it prints routes/s at 8 clients over 1 client, and the core
// count.
//
// Pings under load: 64 clients route as above while one more client sends Ping
// after Ping on its own connection; reports the pings' median, 99th-percentile
// and largest latency. The routes hold every compute thread; the pings must not
// wait behind them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "grpc/server.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "routing/graph_manager.hpp"
#include "runtime/runtime.hpp"
#include "services/ping_service.hpp"
#include "services/routing_service_impl.hpp"
#include "services/service_set.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(5);
constexpr std::size_t kTrips = 512;
constexpr auto kWarmUp = std::chrono::seconds(3);
// The pings start once the route clients are all waiting on their first route.
constexpr auto kPingWarmUp = std::chrono::milliseconds(500);
constexpr auto kPingPause = std::chrono::milliseconds(2);

struct Service {
  fs::path dir;
  std::unique_ptr<vantrel::runtime::Runtime> runtime;
  std::unique_ptr<vantrel::rpc::Server> server;
  std::vector<std::pair<vantrel::routing::LatLon, vantrel::routing::LatLon>> trips;
};

// The ping service without its console line per call, which would bury the
// benchmark's own output; the call takes the same path through the server.
class QuietPing final : public vantrel::services::PingService {
public:
  vantrel::rpc::Unary<::navigation::PingResponse> ping(::navigation::PingRequest request,
                                                       vantrel::rpc::Metadata) override {
    ::navigation::PingResponse response;
    response.set_message("Pong: " + request.message());
    co_return response;
  }
};

// The 1M-node lattice (without turn bans) served once for all runs.
Service& service() {
  static Service s = [] {
    Service made;
    made.dir = fs::temp_directory_path() / ("vantrel-route-load-bench-" + std::to_string(::getpid()));
    fs::create_directories(made.dir);
    const fs::path file = made.dir / "lattice-1m.vlmr";
    auto model = vantrel::fixtures::make_road_lattice({.rows = 1000, .cols = 1000});
    model.triples.clear();
    if (auto saved = vantrel::fixtures::save_graph(file, model); !saved) throw std::runtime_error(saved.error().message());
    auto manager = std::make_shared<vantrel::routing::GraphManager>();
    if (auto loaded = manager->load_mapped_graph(file); !loaded) throw std::runtime_error(loaded.error().message());
    const auto graph = manager->active_graph();
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint32_t> node(0, graph->node_count() - 1);
    while (made.trips.size() < kTrips) {
      const std::uint32_t a = node(rng);
      const std::uint32_t b = node(rng);
      if (!graph->is_routable_any_direction(a) || !graph->is_routable_any_direction(b)) continue;
      made.trips.push_back({{graph->node_lat(a), graph->node_lon(a)}, {graph->node_lat(b), graph->node_lon(b)}});
    }
    made.runtime = std::make_unique<vantrel::runtime::Runtime>();
    vantrel::services::ServiceSet services;
    services.ping = std::make_shared<QuietPing>();
    services.routing = std::make_shared<vantrel::services::RoutingServiceImpl>(
        manager, made.runtime->compute_pool(), made.runtime->blocking_pool());
    auto server = vantrel::rpc::Server::start({.listen_address = "127.0.0.1:0"}, *made.runtime, std::move(services));
    if (!server) throw std::runtime_error(server.error().message());
    made.server = std::move(*server);
    fs::remove_all(made.dir);  // the mapping stays valid
    return made;
  }();
  return s;
}

double percentile_ms(std::vector<double>& sorted_ms, double p) {
  if (sorted_ms.empty()) return 0.0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted_ms.size() - 1));
  return sorted_ms[i];
}

std::shared_ptr<grpc::Channel> connect(const Service& s, int channel_id) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.channel_id", channel_id);  // one connection per client
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", s.server->port()), grpc::InsecureChannelCredentials(),
                                   args);
}

// Route clients, each on its own thread and connection, until `until`; the
// latencies of their answered routes in milliseconds.
struct RouteLoad {
  std::vector<std::vector<double>> latencies;
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;

  RouteLoad(const Service& s, int clients, Clock::time_point until) : latencies(static_cast<std::size_t>(clients)) {
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([this, &s, c, until] {
        auto stub = ::routing::RoutingService::NewStub(connect(s, c));
        std::size_t next = static_cast<std::size_t>(c) * 97;
        while (Clock::now() < until) {
          const auto& [from, to] = s.trips[next++ % s.trips.size()];
          ::routing::CalculateRouteByCoordinatesRequest request;
          auto* a = request.add_waypoints();
          a->set_latitude(from.lat);
          a->set_longitude(from.lon);
          auto* b = request.add_waypoints();
          b->set_latitude(to.lat);
          b->set_longitude(to.lon);
          request.set_profile("ev-default");
          ::routing::CalculateRouteByCoordinatesResponse response;
          grpc::ClientContext context;
          const auto t0 = Clock::now();
          const grpc::Status status = stub->CalculateRouteByCoordinates(&context, request, &response);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!status.ok()) {
            failures.fetch_add(1);
            continue;
          }
          latencies[static_cast<std::size_t>(c)].push_back(ms);
        }
      });
    }
  }

  void join() { threads.clear(); }

  std::vector<double> sorted() const {
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    return all;
  }
};

// Routes per second by client count, for the scaling line at the end.
std::map<int, double>& routes_per_s_by_clients() {
  static std::map<int, double> table;
  return table;
}

// Every compute thread routes a few times before the first run, so that no run
// pays for a thread's first search (its search memory is allocated then).
void warm_up(const Service& s) {
  static const bool warmed = [&s] {
    RouteLoad load(s, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
                   Clock::now() + kWarmUp);
    load.join();
    return true;
  }();
  (void)warmed;
}

void BM_RoutesUnderLoad(benchmark::State& state) {
  Service& s = service();
  warm_up(s);
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto started = Clock::now();
    RouteLoad load(s, clients, started + kRunTime);
    load.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    std::vector<double> all = load.sorted();
    const double routes_per_s = static_cast<double>(all.size()) / seconds;
    routes_per_s_by_clients()[clients] = routes_per_s;
    state.counters["routes_per_s"] = routes_per_s;
    state.counters["p50_ms"] = percentile_ms(all, 0.50);
    state.counters["p99_ms"] = percentile_ms(all, 0.99);
    state.counters["failures"] = load.failures.load();
  }
}

void BM_PingUnderLoad(benchmark::State& state) {
  Service& s = service();
  warm_up(s);
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto started = Clock::now();
    const auto until = started + kRunTime;
    RouteLoad load(s, clients, until);
    std::vector<double> pings;
    int ping_failures = 0;
    {
      auto stub = ::navigation::PingService::NewStub(connect(s, clients));
      std::this_thread::sleep_for(kPingWarmUp);
      while (Clock::now() < until) {
        ::navigation::PingRequest request;
        request.set_message("load");
        ::navigation::PingResponse response;
        grpc::ClientContext context;
        const auto t0 = Clock::now();
        const grpc::Status status = stub->Ping(&context, request, &response);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (status.ok()) {
          pings.push_back(ms);
        } else {
          ++ping_failures;
        }
        std::this_thread::sleep_for(kPingPause);
      }
    }
    load.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    std::sort(pings.begin(), pings.end());
    const std::vector<double> routes = load.sorted();
    state.counters["pings"] = static_cast<double>(pings.size());
    state.counters["ping_p50_ms"] = percentile_ms(pings, 0.50);
    state.counters["ping_p99_ms"] = percentile_ms(pings, 0.99);
    state.counters["ping_max_ms"] = pings.empty() ? 0.0 : pings.back();
    state.counters["ping_failures"] = ping_failures;
    state.counters["routes_per_s"] = static_cast<double>(routes.size()) / seconds;
    state.counters["route_failures"] = load.failures.load();
  }
}

BENCHMARK(BM_RoutesUnderLoad)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PingUnderLoad)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& table = routes_per_s_by_clients();
  const auto one = table.find(1);
  const auto eight = table.find(8);
  if (one != table.end() && eight != table.end() && one->second > 0) {
    std::printf("routes/s at 8 clients / 1 client: %.2f (%u cores)\n", eight->second / one->second,
                std::thread::hardware_concurrency());
  }
  return 0;
}
