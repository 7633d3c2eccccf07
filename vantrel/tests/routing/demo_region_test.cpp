// The demo region that `make run` serves loads as the service loads it, and the
// README's route and place requests find what they ask for.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "fixtures/demo_region.hpp"
#include "fixtures/scratch_dir.hpp"
#include "routing/graph_manager.hpp"
#include "routing/legs.hpp"
#include "routing/search_runtime.hpp"

namespace vantrel {
namespace {

// Takes one freshly written region through graph, stations, a car route and a text search. The
// manager carries the state, so the graph is loaded before the route runs on it, while search
// loads from its own manifest.
TEST(DemoRegion, LoadsAndAnswersTheReadmeRequests) {
  fixtures::ScratchDir scratch;
  const fixtures::DemoRegion demo = fixtures::write_demo_region(scratch.path());

  routing::GraphManager manager;
  ASSERT_TRUE(manager.load_mapped_graph_from_manifest(demo.region.manifest));
  ::setenv("CHARGER_OVERLAY_MANIFEST", demo.charger_manifest.c_str(), 1);
  // The overlay's path is passed through the environment. The variable is removed before the
  // assertion below, because a failing ASSERT returns at once and would leave it set for later
  // tests.
  const auto stations = manager.load_charging_stations();
  ::unsetenv("CHARGER_OVERLAY_MANIFEST");
  ASSERT_TRUE(stations) << stations.error().message();
  EXPECT_EQ(*stations, 6u);

  const routing::LatLon waypoints[] = {{47.01, 10.02}, {47.11, 10.17}};
  const auto profile = velmora_routing::RoutingProfile::by_name_with_config("car-fast", manager.ev_config());
  const auto route = calculate_route_on_active_graph(manager, std::nullopt, waypoints, profile, 50'000'000);
  ASSERT_TRUE(route) << route.error().message();
  // The waypoints are about 15.9 km apart in a straight line, so the bound sits a little below
  // that.
  EXPECT_GT(route->distance_m, 14'000.0);

  const auto search = routing::CoreSearchRuntime::load_from_manifest(demo.search.manifest);
  ASSERT_TRUE(search) << search.error().message();
  const auto hits = search->search("Rathaus", 5, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, 3u);
}

}  // namespace
}  // namespace vantrel
