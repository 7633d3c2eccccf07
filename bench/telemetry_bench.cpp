// The telemetry recorder on one core: records appended per second by a whole
// recorder tick (reading both stores, building the record, appending it to the
// recording file) and by the append alone; and the summary of a one-hour
// recording (36,000 records, 3.5 MB) against reading the same file without
// summarising it. Prints the figures and the summary's share.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "fixtures/scratch_dir.hpp"
#include "ratio_reporter.hpp"
#include "telemetry/session_summary.hpp"
#include "telemetry/telemetry_logger.hpp"
#include "vantrel/common/fs.hpp"

namespace {

using namespace vantrel;

// In UTC this is the instant spelled out in the session name that one_hour_recording looks up, so
// the two must change together.
constexpr std::int64_t kStartMs = 1'714'550'400'000;
// The clock moves 100 ms per tick, so 36,000 ticks cover 3,600 seconds.
constexpr int kOneHourRecords = 36'000;

// A car driving along with a fix every tick.
struct DrivingCar {
  std::shared_ptr<vehicle::Esp32SnapshotStore> esp32 = std::make_shared<vehicle::Esp32SnapshotStore>();
  std::shared_ptr<vehicle::GpsStore> gps = std::make_shared<vehicle::GpsStore>();

  DrivingCar() {
    vehicle::Esp32Snapshot snapshot;
    esp32can::VehicleState& v = snapshot.vehicle;
    v.drive_ready = true;
    v.speed_kmh = 87.5f;
    v.power_kw = 14.75f;
    v.soc_percent = 64.5f;
    v.odometer_km = 54321.5f;
    v.cell_values.assign(96, 3650);  // the snapshot a tick copies holds the cell lists
    v.cell_capacities.assign(96, 5200);
    esp32->replace(std::move(snapshot));
  }

  // Latitude follows the clock: a 100 ms step adds 1e-6 degrees, and a full hour adds 3,600,000 *
  // 1e-8 = 0.036 degrees. Consecutive fixes therefore differ in both position and timestamp.
  void move(std::int64_t now_ms) {
    gps->replace({.lat = 47.0 + static_cast<double>(now_ms - kStartMs) * 1e-8, .lon = 8.0, .timestamp_ms = now_ms,
                  .alt_m = 420, .speed_kmh = 87, .valid = true});
  }
};

// Returns a logger with a session already started, or null when creating it or starting the
// session fails. The now_ms callback holds its own share of the clock, so the caller can advance
// time through its pointer while the logger reads it.
std::shared_ptr<telemetry::TelemetryLogger> recording_logger(const fixtures::ScratchDir& scratch, DrivingCar& car,
                                                             std::shared_ptr<std::atomic<std::int64_t>> clock) {
  auto logger = telemetry::TelemetryLogger::create(
      car.esp32, car.gps, {.dir = scratch.path(), .now_ms = [clock] { return clock->load(); }});
  if (!logger) return nullptr;
  if (!(*logger)->write([](telemetry::LoggerState& state) { return state.start_session_inner("bench", {}, false); })) {
    return nullptr;
  }
  return *logger;
}

// The scratch directory is declared before the logger, so it is destroyed after this function's
// logger handle.
void recorder_tick(benchmark::State& state) {
  fixtures::ScratchDir scratch;
  DrivingCar car;
  auto clock = std::make_shared<std::atomic<std::int64_t>>(kStartMs);
  auto logger = recording_logger(scratch, car, clock);
  if (!logger) return state.SkipWithError("no logger");
  for (auto _ : state) {
    // fetch_add returns the value before the addition, so 100 is added again to get the time the
    // clock now shows. The first pass gives kStartMs + 100 for both the fix and the logger's
    // clock.
    const std::int64_t now = clock->fetch_add(100) + 100;
    car.move(now);
    logger->tick();
  }
  state.SetItemsProcessed(state.iterations());
}

void append_record(benchmark::State& state) {
  fixtures::ScratchDir scratch;
  DrivingCar car;
  auto logger = recording_logger(scratch, car, std::make_shared<std::atomic<std::int64_t>>(kStartMs));
  if (!logger) return state.SkipWithError("no logger");
  // Built once outside the loop, so that only the locked-in path through write and write_record is
  // timed, not the making of the record.
  const telemetry::SessionRecord record{.timestamp_ms = kStartMs, .lat = 47, .lon = 8, .power_kw = 14.75f};
  for (auto _ : state) {
    logger->write([&](telemetry::LoggerState& logger_state) { logger_state.write_record(record); });
  }
  state.SetItemsProcessed(state.iterations());
}

// One hour of driving as the recorder writes it.
std::filesystem::path one_hour_recording(const fixtures::ScratchDir& scratch) {
  DrivingCar car;
  auto clock = std::make_shared<std::atomic<std::int64_t>>(kStartMs);
  auto logger = recording_logger(scratch, car, clock);
  for (int i = 0; i < kOneHourRecords; ++i) {
    // The clock advances before each tick, as in recorder_tick, so the last fix is stamped
    // kStartMs + 3,600,000.
    car.move(clock->fetch_add(100) + 100);
    logger->tick();
  }
  return telemetry::session_file_path(scratch.path(), "20240501T080000");
}

// The recording is made before the loop and is not timed; every iteration summarises the same
// file.
void summary_one_hour(benchmark::State& state) {
  fixtures::ScratchDir scratch;
  const auto path = one_hour_recording(scratch);
  for (auto _ : state) {
    auto stats = telemetry::compute_summary_stats(path);
    if (!stats) return state.SkipWithError("no summary");
    benchmark::DoNotOptimize(stats->energy);
  }
  // Counts record bytes only, by the same formula as read_one_hour, so the two throughput figures
  // can be compared.
  state.SetBytesProcessed(state.iterations() * kOneHourRecords * static_cast<std::int64_t>(telemetry::kRecordSize));
}

// The baseline for summary_one_hour: it builds its own recording through the same function, so
// both benchmarks work on the same amount of data.
void read_one_hour(benchmark::State& state) {
  fixtures::ScratchDir scratch;
  const auto path = one_hour_recording(scratch);
  for (auto _ : state) {
    auto bytes = common::read_file(path);
    if (!bytes) return state.SkipWithError("no file");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * kOneHourRecords * static_cast<std::int64_t>(telemetry::kRecordSize));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // These names are also the keys passed to reporter.seconds below; renaming one means changing
  // both places.
  benchmark::RegisterBenchmark("recorder tick", recorder_tick);
  benchmark::RegisterBenchmark("append record", append_record);
  benchmark::RegisterBenchmark("read one hour", read_one_hour)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("summary of one hour", summary_one_hour)->Unit(benchmark::kMillisecond);

  vantrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double tick = reporter.seconds("recorder tick");
  const double append = reporter.seconds("append record");
  // Both times must be positive before either is used as a divisor. A time of 0.00002 s per
  // iteration prints as 50,000/s.
  if (tick > 0 && append > 0) {
    std::printf("records appended: %.0f/s by whole ticks, %.0f/s by appends alone (the recorder needs 10/s)\n",
                1 / tick, 1 / append);
  }
  const double read = reporter.seconds("read one hour");
  const double summary = reporter.seconds("summary of one hour");
  // The read time comes from its own benchmark, not from inside the summary. With read = 0.002 and
  // summary = 0.005 the line shows 5.00 ms, 2.00 ms and a ratio of 2.50.
  if (read > 0 && summary > 0) {
    std::printf("one-hour summary: %.2f ms, %.2f ms of it reading the file (summary / read = %.2f)\n", summary * 1e3,
                read * 1e3, summary / read);
  }
  return 0;
}
