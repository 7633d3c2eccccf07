// The runtime state: what it loads at creation, how copies share it, and the
// request counters.

#include <stdlib.h>

#include <limits>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "fixtures/search_writer.hpp"
#include "navigation/runtime_state.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Points the runtime state at a scratch directory through environment variables and checks what
// creation picked up; the counters and the hook slot are tested directly, without that setup. The
// environment belongs to the whole process, so the search variables are cleared before each
// fixture test and all three are removed after it. Variables and files have to be in place before
// create is called, since it reads them there.
class RuntimeStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* v : {"CORE_SEARCH_MANIFEST", "CORE_SEARCH_DIR"}) ::unsetenv(v);
    ::setenv("VANTREL_STATE_DIR", (scratch_.path() / "state").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"CORE_SEARCH_MANIFEST", "CORE_SEARCH_DIR", "VANTREL_STATE_DIR"}) ::unsetenv(v);
  }
  // Writes an index of one document and returns its manifest's path. The manifest can also be
  // found through its parent directory, which is how the second test uses it.
  fs::path search_index() {
    const fixtures::SearchDoc docs[] = {{.id = 1, .latitude = 47.0f, .longitude = 8.0f, .text = "Bahnhofstrasse"}};
    return fixtures::write_search_index(scratch_.path() / "search", docs).manifest;
  }
  fixtures::ScratchDir scratch_;
};

TEST_F(RuntimeStateTest, LoadsSearchAndNavigationStateAndSharesThemBetweenCopies) {
  ::setenv("CORE_SEARCH_MANIFEST", search_index().c_str(), 1);
  ::setenv("CORE_SEARCH_DIR", (scratch_.path() / "nowhere").c_str(), 1);  // not consulted
  scratch_.write("state/navigation_session.json", R"({"destination_name": "Home", "destination_lat": 1.5,)"
                                                  R"( "destination_lon": 2.5})");
  auto graph_manager = std::make_shared<routing::GraphManager>();
  const RuntimeState state = RuntimeState::create(graph_manager);
  ASSERT_TRUE(state.core_search);
  EXPECT_EQ(state.graph_manager, graph_manager);
  EXPECT_EQ(state.destination->value.name, "Home");
  EXPECT_EQ(state.destination->value.coordinates, (std::pair{1.5, 2.5}));
  EXPECT_TRUE(state.route_plans->plans.empty());
  EXPECT_FALSE(state.planning_hook->get());

  const RuntimeState copy = state;
  // Counted through the copy and read through the original, so this passes only if both hold the
  // same metrics object.
  copy.metrics->count_route(40);
  EXPECT_EQ(state.metrics->snapshot().route_requests, 1u);
}

TEST_F(RuntimeStateTest, SearchStaysUnloadedWhenTheChosenManifestFails) {
  const fs::path manifest = search_index();
  ::setenv("CORE_SEARCH_MANIFEST", "", 1);  // set but empty: the empty path, which fails
  ::setenv("CORE_SEARCH_DIR", manifest.parent_path().c_str(), 1);
  EXPECT_FALSE(RuntimeState::create(std::make_shared<routing::GraphManager>()).core_search);
  ::unsetenv("CORE_SEARCH_MANIFEST");
  // The same directory now loads, so the failure above came from the empty variable and not from
  // the index.
  EXPECT_TRUE(RuntimeState::create(std::make_shared<routing::GraphManager>()).core_search);
}

TEST(RuntimeMetrics, CountsWithWrapAround) {
  MetricsPart metrics;
  const CountedRequest first = metrics.count_route(40);
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(first.avg_ms, 40.0);
  metrics.count_route(20);
  metrics.count_search(7);
  const RuntimeMetrics snapshot = metrics.snapshot();
  EXPECT_EQ(snapshot.route_requests, 2u);
  EXPECT_EQ(snapshot.route_total_ms, 60u);
  EXPECT_EQ(snapshot.search_requests, 1u);
  EXPECT_EQ(snapshot.search_total_ms, 7u);

  std::uint64_t count = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
  // Both counters start at 2^64 − 1: one more request takes the count to 0, and 5 ms more take the
  // total to 4. The average for a count of 0 is 0.0, not a division by zero.
  const CountedRequest wrapped = count_request(count, total, 5);
  EXPECT_EQ(wrapped.count, 0u);
  EXPECT_EQ(wrapped.avg_ms, 0.0);
  EXPECT_EQ(total, 4u);
}

// Carries a fixed job token and drops its reports; the slot needs no more to tell a newer job from
// an older one.
class TokenHook final : public NavPlanningHook {
public:
  explicit TokenHook(std::uint64_t token) : token_(token) {}
  std::uint64_t job_token() const override { return token_; }
  void emit_progress(std::uint16_t, std::uint32_t, std::string) override {}
  void emit_diag(std::uint8_t, std::string) override {}

private:
  std::uint64_t token_;
};

TEST(PlanningHookSlot, HoldsTheNewestJobsHookUntilThatJobEnds) {
  PlanningHookSlot slot;
  auto first = std::make_shared<TokenHook>(1);
  auto second = std::make_shared<TokenHook>(2);
  slot.put_newest(second);
  slot.put_newest(first);  // the older job began running later: it does not displace the newer one
  EXPECT_EQ(slot.get(), second);
  slot.clear_if_holds(first.get());  // the older job ends: the newer hook stays
  EXPECT_EQ(slot.get(), second);
  slot.clear_if_holds(second.get());
  EXPECT_EQ(slot.get(), nullptr);
  // Job 1 gets in although job 2 was held before: only a hook still in the slot can keep an older
  // one out.
  slot.put_newest(first);
  EXPECT_EQ(slot.get(), first);
}

}  // namespace
}  // namespace vantrel
