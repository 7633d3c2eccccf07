// Long routes through the whole route pipeline on a generated region of about
// 5 million nodes in 25 partitions (coarse graph of the main roads), against
// the same routes on the unpartitioned region (one graph file, one search).
// Reports per route: time, the peak resident memory of the run, the cost and
// which stage answered; prints the partitioned / unpartitioned time ratios.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/partitioned_region.hpp"
#include "peak_rss.hpp"
#include "ratio_reporter.hpp"
#include "routing/route_pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::routing::GraphManager;
using vantrel::routing::LatLon;

// Used for both the partitioned and the unpartitioned runs, so neither search has more room than
// the other.
constexpr std::size_t kBudget = 30'000'000;

// The ends are lattice positions, which make_setup turns into coordinates. West to east, for
// example, spans 2180 - 60 = 2120 columns of 120 m, about 254 km.
struct Route {
  const char* name;
  std::uint32_t from_row, from_col, to_row, to_col;
};

// Junction rows and columns of the 2240 × 2240 lattice (120 m apart).
constexpr Route kRoutes[] = {
    {"80 km across 2 partitions", 1100, 300, 1150, 950},
    {"250 km west to east", 1120, 60, 1120, 2180},
    {"360 km corner to corner", 60, 60, 2180, 2180},
};

// Both managers stay loaded for the whole process, so whatever either keeps resident counts
// towards the peak of every run. The waypoints hold one pair per entry of kRoutes, in the same
// order.
struct Setup {
  fs::path dir;
  vantrel::fixtures::PartitionedRegion region;
  GraphManager partitioned;
  GraphManager whole;
  std::vector<std::vector<LatLon>> waypoints;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

Setup* make_setup() {
  auto* s = new Setup;
  s->dir = fs::temp_directory_path() / ("vantrel-route-pipeline-bench-" + std::to_string(::getpid()));
  fs::create_directories(s->dir);
  const auto options = vantrel::fixtures::large_partitioned_region_options();
  s->region = vantrel::fixtures::write_partitioned_region(s->dir, options);
  if (auto loaded = s->partitioned.load_mapped_graph_from_manifest(s->region.manifest); !loaded) {
    die(loaded.error().message());
  }
  if (auto loaded = s->whole.load_mapped_graph(s->region.whole); !loaded) die(loaded.error().message());
  // Coordinates are read from the whole graph, where a junction's index follows from its row and
  // column. Both managers then receive identical waypoints.
  const auto& g = *s->whole.active_graph();
  const auto near = [&](std::uint32_t r, std::uint32_t c) {
    // With 2240 columns, row 1100 and column 300 give node 1100 × 2240 + 300 = 2,464,300.
    const std::uint32_t v = r * options.lattice.cols + c;
    return LatLon{g.node_lat(v) + 0.00003, g.node_lon(v) - 0.00002};
  };
  for (const Route& r : kRoutes) s->waypoints.push_back({near(r.from_row, r.from_col), near(r.to_row, r.to_col)});
  return s;
}

Setup& setup() {
  static Setup* s = make_setup();
  return *s;
}

// The index selects the waypoints, and the flag selects the manager that answers; the call is
// otherwise the same, so the two times can be compared.
void route(benchmark::State& state, std::size_t index, bool partitioned) {
  Setup& s = setup();
  GraphManager& manager = partitioned ? s.partitioned : s.whole;
  // Drops the peaks of earlier runs and of the setup. The new peak starts from what is resident
  // now, so it is a total for the process and not the memory added by this route.
  vantrel::bench::reset_peak_rss();
  double cost = 0.0;
  double km = 0.0;
  bool merged = false;
  for (auto _ : state) {
    auto outcome = vantrel::routing::calculate_route_fast_outcome(manager, s.waypoints[index], "car-fast", kBudget,
                                                                  std::nullopt, std::nullopt);
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      return;
    }
    // Kept outside the loop for the counters below, which show the last iteration; the runs are
    // registered with just one.
    cost = outcome->cost;
    km = outcome->distance_m / 1000.0;
    merged = outcome->merged_corridor.has_value();
  }
  state.counters["peak_rss_MB"] = vantrel::bench::peak_rss_mb();
  state.counters["route_km"] = km;
  state.counters["cost_s"] = cost;
  state.counters["merged"] = merged ? 1 : 0;
}

// Both the registration and the lookup of results build names here, so the two cannot drift apart.
std::string run_name(std::size_t index, bool partitioned) {
  return std::string(partitioned ? "pipeline, 25 partitions/" : "unpartitioned/") + kRoutes[index].name;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();

  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    // Each route runs unpartitioned first and then through the partitions, next to each other in
    // the printed table.
    for (const bool partitioned : {false, true}) {
      benchmark::RegisterBenchmark(run_name(i, partitioned).c_str(), route, i, partitioned)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }

  vantrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    // Fixing the iteration count makes the library append "/iterations:1" to the run's name, so
    // the lookup must add it too. If the count changes, this suffix has to change with it.
    const double split = reporter.seconds(run_name(i, true) + "/iterations:1");
    const double whole = reporter.seconds(run_name(i, false) + "/iterations:1");
    if (split > 0 && whole > 0) std::printf("%s: pipeline / unpartitioned = %.2f\n", kRoutes[i].name, split / whole);
  }

  // A failed removal of the generated region is ignored and the exit status stays 0.
  std::error_code ignored;
  fs::remove_all(setup().dir, ignored);
  return 0;
}
