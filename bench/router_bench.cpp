// Route searches on generated road-like lattices of 1M and 5M nodes over a fixed
// set of random origin–destination pairs: median and 90th-percentile time per
// query and pops per second for car-fast, car-short and ev-default; beside them,
// on the same pairs and graph, Boost Graph Library's Dijkstra on a compressed
// sparse row graph with the same edges and car-fast costs, stopped at the target.
// Also a query capped at 1,000 pops on both graphs: its cost must not grow with
// the graph. Prints the ratios after the runs. The lattice's turn bans are left
// out, so the searches are the bidirectional A* of unrestricted graphs; the
// "state search" rows keep them, so the search is the one over (previous OSM id,
// node) states, and report states (pops) per second on the first pairs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using velmora_routing::MappedGraph;
using velmora_routing::RoutingProfile;

// Networks are built first: a lattice is written to a temporary file, opened again as a mapped
// graph and given its query pairs. The registered runs borrow these networks by pointer from main,
// time every query separately and pass the samples to report, which stores a summary in g_stats
// under the benchmark's key. After the runs main looks up medians in that map, so the keys spelled
// at registration and at lookup must match exactly.
constexpr int kPairs = 16;
constexpr int kStatePairs = 4;
// Ten times the 5,000,000 junctions of the larger lattice (2500 × 2000), so it acts as a distant
// stop compared with the 1,000-pop runs.
constexpr std::size_t kBudget = 50'000'000;

// Weights are doubles because Dijkstra sums them along whole routes, and those sums are later
// compared with the router's cost to one part in a million.
struct EdgeWeight {
  double w;
};
using CsrGraph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, EdgeWeight,
                                                    boost::no_property, std::uint32_t, std::uint32_t>;

// The pairs and the vertices of csr both use the node numbers of graph, so results compare without
// translation. csr stays empty for a network with turn bans; bgl_dijkstra dereferences it and must
// only get one without.
struct Network {
  std::optional<MappedGraph> graph;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::optional<CsrGraph> csr;  // car-fast costs
};

// Ends the process if the graph cannot be saved or opened, since the runs have nothing to search
// without it. The flag decides more than the bans: with it the network also gets fewer pairs and
// no csr.
Network make_network(const fs::path& dir, const std::string& name, std::uint32_t rows, std::uint32_t cols,
                     bool turn_bans = false) {
  const fs::path path = dir / (name + ".vlmr");
  {
    // The model lives only in this block, so its memory is released before the graph is opened and
    // the second copy of the edges is built.
    auto model = vantrel::fixtures::make_road_lattice({.rows = rows, .cols = cols});
    if (!turn_bans) model.triples.clear();
    if (auto saved = vantrel::fixtures::save_graph(path, model); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message().c_str());
      std::exit(1);
    }
  }
  auto opened = MappedGraph::open(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    std::exit(1);
  }
  // The mapping keeps the file's contents reachable after its name is gone, so no large file stays
  // behind while the benchmarks run.
  fs::remove(path);
  Network net;
  net.graph.emplace(std::move(*opened));
  const MappedGraph& g = *net.graph;

  // The fixed seed gives the same pairs on every run of one build, which keeps timings comparable
  // between runs.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
  // Drawing repeats until enough pairs qualify, so the graph must have nodes routable in both
  // directions. The test looks at each end alone and does not prove that a route joins them; route
  // counts such pairs as unreachable.
  while (net.pairs.size() < kPairs) {
    const auto s = node(rng);
    const auto t = node(rng);
    if (g.is_routable_both_directions(s) && g.is_routable_both_directions(t)) net.pairs.emplace_back(s, t);
  }
  // Keeps the first 4 of the 16 pairs drawn and skips the csr, because Dijkstra over plain nodes
  // knows nothing of turn bans and would solve another problem.
  if (turn_bans) {
    net.pairs.resize(kStatePairs);
    return net;
  }

  const RoutingProfile car_fast = velmora_routing::CarProfile::car_fast();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::vector<EdgeWeight> weights;
  edges.reserve(g.edge_count());
  weights.reserve(g.edge_count());
  // Going through the nodes in ascending order emits the edges grouped by source, the order the
  // sorted constructor below relies on without sorting for itself.
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    const auto range = g.out_edge_range(v);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const auto edge = g.edge(e);
      const float c = car_fast.compute_cost_inline(edge);
      // An edge the profile cannot use is left out altogether; kept, its huge cost would be an
      // ordinary weight to Dijkstra, which could then route over it.
      if (c >= velmora_routing::kImpassableCost) continue;
      edges.emplace_back(v, edge.target);
      weights.push_back({static_cast<double>(c)});
    }
  }
  // The weights are matched to the edges by position, so both vectors must grow together. The node
  // count is passed so that nodes without outgoing edges still get a vertex.
  net.csr.emplace(boost::edges_are_sorted, edges.begin(), edges.end(), weights.begin(), g.node_count());
  return net;
}

// Both times are in seconds and stay 0 without samples; main takes a zero median as no result.
struct Stats {
  double median_s = 0;
  double p90_s = 0;
};
// A benchmark that runs again under the same key replaces its earlier entry.
std::map<std::string, Stats> g_stats;

// Takes a copy because it sorts. With 16 samples the median is index 8, the upper of the two
// middle values, and the 90th percentile is index 16 * 9 / 10 = 14, the second largest.
Stats summarize(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  if (seconds.empty()) return {};
  return {seconds[seconds.size() / 2], seconds[std::min(seconds.size() - 1, seconds.size() * 9 / 10)]};
}

// Zero pops means that the search does not count them, and the rate is then left out. The rate
// divides by the summed query times, so work between the queries does not lower it.
void report(benchmark::State& state, const std::string& key, const std::vector<double>& seconds, std::size_t pops) {
  const Stats s = summarize(seconds);
  double total = 0;
  for (double t : seconds) total += t;
  state.counters["median_ms"] = s.median_s * 1e3;
  state.counters["p90_ms"] = s.p90_s * 1e3;
  if (pops > 0) state.counters["pops_per_s"] = static_cast<double>(pops) / total;
  g_stats[key] = s;
}

template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void route(benchmark::State& state, const std::string& key, const Network* net, const char* profile_name,
           std::size_t budget) {
  const RoutingProfile profile = RoutingProfile::by_name_with_config(profile_name, {});
  // One workspace for all queries, as a routing thread keeps one; warmed so the
  // first query does not pay for allocating it.
  velmora_routing::SearchWorkspace workspace;
  (void)velmora_routing::find_route_with_approach(*net->graph, net->pairs[0].first, net->pairs[0].second, profile, 1,
                                                  std::nullopt, workspace);
  std::vector<double> seconds;
  std::size_t pops = 0;
  int failed = 0;
  for (auto _ : state) {
    for (const auto& [s, t] : net->pairs) {
      // The result is created and destroyed inside the timed call, so building and freeing the
      // route both count.
      seconds.push_back(timed([&] {
        const auto r =
            velmora_routing::find_route_with_approach(*net->graph, s, t, profile, budget, std::nullopt, workspace);
        // Running out of budget is an expected end, and such a query is credited with the whole
        // budget: if all 16 capped queries stop that way, five iterations add 16 * 5 * 1,000 =
        // 80,000 pops. Another error adds its time to the samples but no pops.
        if (r) {
          pops += r->pops;
        } else if (r.error().kind() == velmora_routing::RouteFindError::Kind::StepsExhausted) {
          pops += budget;
        } else {
          ++failed;
        }
        benchmark::DoNotOptimize(r);
      }));
    }
  }
  if (failed > 0) state.counters["unreachable"] = failed;
  report(state, key, seconds, pops);
}

// Boost's Dijkstra has no return value for stopping early, so the visitor leaves it by throwing
// this.
struct TargetReached {};
// A vertex is examined when it leaves the queue, and with non-negative weights its distance is
// final by then. Stopping when the target is first discovered could leave a longer distance in the
// map.
struct StopAtTarget : boost::default_dijkstra_visitor {
  std::uint32_t target;
  explicit StopAtTarget(std::uint32_t t) : target(t) {}
  void examine_vertex(std::uint32_t u, const CsrGraph&) const {
    if (u == target) throw TargetReached{};
  }
};

void bgl_dijkstra(benchmark::State& state, const std::string& key, const Network* net) {
  const CsrGraph& csr = *net->csr;
  const auto n = boost::num_vertices(csr);
  // Both vectors are reused, but the Boost call resets every entry before it searches. That work
  // over all nodes is therefore part of each measured query.
  std::vector<double> dist(n);
  std::vector<std::uint32_t> pred(n);
  const auto index = boost::get(boost::vertex_index, csr);
  std::vector<double> seconds;
  int mismatches = 0;
  const RoutingProfile car_fast = velmora_routing::CarProfile::car_fast();
  velmora_routing::SearchWorkspace workspace;
  for (auto _ : state) {
    for (const auto& [s, t] : net->pairs) {
      seconds.push_back(timed([&] {
        try {
          boost::dijkstra_shortest_paths(csr, s,
                                         boost::weight_map(boost::get(&EdgeWeight::w, csr))
                                             .distance_map(boost::make_iterator_property_map(dist.begin(), index))
                                             .predecessor_map(boost::make_iterator_property_map(pred.begin(), index))
                                             .visitor(StopAtTarget(t)));
        } catch (const TargetReached&) {
        }
      }));
      // Same optimum as the bidirectional search (outside the timing).
      const auto r =
          velmora_routing::find_route_with_approach(*net->graph, s, t, car_fast, kBudget, std::nullopt, workspace);
      // The tolerance is relative: at a cost of 3,600 a difference up to 0.0036 passes. A pair for
      // which the router finds no route counts as a mismatch too.
      if (!r || std::abs(r->cost - dist[t]) > 1e-6 * dist[t]) ++mismatches;
    }
  }
  state.counters["cost_mismatches"] = mismatches;
  report(state, key, seconds, 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the networks are built, so a mistyped option fails at once.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The process id keeps two benchmarks running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vantrel-router-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Network net_1m = make_network(dir, "lattice-1m", 1000, 1000);
  const Network net_5m = make_network(dir, "lattice-5m", 2500, 2000);
  const Network banned_1m = make_network(dir, "lattice-1m-bans", 1000, 1000, true);
  const Network banned_5m = make_network(dir, "lattice-5m-bans", 2500, 2000, true);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  for (const auto& [label, net] : {std::pair{"1M", &net_1m}, std::pair{"5M", &net_5m}}) {
    for (const char* profile : {"car-fast", "car-short", "ev-default"}) {
      // The key serves as the benchmark's displayed name and, passed on as an argument, as its
      // entry in g_stats.
      const std::string key = std::string("route/") + label + "/" + profile;
      benchmark::RegisterBenchmark(key.c_str(), route, key, net, profile, kBudget)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
    const std::string capped = std::string("route/") + label + "/car-fast/1000 pops";
    // Five passes over the 16 pairs give 80 samples, since a query this short is more easily
    // disturbed than a full search.
    benchmark::RegisterBenchmark(capped.c_str(), route, capped, net, "car-fast", std::size_t{1000})
        ->Iterations(5)
        ->Unit(benchmark::kMicrosecond);
    const std::string bgl = std::string("bgl dijkstra/") + label + "/car-fast";
    benchmark::RegisterBenchmark(bgl.c_str(), bgl_dijkstra, bgl, net)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  for (const auto& [label, net] : {std::pair{"1M", &banned_1m}, std::pair{"5M", &banned_5m}}) {
    for (const char* profile : {"car-fast", "ev-default"}) {
      const std::string key = std::string("state search/") + label + "/" + profile;
      benchmark::RegisterBenchmark(key.c_str(), route, key, net, profile, kBudget)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A benchmark left out by a command-line filter has no entry and yields 0, which suppresses the
  // ratio lines that need it and avoids a division by zero.
  auto median = [](const std::string& key) {
    auto it = g_stats.find(key);
    return it == g_stats.end() ? 0.0 : it->second.median_s;
  };
  for (const char* label : {"1M", "5M"}) {
    const double astar = median(std::string("route/") + label + "/car-fast");
    const double bgl = median(std::string("bgl dijkstra/") + label + "/car-fast");
    if (astar > 0 && bgl > 0) {
      std::printf("%s car-fast: Dijkstra (BGL) median / bidirectional A* median = %.1f (aim on 5M: >= 5)\n", label,
                  bgl / astar);
    }
  }
  const double capped_1m = median("route/1M/car-fast/1000 pops");
  const double capped_5m = median("route/5M/car-fast/1000 pops");
  if (capped_1m > 0 && capped_5m > 0) {
    std::printf("1,000-pop query: 5M / 1M = %.2f (aim <= 1.5)\n", capped_5m / capped_1m);
  }
  return 0;
}
