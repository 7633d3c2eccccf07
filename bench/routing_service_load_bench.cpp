// Routes under load: N clients (1, 2, 4, 8), each on its own connection, send
// CalculateRouteByCoordinates between random junctions of a generated 1M-node
// road lattice for a fixed time, through a real gRPC client to the routing
// service served by the real dispatcher on 127.0.0.1. Reports routes per second
// and the median and 99th-percentile latency; throughput should grow with the
// clients up to the core count (each route runs on a worker thread, one per core).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
#include "routing.grpc.pb.h"
#include "routing/graph_manager.hpp"
#include "runtime/runtime.hpp"
#include "services/routing_service_impl.hpp"
#include "services/service_set.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(5);
constexpr std::size_t kTrips = 512;

struct Service {
  fs::path dir;
  std::unique_ptr<vantrel::runtime::Runtime> runtime;
  std::unique_ptr<vantrel::rpc::Server> server;
  std::vector<std::pair<vantrel::routing::LatLon, vantrel::routing::LatLon>> trips;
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
    services.routing = std::make_shared<vantrel::services::RoutingServiceImpl>(manager, made.runtime->blocking_pool());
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

void BM_RoutesUnderLoad(benchmark::State& state) {
  Service& s = service();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> failures{0};
    const auto until = Clock::now() + kRunTime;
    const auto started = Clock::now();
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        grpc::ChannelArguments args;
        args.SetInt("grpc.channel_id", c);  // one connection per client
        auto stub = ::routing::RoutingService::NewStub(grpc::CreateCustomChannel(
            fmt::format("127.0.0.1:{}", s.server->port()), grpc::InsecureChannelCredentials(), args));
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
    threads.clear();  // joins
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["routes_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_ms"] = percentile_ms(all, 0.50);
    state.counters["p99_ms"] = percentile_ms(all, 0.99);
    state.counters["failures"] = failures.load();
  }
}

BENCHMARK(BM_RoutesUnderLoad)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
