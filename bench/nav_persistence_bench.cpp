// The navigation state file at its largest (every bound on what callers store
// reached, about 11 MB): one write as the writer makes it, the copy of the state
// and the file written, synced and renamed into place. The orderly stop waits
// for at most the running write and the one after it.

#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "fixtures/scratch_dir.hpp"
#include "largest_navigation_state.hpp"
#include "navigation/nav_persistence.hpp"

namespace {

using namespace vantrel;

void BM_WriteTheLargestNavigationState(benchmark::State& state) {
  const fixtures::ScratchDir scratch;
  ::setenv("VANTREL_STATE_DIR", (scratch.path() / "state").c_str(), 1);
  const NavigationState largest = test::largest_navigation_state();
  for (auto _ : state) {
    const NavigationState snapshot = largest;
    if (!persist_navigation_state(snapshot.route_plans, snapshot.destination)) state.SkipWithError("write failed");
  }
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(scratch.path() / "state" / kNavigationStateFile)) / 1e6;
  ::unsetenv("VANTREL_STATE_DIR");
}
BENCHMARK(BM_WriteTheLargestNavigationState)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
