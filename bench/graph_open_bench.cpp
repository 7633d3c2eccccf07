// Opening a road graph with embedded reverse adjacency and main component
// (version 5) against the same graph without them (version 3, both built at
// opening). Also opens a graph a fifth of the size with embedded blocks: that
// time must not grow with the graph. Prints the ratios after the runs.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "ratio_reporter.hpp"
#include "velmora_routing/graph.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::fixtures::GraphModel;

struct BenchFiles {
  fs::path dir;
  fs::path v5_1m;
  fs::path v5_5m;
  fs::path v3_5m;
};

// Ends the process on failure, since no run makes sense without its file.
void write_or_die(const fs::path& path, const GraphModel& model) {
  if (auto saved = vantrel::fixtures::save_graph(path, model); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().message().c_str());
    std::exit(1);
  }
}

BenchFiles make_files() {
  BenchFiles files;
  files.dir = fs::temp_directory_path() / ("vantrel-graph-open-bench-" + std::to_string(::getpid()));
  fs::create_directories(files.dir);
  files.v5_1m = files.dir / "lattice-1m-v5.vlmr";
  files.v5_5m = files.dir / "lattice-5m-v5.vlmr";
  files.v3_5m = files.dir / "lattice-5m-v3.vlmr";
  {
    // The inner scope frees this model of 1,000,000 nodes before the one five times as large is
    // built.
    GraphModel model = vantrel::fixtures::make_road_lattice({.rows = 1000, .cols = 1000});
    model.version = 5;
    write_or_die(files.v5_1m, model);
  }
  GraphModel model = vantrel::fixtures::make_road_lattice({.rows = 2500, .cols = 2000});
  model.version = 5;
  write_or_die(files.v5_5m, model);
  // The same model is saved again with only the version changed, so the two large files describe
  // the same graph and the ratio reflects the format alone.
  model.version = 3;
  write_or_die(files.v3_5m, model);
  return files;
}

// The graph is destroyed at the end of each iteration, so every iteration opens the file anew, and
// closing it is part of the measured time.
void open_graph(benchmark::State& state, const fs::path& path, bool embedded) {
  for (auto _ : state) {
    auto graph = velmora_routing::MappedGraph::open(path);
    // Checks that the run measures what its name says: with embedded set, both the reverse
    // adjacency and the main component must be mapped from the file, and without it neither may
    // be. A failed open is tested first, before the graph is used.
    if (!graph || graph->reverse().is_mapped() != embedded || graph->main_component().is_mapped() != embedded) {
      state.SkipWithError("graph did not open as expected");
      return;
    }
    benchmark::DoNotOptimize(graph->node_count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The files are written once, before any run, so generating them is not timed.
  const BenchFiles files = make_files();
  benchmark::RegisterBenchmark("open/5M nodes/v5 embedded", open_graph, files.v5_5m, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("open/1M nodes/v5 embedded", open_graph, files.v5_1m, true)
      ->Unit(benchmark::kMicrosecond);
  // The unit only affects the printed table. The reporter keeps seconds, so this run can be
  // divided by those shown in microseconds.
  benchmark::RegisterBenchmark("open/5M nodes/v3 rebuilt", open_graph, files.v3_5m, false)
      ->Unit(benchmark::kMillisecond);

  vantrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The names must repeat the registered ones exactly; a run that was filtered out gives 0 and its
  // ratio is skipped.
  const double embedded_5m = reporter.seconds("open/5M nodes/v5 embedded");
  const double embedded_1m = reporter.seconds("open/1M nodes/v5 embedded");
  const double rebuilt_5m = reporter.seconds("open/5M nodes/v3 rebuilt");
  if (embedded_5m > 0 && rebuilt_5m > 0)
    std::printf("5M nodes: v3 rebuilt / v5 embedded = %.1f\n", rebuilt_5m / embedded_5m);
  // A value near 1 shows that opening does not slow down with five times the nodes.
  if (embedded_5m > 0 && embedded_1m > 0)
    std::printf("v5 embedded: 5M nodes / 1M nodes = %.2f\n", embedded_5m / embedded_1m);

  // Errors while removing the files are ignored, so they cannot turn a finished run into a
  // failure.
  std::error_code ignored;
  fs::remove_all(files.dir, ignored);
  return 0;
}
