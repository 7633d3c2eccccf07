// Graph manager: leg routing on a session's graph (snapping with and without a
// stitch, approaches across legs, assembly), toll overrides and the EV objective.

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/legs.hpp"
#include "routing/profile_adjustments.hpp"
#include "vantrel/common/geo.hpp"

namespace vantrel::routing {
namespace {

using common::log::Level;
using common::log::ScopedCapture;
using fixtures::ScratchDir;
using test::EdgeSpec;
using test::GraphModel;
using test::NodeSpec;
using velmora_routing::RoutingProfile;

// Builds graphs of two to five nodes by hand, saves them to a scratch file, loads them into a
// manager and routes on a session begun after the load. The graphs are small enough that the
// expected node lists, lengths and messages follow from the node and edge tables alone. Turn bans
// serve as probes: a detour in the result shows which node the search believed it came from. The
// tests at the end skip routing and check how toll maps and an EV objective code change a profile.
constexpr std::size_t kSteps = 100'000;

// Both directions between a and b, at least as long as their distance.
void two_way(std::vector<EdgeSpec>& edges, const std::vector<NodeSpec>& nodes, std::uint32_t a, std::uint32_t b,
             EdgeSpec base = {}) {
  // Lengths are stored in decimetres in 16 bits, so 65535 (6553.5 m) is the ceiling. The clamp
  // comes before the cast because converting a larger double to uint16_t is undefined. The 20 km
  // link in stitch_graph hits this ceiling, while 0.01° of longitude at 47° north, about 758 m,
  // stays well below it.
  const double metres = common::haversine_m(nodes[a].lat, nodes[a].lon, nodes[b].lat, nodes[b].lon);
  base.length_dm = static_cast<std::uint16_t>(std::min(65535.0, std::ceil(metres * 10.0) + 1.0));
  base.source = a;
  base.target = b;
  edges.push_back(base);
  // Only the endpoints are swapped. Flags, country code and both elevations are copied unchanged
  // to the way back, so a test that reads ascent or descent has to travel from a to b.
  base.source = b;
  base.target = a;
  edges.push_back(base);
}

RoutingProfile car() { return RoutingProfile::by_name_with_config("car-fast", {}); }

class GraphManagerLegs : public ::testing::Test {
protected:
  GraphSession open(const GraphModel& model) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a session. The session is begun after the load so that it starts on
    // this model's graph.
    EXPECT_TRUE(manager_.load_mapped_graph(test::save(dir_.path() / "g.bin", model)));
    return manager_.begin_graph_session();
  }
  // Routes with the shared step budget, without a stitch and with the car profile unless told
  // otherwise. Tests that need another budget, or a manager without a session, call
  // calculate_route_on_active_graph directly.
  common::Result<LegRoute> route(const GraphSession& session, std::vector<LatLon> waypoints,
                                 std::optional<Stitch> stitch = std::nullopt,
                                 const RoutingProfile& profile = car()) {
    return calculate_route_on_active_graph(session, stitch, waypoints, profile, kSteps);
  }

  // Declared before the manager, so it is destroyed after it: the manager goes first, while the
  // directory that holds its graph file still exists.
  ScratchDir dir_;
  GraphManager manager_;
};

// N near waypoint 0; twenty kilometres north P → A → X, with a detour A → Y → X.
// Coming from P, the move A → X is banned (OSM triple 10, 1, 3).
GraphModel stitch_graph() {
  // Edges below refer to nodes by their position in this list, whereas triples, stitches and
  // results use the OSM id in the third field. P is index 0 with id 10, A is 1 with id 1, X is 2
  // with id 3, Y is 3 with id 4 and N is 4 with id 2.
  std::vector<NodeSpec> nodes = {{47.18f, 7.99f, 10}, {47.18f, 8.0f, 1},   {47.18f, 8.01f, 3},
                                 {47.185f, 8.005f, 4}, {47.0f, 8.0f, 2}};
  std::vector<EdgeSpec> edges;
  two_way(edges, nodes, 0, 1);
  two_way(edges, nodes, 1, 2);
  two_way(edges, nodes, 1, 3);
  two_way(edges, nodes, 3, 2);
  // The only link between N and the rest, so a route that starts at N has to reach A through P.
  two_way(edges, nodes, 4, 0);
  GraphModel model = test::model_with_grid(std::move(nodes), std::move(edges));
  // The ban covers the three-node sequence, not the edge A → X itself, so that edge stays usable
  // from any other approach.
  model.triples = {{10, 1, 3}};
  return model;
}

TEST_F(GraphManagerLegs, StitchEntrySnapsWhereverItIsAndItsApproachBindsTheFirstLeg) {
  const GraphSession session = open(stitch_graph());
  // The first waypoint lies exactly on N, so plain nearest-node snapping would pick id 2. A route
  // that starts at id 1 proves that the stitch entry took precedence.
  const std::vector<LatLon> waypoints = {{47.0, 8.0}, {47.18, 8.0101}};
  ScopedCapture capture("info");
  // The first stitch number is the node the route arrives from, the second the node it enters at.
  // Arriving from 10 at 1 makes the ban on 10, 1, 3 apply to the very first move, which forces the
  // detour over 4.
  const auto stitched = route(session, waypoints, Stitch{10, 1});
  ASSERT_TRUE(stitched) << stitched.error().message();
  EXPECT_EQ(stitched->osm_node_ids, (std::vector<std::int64_t>{1, 4, 3}));
  const double snap = common::haversine_m(47.0, 8.0, 47.18f, 8.0f);
  // Makes sure the case means something: the entry is about 20 km from the waypoint, far beyond
  // the 5 km limit that applies to nearest-node snapping.
  ASSERT_GT(snap, 5000.0);
  const auto info = capture.messages(Level::Info);
  EXPECT_EQ(test::count_containing(
                info, fmt::format("  Waypoint 0 (47, 8) -> node 1 (snap {}m) (partition stitch)", std::lround(snap))),
            1u);
  // The waypoint is 0.0001° east of the node, so its snap is a few metres. The expected text stops
  // before that number.
  EXPECT_EQ(test::count_containing(info, "  Waypoint 1 (47.18, 8.0101) -> node 3 (snap "), 1u);
  // Exactly one line may carry this suffix. The stitched waypoint has its own suffix in the same
  // place, so the count also shows that the two do not mix.
  EXPECT_EQ(test::count_containing(info, "m) (corridor-aligned)"), 1u);

  // Another approach lifts the ban.
  EXPECT_EQ(route(session, waypoints, Stitch{2, 1}).value().osm_node_ids, (std::vector<std::int64_t>{1, 3}));
}

TEST_F(GraphManagerLegs, MissingStitchEntryFallsBackToTheNearestNode) {
  const GraphSession session = open(stitch_graph());
  ScopedCapture capture("info");
  // No node has id 777, so the entry cannot be used and the waypoint's own position decides. It
  // sits on N, hence a snap of 0 m, yet the log line keeps the stitch suffix.
  const auto routed = route(session, {{47.0, 8.0}, {47.18, 7.99}}, Stitch{5, 777});
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->osm_node_ids.front(), 2);
  EXPECT_EQ(test::count_containing(capture.messages(Level::Info),
                                   "  Waypoint 0 (47, 8) -> node 2 (snap 0m) (partition stitch)"),
            1u);

  // Here the fallback fails too: the nearest node is more than 30 km away. The message then names
  // the missing entry id as well as the waypoint, which separates it from an ordinary snap
  // failure.
  const auto failed = route(session, {{47.5, 8.5}, {47.18, 7.99}}, Stitch{5, 123});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "No routable node within 5km of waypoint 0 (47.5, 8.5) (stitch entry osm 123 missing in this partition)");
}

TEST_F(GraphManagerLegs, SnapFailuresNameTheWaypoint) {
  const GraphSession session = open(stitch_graph());
  // In the second case waypoint 0 lies on a node, so the index in the message must come from the
  // waypoint that failed and not always be 0.
  const struct {
    std::vector<LatLon> waypoints;
    std::string message;
  } cases[] = {
      {{{47.5, 8.5}, {47.0, 8.0}}, "No routable node found within 5km of waypoint 0 (47.5, 8.5)"},
      {{{47.0, 8.0}, {10.0, 10.0}}, "No routable node found within 5km of waypoint 1 (10, 10)"},
  };
  for (const auto& c : cases) {
    const auto failed = route(session, c.waypoints);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

// S → P → W → Q with a detour W → R → Q; the move P → W → Q is banned.
TEST_F(GraphManagerLegs, LaterLegsArriveFromThePreviousLegsSecondToLastNode) {
  // S, P, W, Q and R are indices 0 to 4 with ids 20 to 24, so the banned move P → W → Q is the
  // triple 21, 22, 23.
  std::vector<NodeSpec> nodes = {{47.0f, 8.0f, 20},   {47.0f, 8.01f, 21}, {47.0f, 8.02f, 22},
                                 {47.0f, 8.03f, 23}, {47.005f, 8.025f, 24}};
  std::vector<EdgeSpec> edges;
  two_way(edges, nodes, 0, 1);
  two_way(edges, nodes, 1, 2);
  two_way(edges, nodes, 2, 3);
  two_way(edges, nodes, 2, 4);
  two_way(edges, nodes, 4, 3);
  GraphModel model = test::model_with_grid(nodes, edges);
  model.triples = {{21, 22, 23}};
  const GraphSession session = open(model);

  // The middle waypoint ends the first leg at W after 20, 21, 22. The second leg must therefore
  // start with 21 as its approach; if each leg started afresh, it would take W → Q directly and
  // miss the detour over 24.
  const auto routed = route(session, {{47.0, 8.0}, {47.0, 8.02}, {47.0, 8.03}});
  ASSERT_TRUE(routed) << routed.error().message();
  // W ends one leg and begins the next but appears once, so joining the legs drops the duplicate.
  EXPECT_EQ(routed->osm_node_ids, (std::vector<std::int64_t>{20, 21, 22, 24, 23}));
  ASSERT_EQ(routed->geometry.size(), 5u);
  // Float literals are needed because node coordinates are stored in single precision; the double
  // 47.005 would not compare equal.
  EXPECT_EQ(routed->geometry[3], (LatLon{47.005f, 8.025f}));
  double length = 0.0;
  // Index pairs in travel order, S → P → W → R → Q. The lengths come from the model, so the
  // expected distance follows the same clamping and rounding as the stored edges.
  for (const auto& [a, b] : {std::pair{0u, 1u}, {1u, 2u}, {2u, 4u}, {4u, 3u}}) {
    const auto e = std::ranges::find_if(model.edges, [&](const EdgeSpec& x) { return x.source == a && x.target == b; });
    length += static_cast<float>(e->length_dm) / 10.0f;
  }
  EXPECT_DOUBLE_EQ(routed->distance_m, length);

  // Cost and steps are the sums of the two legs, each searched alone.
  const auto leg0 = route(session, {{47.0, 8.0}, {47.0, 8.02}}).value();
  // The stitch recreates the approach that the combined route carries over from its first leg.
  // Without it this search would be free to take the banned turn, and neither cost nor steps would
  // add up.
  const auto leg1 = route(session, {{47.0, 8.02}, {47.0, 8.03}}, Stitch{21, 22}).value();
  EXPECT_DOUBLE_EQ(routed->cost, leg0.cost + leg1.cost);
  EXPECT_EQ(routed->explored, leg0.explored + leg1.explored);
}

TEST_F(GraphManagerLegs, AscentAndDescentComeFromEdgesWithElevation) {
  for (const bool with_elevation : {true, false}) {
    std::vector<NodeSpec> nodes = {{47.0f, 8.0f, 1}, {47.0f, 8.01f, 2}, {47.0f, 8.02f, 3}};
    std::vector<EdgeSpec> edges;
    const std::uint8_t flags = with_elevation ? fixtures::kFlagElevation : 0;
    // Elevations are in decimetres: 4000 to 4100 is a climb of 10 m, and 4100 to 4050 below is a
    // drop of 5 m. Both passes store the same numbers and differ only in the flag, so zeros in the
    // second pass show that the flag decides.
    two_way(edges, nodes, 0, 1, {.flags = flags, .elev_from_dm = 4000, .elev_to_dm = 4100});
    two_way(edges, nodes, 1, 2, {.flags = flags, .elev_from_dm = 4100, .elev_to_dm = 4050});
    const GraphSession session = open(test::model_with_grid(nodes, edges));
    const auto routed = route(session, {{47.0, 8.0}, {47.0, 8.02}});
    ASSERT_TRUE(routed) << routed.error().message();
    EXPECT_EQ(routed->osm_node_ids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(routed->ascent_m, with_elevation ? 10.0 : 0.0);
    EXPECT_EQ(routed->descent_m, with_elevation ? 5.0 : 0.0);
  }
}

TEST_F(GraphManagerLegs, DegenerateInputs) {
  // Has to run before open() below, as it needs a manager that has loaded nothing.
  const auto none = calculate_route_on_active_graph(manager_, std::nullopt, std::vector<LatLon>{{47, 8}, {47, 8}},
                                                             car(), kSteps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No binary graph loaded. Call LoadGraphFile first.");

  const GraphSession session = open(stitch_graph());
  // One waypoint gives a successful, empty route, while an empty list is an error.
  const auto single = route(session, {{47.0, 8.0}});
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->osm_node_ids.empty() && single->geometry.empty());
  EXPECT_EQ(single->distance_m + single->cost + static_cast<double>(single->explored), 0.0);
  EXPECT_EQ(route(session, {}).error().message(), "At least 2 waypoints required for route calculation");

  // A budget of one step cannot finish the search. The error must name the leg as well as the
  // limit.
  const auto budget = calculate_route_on_active_graph(session, std::nullopt,
                                                               std::vector<LatLon>{{47.0, 8.0}, {47.18, 8.01}}, car(), 1);
  ASSERT_FALSE(budget);
  EXPECT_TRUE(budget.error().message().starts_with("Between waypoints 0 and 1: Route search hit the step budget (1)"))
      << budget.error().message();
}

// The only link from a to b is a toll road in France; the configured map avoids France.
TEST_F(GraphManagerLegs, RequestTollOverridesBeatTheConfiguredMap) {
  std::vector<NodeSpec> nodes = {{47.0f, 8.0f, 1}, {47.0f, 8.01f, 2}};
  std::vector<EdgeSpec> edges;
  two_way(edges, nodes, 0, 1, {.flags = fixtures::kFlagToll, .country_code = 9});
  const GraphSession session = open(test::model_with_grid(nodes, edges));
  // Set after the session was opened. This does not matter here, because the map reaches the
  // search through the profile built in the loop and not through the session.
  manager_.set_toll_avoidance_overrides({{"FR", true}});

  const struct {
    std::optional<TollAvoidanceMap> request;
    bool routes;
  } cases[] = {
      {std::nullopt, false},
      {TollAvoidanceMap{{" fr ", true}}, false},
      {TollAvoidanceMap{{"fr", false}}, true},
      {TollAvoidanceMap{{"fr", true}, {" FR ", false}}, true},  // both lists: allow is applied last
  };
  for (const auto& c : cases) {
    // Order matters: the configured map goes in first and the request is laid over it, so a
    // request that allows France undoes the configured avoidance. Without a request the configured
    // map stands.
    const RoutingProfile profile =
        apply_request_toll_overrides(apply_default_toll_overrides(car(), manager_.toll_avoidance_overrides()), c.request);
    const auto routed = route(session, {{47.0, 8.0}, {47.0, 8.01}}, std::nullopt, profile);
    // With no other road between the nodes, avoiding tolls shows up as a failed route and not as a
    // longer one.
    EXPECT_EQ(routed.has_value(), c.routes);
    if (!routed) {
      EXPECT_TRUE(routed.error().message().starts_with("Between waypoints 0 and 1: No drivable route"));
    }
  }
}

TEST(GraphManagerTolls, DefaultMapSplitsIntoAvoidAndAllow) {
  GraphManager manager;
  const RoutingProfile untouched = apply_default_toll_overrides(car(), manager.toll_avoidance_overrides());
  EXPECT_EQ(untouched.toll_avoidance(), car().toll_avoidance());
  // The keys differ in case on purpose; the profile must hold both in upper case, whichever way
  // they were given.
  manager.set_toll_avoidance_overrides({{"de", true}, {"AT", false}});
  const RoutingProfile profile = apply_default_toll_overrides(car(), manager.toll_avoidance_overrides());
  EXPECT_EQ(profile.toll_avoidance().at("DE"), true);
  EXPECT_EQ(profile.toll_avoidance().at("AT"), false);
  // A request map that is present but empty changes nothing, just like an absent one.
  EXPECT_EQ(apply_request_toll_overrides(car(), TollAvoidanceMap{}).toll_avoidance(),
            car().toll_avoidance());
}

TEST(EvSpineObjective, RescalesTheTimeWeightInSinglePrecision) {
  // The rows for code 1 fit a factor of 0.4f with the result held between 1 and 3.5: 20 gives 8
  // and is cut to 3.5, and 1 gives 0.4 and is raised back to 1. The product 4.5f * 0.4f rounds to
  // 1.8000001 in single precision, whereas double arithmetic would end at 1.8, so the exact
  // comparison detects a change of precision.
  const struct {
    const char* profile;
    float time_weight;
    std::optional<std::int32_t> code;
    float expected;
    const char* line;  // nullptr: nothing logged
  } cases[] = {
      {"ev-default", 4.5f, 1, 1.8000001f, "EV spine objective 1: time_weight 4.5 -> 1.8000001"},
      {"ev-default", 20.0f, 1, 3.5f, "EV spine objective 1: time_weight 20 -> 3.5"},
      {"ev-default", 2.5f, 1, 1.0f, "EV spine objective 1: time_weight 2.5 -> 1"},
      {"ev-default", 4.5f, 0, 14.0f, "EV spine objective 0: time_weight 4.5 -> 14"},
      {"ev-default", 4.5f, 2, 14.0f, "EV spine objective 2: time_weight 4.5 -> 14"},
      {"ev-default", 20.0f, 2, 42.0f, "EV spine objective 2: time_weight 20 -> 42"},
      {"ev-default", 4.5f, 7, 4.5f, nullptr},
      {"ev-default", 1.0f, 1, 1.0f, nullptr},
      {"ev-default", 4.5f, std::nullopt, 4.5f, nullptr},
      {"ev-default", std::nanf(""), 1, 1.0f, nullptr},
      {"car-fast", 0.0f, 2, 0.0f, nullptr},
  };
  for (const auto& c : cases) {
    RoutingProfile profile = RoutingProfile::by_name_with_config(c.profile, {});
    // Overwrites the profile's own weight so that the expected values do not depend on its
    // defaults. The car profile has no EV part, so its row's weight is unused.
    if (profile.ev() != nullptr) profile.ev()->time_weight = c.time_weight;
    ScopedCapture capture("info");
    const RoutingProfile adjusted = apply_ev_spine_objective(profile, c.code);
    if (adjusted.ev() != nullptr) {
      EXPECT_EQ(adjusted.ev()->time_weight, c.expected) << c.time_weight;
    } else {
      EXPECT_TRUE(adjusted.is_car());
    }
    // Compares the whole list, so an extra message fails as well as a missing one. Rows whose
    // weight stays the same log nothing, and neither does the NaN row, although its weight becomes
    // 1.
    EXPECT_EQ(capture.messages(Level::Info),
              c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{})
        << c.time_weight;
  }
}

}  // namespace
}  // namespace vantrel::routing
