// EV routes of 300 to 500 km on a generated region of about 5 million nodes in
// 25 partitions (coarse graph of the main roads) with 20,000 charging stations:
//   - the whole EV route call on the partitioned region (route pipeline, then
//     charger detours on the fine corridor of the merged route);
//   - the same call on the region as one graph file (one search, then charger
//     detours on that graph);
//   - the whole-trip planner of the fallback on the one graph file (route search,
//     stop placement and leg-by-leg repair on the mapped graph).
// Reports per trip: time per plan, the peak resident memory of the run, the
// route length and the number of charging stops.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/partitioned_region.hpp"
#include "peak_rss.hpp"
#include "region_stations.hpp"
#include "routing/ev_route.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/profile.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::routing::GraphManager;
using vantrel::routing::LatLon;

constexpr std::size_t kBudget = 30'000'000;
constexpr std::size_t kStations = 20'000;

struct Trip {
  const char* name;
  std::uint32_t from_row, from_col, to_row, to_col;
};

// Junction rows and columns of the 2240 × 2240 lattice (120 m apart); the roads
// follow the lattice, so a trip is about as long as its two sides.
constexpr Trip kTrips[] = {
    {"~330 km", 700, 60, 1300, 2180},
    {"~430 km", 60, 60, 1500, 2180},
    {"~510 km corner to corner", 60, 60, 2180, 2180},
};

// Half-charged 75 kWh battery: the first stop comes after some 150 km.
velmora_routing::EvPlanParams trip_params() {
  velmora_routing::EvPlanParams p;
  p.battery_capacity_kwh = 75.0;
  p.initial_kwh = 40.0;
  p.min_kwh = 7.5;
  p.charge_to_kwh = 60.0;
  return p;
}

struct Setup {
  fs::path dir;
  vantrel::fixtures::PartitionedRegion region;
  GraphManager partitioned;
  GraphManager whole;
  std::vector<std::pair<LatLon, LatLon>> trips;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

Setup* make_setup() {
  auto* s = new Setup;
  s->dir = fs::temp_directory_path() / ("vantrel-ev-route-bench-" + std::to_string(::getpid()));
  fs::create_directories(s->dir);
  const auto options = vantrel::fixtures::large_partitioned_region_options();
  s->region = vantrel::fixtures::write_partitioned_region(s->dir, options);
  const fs::path overlay = s->dir / "chargers-manifest.json";
  vantrel::fixtures::write_charger_overlay(overlay, vantrel::bench::stations_over(s->region, kStations));
  ::setenv("CHARGER_OVERLAY_MANIFEST", overlay.c_str(), 1);

  velmora_routing::EvConfig config;
  config.plug_types = {"CCS"};
  for (GraphManager* m : {&s->partitioned, &s->whole}) {
    m->set_ev_config(config);
    if (auto loaded = m->load_charging_stations(); !loaded || *loaded != kStations) die("stations not loaded");
  }
  if (auto loaded = s->partitioned.load_mapped_graph_from_manifest(s->region.manifest); !loaded) {
    die(loaded.error().message());
  }
  if (auto loaded = s->whole.load_mapped_graph(s->region.whole); !loaded) die(loaded.error().message());
  const auto& g = *s->whole.active_graph();
  const auto near = [&](std::uint32_t r, std::uint32_t c) {
    const std::uint32_t v = r * options.lattice.cols + c;
    return LatLon{g.node_lat(v) + 0.00003, g.node_lon(v) - 0.00002};
  };
  for (const Trip& t : kTrips) s->trips.emplace_back(near(t.from_row, t.from_col), near(t.to_row, t.to_col));
  return s;
}

Setup& setup() {
  static Setup* s = make_setup();
  return *s;
}

void report(benchmark::State& state, const velmora_routing::EvRouteResult& route) {
  state.counters["peak_rss_MB"] = vantrel::bench::peak_rss_mb();
  state.counters["route_km"] = route.total_distance_m / 1000.0;
  state.counters["stops"] = static_cast<double>(route.charge_stop_count);
  state.counters["final_kWh"] = route.final_battery_kwh;
}

void ev_route(benchmark::State& state, std::size_t index, bool partitioned) {
  Setup& s = setup();
  GraphManager& manager = partitioned ? s.partitioned : s.whole;
  const auto [from, to] = s.trips[index];
  vantrel::bench::reset_peak_rss();
  velmora_routing::EvRouteResult route;
  bool corridor = false;
  for (auto _ : state) {
    auto outcome = vantrel::routing::calculate_ev_route(manager, from, to, "ev-default", std::nullopt, kBudget,
                                                        trip_params(), std::nullopt);
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      return;
    }
    route = outcome->plan.route;
    corridor = outcome->plan.detour_graph != nullptr;
    state.PauseTiming();
    manager.restore_graph_label_after_ev_route(outcome->label_to_restore, from, to);
    state.ResumeTiming();
  }
  report(state, route);
  state.counters["fine_corridor"] = corridor ? 1 : 0;
}

void whole_trip_planner(benchmark::State& state, std::size_t index) {
  Setup& s = setup();
  const auto graph = s.whole.active_graph();
  const auto [from, to] = s.trips[index];
  const auto routable = [&](std::uint32_t v) { return graph->is_routable_any_direction(v); };
  const auto a = graph->find_nearest(from.lat, from.lon, 5000, routable);
  const auto b = graph->find_nearest(to.lat, to.lon, 5000, routable);
  if (!a || !b) die("trip ends do not snap");
  velmora_routing::EvConfig config;
  config.plug_types = {"CCS"};
  const auto profile = velmora_routing::RoutingProfile::by_name_with_config("ev-default", config);
  const auto stations = velmora_routing::filter_by_plug_types(*s.whole.charging_stations(), config.plug_types);
  vantrel::bench::reset_peak_rss();
  velmora_routing::EvRouteResult route;
  for (auto _ : state) {
    auto plan = velmora_routing::plan_ev_route(*graph, a->node, b->node, profile, *profile.ev(), trip_params(),
                                               stations, kBudget);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    route = plan->route;
  }
  report(state, route);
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
    for (const bool partitioned : {true, false}) {
      const std::string name = std::string("ev route, ") + (partitioned ? "25 partitions/" : "one graph file/") +
                               kTrips[i].name;
      benchmark::RegisterBenchmark(name.c_str(), ev_route, i, partitioned)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
    benchmark::RegisterBenchmark((std::string("whole-trip planner, one graph file/") + kTrips[i].name).c_str(),
                                 whole_trip_planner, i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(setup().dir, ignored);
  return 0;
}
