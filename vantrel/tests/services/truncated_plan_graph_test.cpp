// The answers that read a plan's node paths off its mapped graph (the EV route
// answer and the route calculation V2's walk) when the graph file was truncated
// after planning: the call ends with the error, the process goes on. Each case
// runs in a child process, so that a fault nothing catches fails the test
// instead of ending the test program.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/mapped_file_guard.hpp"
#include "services/route_v2_assembly.hpp"
#include "services/routing_service_impl.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::services {
namespace {

using velmora_routing::EvRouteFastResult;
using velmora_routing::RouteLeg;

// Reads the plan, and gives the error text or "answered".
using ReadPlan = std::function<std::string(const EvRouteFastResult&)>;

template <class Result>
std::string outcome_of(const Result& result) {
  return result ? "answered" : result.error().message();
}

TEST(TruncatedPlanGraph, EndsTheCallNotTheProcess) {
  const StationLookup no_station = [](std::int64_t) { return std::optional<velmora_routing::ChargingStation>(); };
  const struct {
    const char* name;
    ReadPlan read;
  } cases[] = {
      {"EV route answer",
       [&](const EvRouteFastResult& plan) { return outcome_of(ev_route_response(plan, "p", no_station)); }},
      {"route V2 walk",
       [&](const EvRouteFastResult& plan) {
         RouteV2Assembly route(75.0);
         return outcome_of(route.add_plan(plan, no_station));
       }},
  };
  for (const auto& c : cases) {
    const fixtures::ScratchDir dir;
    const auto path = routing::test::save(dir.path() / "g.bin", routing::test::line_graph(47.0, 8.0, 400, 2000));
    EvRouteFastResult plan;
    plan.route.legs = {RouteLeg{{2000, 2399}, std::nullopt, 30'000.0, 6'000.0, 70.0, 64.0}};
    plan.leg_paths = {{}};
    for (std::uint32_t v = 0; v < 400; ++v) plan.leg_paths[0].push_back(v);
    plan.path_graph =
        std::make_shared<const velmora_routing::MappedGraph>(velmora_routing::MappedGraph::open(path).value());
    ASSERT_EQ(c.read(plan), "answered") << c.name;

    // Cut short in place after planning, as a copy written over it would.
    std::filesystem::resize_file(path, 0);
    EXPECT_EXIT(
        {
          routing::install_mapped_file_fault_handler();
          std::fprintf(stderr, "[%s]\n", c.read(plan).c_str());
          std::fprintf(stderr, "[%s]\n", c.read(plan).c_str());  // and again: the process goes on
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[Graph file changed while in use[^]]*\\]\n\\[Graph file changed while in use")
        << c.name;
  }
}

}  // namespace
}  // namespace vantrel::services
