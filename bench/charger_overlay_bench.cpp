// Loading a charger overlay of 200,000 stations with the strict document reader,
// against plain nlohmann::json::parse of the same file (both read the file first).
// The reader checks every key and kind on top of the JSON grammar and builds the
// records; it must stay within a small factor of the plain parse.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "fixtures/artifact_writer.hpp"
#include "routing_store/charger_overlay.hpp"
#include "vantrel/common/fs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path records_file() {
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-overlay-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    vantrel::fixtures::write_charger_overlay(dir / "overlay.json", vantrel::fixtures::generate_chargers(200'000, 1));
    return dir / "chargers.json";
  }();
  return path;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ChargerOverlay200k(benchmark::State& state) {
  const fs::path path = records_file();
  double reader = 0;
  double plain = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto records = routing_store::load_charger_overlay_records(path);
    const auto t1 = Clock::now();
    auto text = vantrel::common::read_file(path);
    auto json = nlohmann::json::parse(text.value());
    const auto t2 = Clock::now();
    if (!records || records->size() != 200'000 || json.size() != 200'000) {
      state.SkipWithError("the overlay did not load");
      return;
    }
    benchmark::DoNotOptimize(records->back().id);
    reader += seconds(t1 - t0);
    plain += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["reader_ms"] = reader / n * 1e3;
  state.counters["plain_parse_ms"] = plain / n * 1e3;
  state.counters["ratio"] = reader / plain;  // reader time / plain parse time
}
BENCHMARK(BM_ChargerOverlay200k)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(records_file().parent_path(), ignored);
  return 0;
}
