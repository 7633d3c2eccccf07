// The routing-runtime service on a generated region of about 5 million nodes in
// 25 partitions (coarse graph of the main roads) with 20,000 charging stations:
//   - route calculations V2 of 330 to 510 km with a low battery, so that the
//     plans charge on the way: two points, and the same trip through a via
//     point (two EV plans joined);
//   - drive-time estimates along 20,000 OSM node ids on the region as one graph
//     file, whose ids are resolved in one pass over the nodes.
// Reports per calculation the time, the peak resident memory of the run, the
// route length, the charge stops and the share of segments with a known road
// class; per estimate the time and the ids per second.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/partitioned_region.hpp"
#include "navigation/runtime_state.hpp"
#include "peak_rss.hpp"
#include "region_stations.hpp"
#include "services/routing_runtime_service_impl.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/graph.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::routing::GraphManager;

constexpr std::size_t kStations = 20'000;
constexpr std::size_t kEstimateIds = 20'000;
constexpr std::uint32_t kCols = 2240;

struct Trip {
  const char* name;
  std::uint32_t from_row, from_col, to_row, to_col;
};

// Junction rows and columns of the 2240 × 2240 lattice (120 m apart).
constexpr Trip kTrips[] = {
    {"~330 km", 700, 60, 1300, 2180},
    {"~430 km", 60, 60, 1500, 2180},
    {"~510 km corner to corner", 60, 60, 2180, 2180},
};

struct Setup {
  fs::path dir;
  vantrel::fixtures::PartitionedRegion region;
  std::shared_ptr<GraphManager> partitioned = std::make_shared<GraphManager>();
  std::shared_ptr<GraphManager> whole = std::make_shared<GraphManager>();
  std::vector<std::int64_t> walk_ids;  // kEstimateIds ids along roads of the whole graph
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// A drive along the roads: from a junction, always the first road to a junction
// not driven through yet.
std::vector<std::int64_t> road_walk(const velmora_routing::MappedGraph& g, std::uint32_t start, std::size_t count) {
  std::vector<std::int64_t> ids;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t at = start;
  while (ids.size() < count) {
    ids.push_back(g.node_osm_id(at));
    seen.insert(at);
    const auto range = g.out_edge_range(at);
    std::optional<std::uint32_t> next;
    for (std::uint32_t e = range.first; e < range.end && !next; ++e) {
      if (!seen.contains(g.edge(e).target)) next = g.edge(e).target;
    }
    if (!next) break;
    at = *next;
  }
  return ids;
}

Setup* make_setup() {
  auto* s = new Setup;
  s->dir = fs::temp_directory_path() / ("vantrel-routing-runtime-bench-" + std::to_string(::getpid()));
  fs::create_directories(s->dir);
  s->region = vantrel::fixtures::write_partitioned_region(s->dir, vantrel::fixtures::large_partitioned_region_options());
  const fs::path overlay = s->dir / "chargers-manifest.json";
  vantrel::fixtures::write_charger_overlay(overlay, vantrel::bench::stations_over(s->region, kStations));
  ::setenv("CHARGER_OVERLAY_MANIFEST", overlay.c_str(), 1);
  if (auto loaded = s->partitioned->load_charging_stations(); !loaded || *loaded != kStations) die("stations not loaded");
  if (auto loaded = s->partitioned->load_mapped_graph_from_manifest(s->region.manifest); !loaded) {
    die(loaded.error().message());
  }
  if (auto loaded = s->whole->load_mapped_graph(s->region.whole); !loaded) die(loaded.error().message());
  s->walk_ids = road_walk(*s->whole->active_graph(), 60 * kCols + 60, kEstimateIds);
  if (s->walk_ids.size() != kEstimateIds) die("the road walk ended early");
  return s;
}

Setup& setup() {
  static Setup* s = make_setup();
  return *s;
}

vantrel::RuntimeState state_over(std::shared_ptr<GraphManager> manager) {
  vantrel::RuntimeState state;
  state.graph_manager = std::move(manager);
  state.route_plans = std::make_shared<vantrel::RoutePlansPart>();
  state.destination = std::make_shared<vantrel::DestinationPart>();
  state.metrics = std::make_shared<vantrel::MetricsPart>();
  state.planning_hook = std::make_shared<vantrel::PlanningHookSlot>();
  return state;
}

::routing::RouteWaypoint near_junction(std::uint32_t row, std::uint32_t col) {
  const auto& g = *setup().whole->active_graph();
  const std::uint32_t v = row * kCols + col;
  ::routing::RouteWaypoint w;
  w.set_latitude(g.node_lat(v) + 0.00003);
  w.set_longitude(g.node_lon(v) - 0.00002);
  return w;
}

void route_v2(benchmark::State& state, std::size_t index, bool via) {
  Setup& s = setup();
  vantrel::services::RoutingRuntimeServiceImpl service(state_over(s.partitioned));
  const Trip& t = kTrips[index];
  ::routing::CalculateRouteV2Request request;
  *request.add_waypoints() = near_junction(t.from_row, t.from_col);
  if (via) *request.add_waypoints() = near_junction((t.from_row + t.to_row) / 2, (t.from_col + t.to_col) / 2 + 40);
  *request.add_waypoints() = near_junction(t.to_row, t.to_col);
  request.set_initial_charge_kwh(40.0);  // the first stop after some 150 km of a 75 kWh battery
  vantrel::bench::reset_peak_rss();
  ::routing::CalculateRouteV2Response response;
  for (auto _ : state) {
    auto answer = service.calculate(request, vantrel::common::CancellationToken{});
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      return;
    }
    response = std::move(*answer);
  }
  std::size_t known = 0;
  for (const std::uint32_t code : response.highway_codes()) known += code != 255 ? 1 : 0;
  state.counters["peak_rss_MB"] = vantrel::bench::peak_rss_mb();
  state.counters["route_km"] = response.summary().distance_m() / 1000.0;
  state.counters["stops"] = response.charge_stops_size();
  state.counters["points"] = response.osm_node_ids_size();
  state.counters["known_codes_pct"] =
      response.highway_codes_size() == 0 ? 0.0 : 100.0 * static_cast<double>(known) / response.highway_codes_size();
}

void estimate(benchmark::State& state) {
  Setup& s = setup();
  const vantrel::services::RoutingRuntimeServiceImpl service(state_over(s.whole));
  ::routing::EstimateRouteTimesV2Request request;
  request.mutable_route_node_ids()->Add(s.walk_ids.begin(), s.walk_ids.end());
  ::routing::EstimateRouteTimesV2Response response;
  for (auto _ : state) {
    response = service.estimate(request);
    if (!response.success()) {
      state.SkipWithError(response.message().c_str());
      return;
    }
  }
  state.counters["ids_per_s"] =
      benchmark::Counter(static_cast<double>(kEstimateIds), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["route_km"] = response.distance_m() / 1000.0;
  state.counters["graph_nodes"] = s.whole->active_graph()->node_count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (std::getenv("VANTREL_LOG") != nullptr) {
    vantrel::common::log::set_filter(vantrel::common::log::Filter::from_env());
    vantrel::common::log::add_sink(vantrel::common::log::make_stdout_sink(false));
  }
  setup();
  for (std::size_t i = 0; i < std::size(kTrips); ++i) {
    for (const bool via : {false, true}) {
      const std::string name = std::string("route V2, 25 partitions, ") + (via ? "via a point/" : "two points/") +
                               kTrips[i].name;
      benchmark::RegisterBenchmark(name.c_str(), route_v2, i, via)->Unit(benchmark::kMillisecond)->Iterations(1);
    }
  }
  benchmark::RegisterBenchmark("estimate route times V2, 20,000 ids on 5M nodes", estimate)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(setup().dir, ignored);
  return 0;
}
