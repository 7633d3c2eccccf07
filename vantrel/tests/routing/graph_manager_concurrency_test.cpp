// Graph manager under concurrent use: many threads switching partitions, routing
// legs, looking up nearest nodes, reading road segments, preloading around GPS
// fixes and reloading the manifest at once. Each result must equal the result of
// the same call made alone (`make tsan` runs it under ThreadSanitizer for data
// races, `make test` under AddressSanitizer for lifetime faults).

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/partitioned_region.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/graph_manager.hpp"
#include "routing/legs.hpp"
#include "routing/map_data.hpp"
#include "routing/nearest_node.hpp"

namespace vantrel::routing {
namespace {

using test::lerp;
using velmora_routing::RoutingProfile;

constexpr std::size_t kSteps = 200'000;

struct Outcome {
  std::vector<std::int64_t> ids;
  double cost = 0.0;
  double distance_m = 0.0;
  std::size_t explored = 0;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome failed(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

Outcome outcome(const common::Result<LegRoute>& r) {
  if (!r) return failed(r.error().message());
  return {r->osm_node_ids, r->cost, r->distance_m, r->explored, {}};
}

Outcome outcome(const common::Result<std::optional<NearestRoutableNode>>& r) {
  if (!r) return failed(r.error().message());
  if (!*r) return failed("none");
  return {{(*r)->osm_id}, (*r)->distance_m, (*r)->lat, 0, {}};
}

Outcome outcome(const common::Result<std::vector<ArtifactRoadSegment>>& r) {
  if (!r) return failed(r.error().message());
  Outcome o;
  for (const auto& s : *r) {
    o.ids.push_back(s.id);
    o.cost += s.energy_wh;
  }
  return o;
}

class GraphManagerConcurrency : public ::testing::Test {
protected:
  void SetUp() override {
    fixtures::PartitionedRegionOptions options;
    options.lattice.rows = 40;
    options.lattice.cols = 40;
    options.lattice.motorway_every = 0;
    options.overlap = 3;
    region_ = fixtures::write_partitioned_region(dir_.path(), options);
    ASSERT_EQ(region_.partitions.size(), 4u);
    ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(region_.manifest));
  }

  // One call of kind `op` on item `i`, as a pipeline, a node lookup, a map view
  // or an operator would make it.
  Outcome call(int op, std::size_t i) {
    const auto& p = region_.partitions[i % region_.partitions.size()];
    const std::vector<LatLon> inside = {lerp(p, 0.3, 0.3), lerp(p, 0.45, 0.4)};  // only in partition p
    switch (op) {
      case 0: {  // switch by label on a session, then route on the session's graph
        GraphSession session = manager_.begin_graph_session();
        if (auto s = manager_.switch_active_graph_label(session, p.id); !s) return failed(s.error().message());
        return outcome(calculate_route_on_active_graph(session, std::nullopt, inside, profile_, kSteps));
      }
      case 1: {  // coarse route across partitions
        GraphSession session = manager_.begin_graph_session();
        if (auto s = manager_.switch_active_graph_label(session, "coarse"); !s) return failed(s.error().message());
        const auto& q = region_.partitions[(i + 3) % region_.partitions.size()];
        const std::vector<LatLon> across = {inside[0], lerp(q, 0.6, 0.7)};
        return outcome(calculate_route_on_active_graph(session, std::nullopt, across, profile_, kSteps));
      }
      case 2: {  // switch for the waypoints, then route
        GraphSession session = manager_.begin_graph_session();
        if (auto s = manager_.maybe_switch_graph_for_waypoints(session, inside); !s) {
          return failed(s.error().message());
        }
        return outcome(calculate_route_on_active_graph(session, std::nullopt, inside, profile_, kSteps));
      }
      case 3:
        return outcome(find_nearest_routable_by_coordinates(manager_, inside[1].lat, inside[1].lon, 500.0));
      case 4: {
        manager_.update_gps_anchor_partition(inside[0].lat, inside[0].lon);
        const BBox box{inside[0].lat, inside[0].lon, inside[1].lat, inside[1].lon};
        return outcome(get_artifact_road_segments(manager_, box, 200, 60.0, 80.0));
      }
      default: {
        const auto counts = manager_.load_mapped_graph_from_manifest(region_.manifest);
        if (!counts) return failed(counts.error().message());
        Outcome o;
        o.ids = {counts->node_count, counts->edge_count};
        return o;
      }
    }
  }

  fixtures::ScratchDir dir_;
  fixtures::PartitionedRegion region_;
  GraphManager manager_;
  const RoutingProfile profile_ = RoutingProfile::by_name_with_config("car-fast", {});
};

TEST_F(GraphManagerConcurrency, EveryCallSeesTheGraphItsOwnSwitchProduced) {
  constexpr int kOps = 6;
  std::vector<std::vector<Outcome>> alone(kOps);
  for (int op = 0; op < kOps; ++op) {
    for (std::size_t i = 0; i < region_.partitions.size(); ++i) {
      alone[op].push_back(call(op, i));
      if (op < 4) {
        ASSERT_TRUE(alone[op].back().error.empty()) << op << ": " << alone[op].back().error;
      }
    }
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        const int op = (t + k) % kOps;
        const std::size_t i = static_cast<std::size_t>(t * 7 + k) % region_.partitions.size();
        if (call(op, i) != alone[op][i]) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vantrel::routing
