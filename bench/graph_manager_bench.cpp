// The graph manager on a generated 5M-node road lattice:
//   - drive statistics along 20,000 OSM node ids (a walk over the graph's edges),
//     against one plain pass over the node ids and against resolving just 20 of
//     the ids one scan each: resolving all ids at once must cost about one such
//     pass, not one pass per id;
//   - leg routing with snapping (two and three waypoints a few kilometres apart),
//     against the bare route search between the same nodes.
// Prints the ratios after the runs.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "ratio_reporter.hpp"
#include "routing/drive_stats.hpp"
#include "routing/graph_manager.hpp"
#include "routing/legs.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::routing::GraphManager;
using vantrel::routing::LatLon;
using velmora_routing::MappedGraph;
using velmora_routing::RoutingProfile;

constexpr std::size_t kWalkIds = 20'000;
// Leg routing and the bare search get the same budget, so their ratio compares searches with equal
// settings.
constexpr std::size_t kBudget = 5'000'000;

// Filled once by make_setup and then shared by the runs. The walk feeds the id benchmarks, the
// waypoints feed leg_route, and from and to are the node indexes that bare_search runs between.
struct Setup {
  fs::path dir;
  GraphManager manager;
  std::vector<std::int64_t> walk;
  std::vector<LatLon> two_waypoints;
  std::vector<LatLon> three_waypoints;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Scatters consecutive step numbers over 64 bits without keeping any generator state, so the same
// graph and start give the same walk in every run. It maps 0 to 0, and the walk counts its steps
// from 1.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// OSM ids along a walk over edges that stay in the main component, never
// turning straight back.
std::vector<std::int64_t> walk_ids(const MappedGraph& g, std::uint32_t start, std::size_t count) {
  // The start counts as the first id, so 20,000 ids take 19,999 steps.
  std::vector<std::int64_t> ids{g.node_osm_id(start)};
  std::uint32_t previous = start;
  std::uint32_t v = start;
  std::vector<std::uint32_t> choices;
  for (std::uint64_t step = 1; ids.size() < count; ++step) {
    choices.clear();
    const auto range = g.out_edge_range(v);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const std::uint32_t t = g.edge(e).target;
      // The range test comes first so that the routability lookup is reached only with a valid
      // index. Skipping the previous node stops an immediate return, but a longer loop can bring
      // the walk back, so ids may repeat.
      if (t < g.node_count() && t != previous && g.is_routable_any_direction(t)) choices.push_back(t);
    }
    // With turning back excluded, a node whose only neighbour is the previous one leaves no
    // choice. Stopping here also keeps the modulo below from dividing by zero.
    if (choices.empty()) die("walk ran into a dead end");
    previous = v;
    v = choices[mix(step) % choices.size()];
    ids.push_back(g.node_osm_id(v));
  }
  return ids;
}

// The steps depend on each other: the file is written before it is loaded, the walk and waypoints
// read the loaded graph, and from and to come from a route over those waypoints. The process id in
// the directory name keeps concurrent runs apart.
Setup* make_setup() {
  auto* s = new Setup;
  s->dir = fs::temp_directory_path() / ("vantrel-graph-manager-bench-" + std::to_string(::getpid()));
  fs::create_directories(s->dir);
  const fs::path path = s->dir / "lattice-5m.vlmr";
  // 2500 × 2000 gives the 5,000,000 nodes.
  const vantrel::fixtures::RoadLatticeOptions lattice{.rows = 2500, .cols = 2000};
  if (auto saved = vantrel::fixtures::save_graph(path, vantrel::fixtures::make_road_lattice(lattice)); !saved) {
    die(saved.error().message());
  }
  if (auto loaded = s->manager.load_mapped_graph(path); !loaded) die(loaded.error().message());
  const MappedGraph& g = *s->manager.active_graph();

  // Junction (r, c) is node r × cols + c; waypoints sit a few metres off junctions.
  const auto junction = [&](std::uint32_t r, std::uint32_t c) { return r * lattice.cols + c; };
  // The latitude shift of 0.00003 degrees is about 3.3 m, so a waypoint never coincides with its
  // junction and the leg routing has to snap it.
  const auto near = [&](std::uint32_t v) { return LatLon{g.node_lat(v) + 0.00003, g.node_lon(v) - 0.00002}; };
  // The walk starts in the middle of the lattice, at node 1250 × 2000 + 1000 = 2,501,000.
  s->walk = walk_ids(g, junction(1250, 1000), kWalkIds);
  // Both lists have the same ends, 40 rows and 30 columns apart; the second only adds a stop
  // between them.
  s->two_waypoints = {near(junction(1200, 980)), near(junction(1240, 1010))};
  s->three_waypoints = {near(junction(1200, 980)), near(junction(1220, 1000)), near(junction(1240, 1010))};

  // Routed once here, outside the timings, to learn which nodes the two waypoints snap to.
  const auto leg = calculate_route_on_active_graph(s->manager, std::nullopt, s->two_waypoints,
                                                              RoutingProfile::by_name_with_config("car-fast", {}),
                                                              kBudget);
  if (!leg) die(leg.error().message());
  // The leg reports OSM ids while the bare search takes node indexes, so both ends are resolved on
  // the same graph.
  s->from = *g.find_routable_node_by_osm_id(leg->osm_node_ids.front());
  s->to = *g.find_routable_node_by_osm_id(leg->osm_node_ids.back());
  return s;
}

// The first call builds everything and later calls return the same object. It is never deleted, so
// references into its graph hold until the process ends.
Setup& setup() {
  static Setup* s = make_setup();
  return *s;
}

void one_pass_over_ids(benchmark::State& state) {
  const MappedGraph& g = *setup().manager.active_graph();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint32_t v = 0; v < g.node_count(); ++v) sum += g.node_osm_id(v);
    // Using the sum keeps the compiler from dropping the loop that is being measured.
    benchmark::DoNotOptimize(sum);
  }
}

// What a walk resolving each id by its own scan would pay, for 20 ids only.
void ids_one_by_one(benchmark::State& state) {
  Setup& s = setup();
  const MappedGraph& g = *s.manager.active_graph();
  for (auto _ : state) {
    for (std::size_t i = 0; i < 20; ++i) benchmark::DoNotOptimize(g.find_routable_node_by_osm_id(s.walk[i]));
  }
}

void drive_stats(benchmark::State& state) {
  Setup& s = setup();
  // The benchmark argument is the length of a prefix of the walk. The span does not check it, so
  // it must not exceed kWalkIds.
  const std::span<const std::int64_t> ids(s.walk.data(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto stats = estimate_drive_stats_along_osm_route(s.manager, ids);
    if (!stats) {
      state.SkipWithError(stats.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(stats->time_s);
  }
}

// The value 2 picks the two-waypoint list and any other value the three-waypoint one. The profile
// is made before the loop, so its cost stays out of the timing.
void leg_route(benchmark::State& state, int waypoints) {
  Setup& s = setup();
  const auto profile = RoutingProfile::by_name_with_config("car-fast", {});
  const auto& points = waypoints == 2 ? s.two_waypoints : s.three_waypoints;
  for (auto _ : state) {
    auto leg = calculate_route_on_active_graph(s.manager, std::nullopt, points, profile, kBudget);
    if (!leg) {
      state.SkipWithError(leg.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(leg->cost);
  }
}

// The baseline for leg_route: same profile and budget, but starting from node indexes already
// known, so no snapping is timed.
void bare_search(benchmark::State& state) {
  Setup& s = setup();
  const auto profile = RoutingProfile::by_name_with_config("car-fast", {});
  const MappedGraph& g = *s.manager.active_graph();
  for (auto _ : state) {
    auto found = velmora_routing::find_route_with_approach(g, s.from, s.to, profile, kBudget, std::nullopt);
    if (!found) {
      state.SkipWithError("no route");
      return;
    }
    benchmark::DoNotOptimize(found->cost);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so a mistyped one ends the program before the
  // costly graph is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Built before any run starts; otherwise the first benchmark to call setup would do this work
  // itself.
  setup();

  benchmark::RegisterBenchmark("one pass over 5M node ids", one_pass_over_ids)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("20 ids resolved one by one", ids_one_by_one)->Unit(benchmark::kMillisecond);
  // Each argument becomes part of the run's name, giving "drive stats/2" and "drive stats/20000",
  // the names looked up below.
  benchmark::RegisterBenchmark("drive stats", drive_stats)->Arg(2)->Arg(20'000)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("bare route search", bare_search)->Unit(benchmark::kMillisecond);
  // The trailing 2 is passed on to leg_route and does not appear in the name, so the name spells
  // it out.
  benchmark::RegisterBenchmark("leg routing/2 waypoints", leg_route, 2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("leg routing/3 waypoints", leg_route, 3)->Unit(benchmark::kMillisecond);

  vantrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // These names must match the registered ones exactly. A run left out by a command line filter
  // reads as 0, and the checks below then drop its ratios instead of dividing by zero.
  const double pass = reporter.seconds("one pass over 5M node ids");
  const double stats_20k = reporter.seconds("drive stats/20000");
  const double stats_2 = reporter.seconds("drive stats/2");
  const double one_by_one = reporter.seconds("20 ids resolved one by one");
  const double bare = reporter.seconds("bare route search");
  const double leg = reporter.seconds("leg routing/2 waypoints");
  if (pass > 0 && stats_20k > 0) std::printf("drive stats for 20,000 ids / one pass = %.2f\n", stats_20k / pass);
  // A ratio near 1 means the time hardly depends on the number of ids.
  if (stats_2 > 0 && stats_20k > 0) std::printf("drive stats: 20,000 ids / 2 ids = %.2f\n", stats_20k / stats_2);
  if (one_by_one > 0 && stats_20k > 0) {
    std::printf("20 ids resolved one by one / drive stats for 20,000 ids = %.2f\n", one_by_one / stats_20k);
  }
  if (bare > 0 && leg > 0) std::printf("leg routing with snapping / bare search = %.2f\n", leg / bare);

  // With the error code overload, a failed cleanup neither throws nor changes the exit status.
  std::error_code ignored;
  fs::remove_all(setup().dir, ignored);
  return 0;
}
