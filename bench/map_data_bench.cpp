// Road segments on the benchmark region (a lattice of about 5 million nodes in
// 5 × 5 partitions, coarse graph of the main roads): one GetRoadSegments of the
// routing service, without the gRPC encoding, over the box of the largest
// partition at zoom 9 (at most 5,000 segments). Reports the memory the call
// adds at its peak: the peak resident size during the call less the resident
// size before it, after a first call has opened the partition and read its
// pages, and after the heap freed since has been given back to the system.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/partitioned_region.hpp"
#include "peak_rss.hpp"
#include "runtime/compute_pool.hpp"
#include "services/routing_service_impl.hpp"
#include "vantrel/common/log.hpp"

namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path dir;
  vantrel::fixtures::PartitionedRegion region;
  std::shared_ptr<vantrel::routing::GraphManager> manager = std::make_shared<vantrel::routing::GraphManager>();
  const routing_store::PartitionMeta* largest = nullptr;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

Setup* make_setup() {
  auto* s = new Setup;
  s->dir = fs::temp_directory_path() / ("vantrel-map-data-bench-" + std::to_string(::getpid()));
  fs::create_directories(s->dir);
  const auto options = vantrel::fixtures::large_partitioned_region_options();
  s->region = vantrel::fixtures::write_partitioned_region(s->dir, options);
  if (auto loaded = s->manager->load_mapped_graph_from_manifest(s->region.manifest); !loaded) {
    die(loaded.error().message());
  }
  for (const auto& p : s->region.partitions) {
    if (s->largest == nullptr || p.node_count > s->largest->node_count) s->largest = &p;
  }
  return s;
}

Setup& setup() {
  static Setup* s = make_setup();
  return *s;
}

::routing::GetRoadSegmentsResponse get_road_segments(vantrel::services::RoutingServiceImpl& service,
                                                     const ::routing::GetRoadSegmentsRequest& request) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, service.get_road_segments(request, {}), boost::asio::use_future);
  io.run();
  auto response = answer.get();
  if (!response) die(response.error().message());
  return std::move(*response);
}

void road_segments_largest_partition(benchmark::State& state) {
  Setup& s = setup();
  vantrel::runtime::ComputePool compute(1);
  boost::asio::thread_pool blocking(1);
  vantrel::services::RoutingServiceImpl service(s.manager, compute, blocking);
  ::routing::GetRoadSegmentsRequest request;
  request.set_min_latitude(s.largest->min_lat);
  request.set_min_longitude(s.largest->min_lon);
  request.set_max_latitude(s.largest->max_lat);
  request.set_max_longitude(s.largest->max_lon);
  request.set_zoom_level(9);
  request.set_battery_capacity_kwh(75.0);
  request.set_reference_soc_percent(80.0);

  get_road_segments(service, request);  // opens the partition and reads its pages
  ::routing::GetRoadSegmentsResponse response;
  double added_mb = 0.0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const double before_mb = vantrel::bench::rss_mb();
    vantrel::bench::reset_peak_rss();
    response = get_road_segments(service, request);
    added_mb = vantrel::bench::peak_rss_mb() - before_mb;
  }
  state.counters["peak_added_MB"] = added_mb;
  state.counters["segments"] = response.segments_size();
  state.counters["partition_nodes"] = static_cast<double>(s.largest->node_count);
  state.counters["partition_edges"] = static_cast<double>(s.largest->edge_count);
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
  benchmark::RegisterBenchmark("road segments, largest of 25 partitions, zoom 9", road_segments_largest_partition)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(setup().dir, ignored);
  return 0;
}
