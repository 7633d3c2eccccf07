// Telemetry datagrams decoded and merged per second on one core, per tag and for
// a mixed stream, and the same with the publication the ingest makes after every
// datagram: the merged state copied into the buffers of the snapshot the store
// hands back, under the store's lock. Prints the publication's share.

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "esp32can/udp.hpp"
#include "fixtures/bridge_encoder.hpp"
#include "ratio_reporter.hpp"
#include "vehicle/esp32_snapshot_store.hpp"

namespace {

using esp32can::Esp32TelemetryMerge;
using vantrel::fixtures::BridgeBytes;
using vantrel::fixtures::telemetry_datagram;

// Only the charge level and the first counter depend on i: i = 0 gives 40 %, i = 15 gives 55 %,
// and the level wraps after 50 records. Successive datagrams therefore change the merged state.
esp32can::UdpVehicleFast fast_record(int i) {
  esp32can::UdpVehicleFast fast;
  fast.mode = 1;
  fast.soc_percent = 40.0f + static_cast<float>(i % 50);
  fast.pack_voltage_v = 396.5f;
  fast.pack_current_a = -12.25f;
  fast.distance_km = 12345.6f;
  fast.odometer_km = 54321.5f;
  fast.speed_kmh = 87.5f;
  fast.fast_count_1 = 1'000'000 + static_cast<std::uint64_t>(i);
  fast.fast_count_2 = 123'456'789;
  fast.power_kw = 14.75f;
  return fast;
}

// One entry for each of 93 cells in both lists. Cell values repeat from 3650 to 3666; capacities
// run from 5200 to 5289 for the first 90 cells, and the last three are 0.
esp32can::UdpVehicleSlow slow_record() {
  esp32can::UdpVehicleSlow slow;
  for (int c = 0; c < 93; ++c) {
    slow.cell_values.push_back(static_cast<std::uint16_t>(3650 + c % 17));
    slow.cell_capacities.push_back(static_cast<std::uint16_t>(c < 90 ? 5200 + c : 0));
  }
  slow.drive_ready = true;
  slow.slow_counter_1 = 86400;
  slow.slow_counter_2 = 3;
  return slow;
}

esp32can::ThermalSnapshot thermal_record() {
  esp32can::ThermalSnapshot thermal;
  thermal.thermal_value_1 = 21.5f;
  thermal.thermal_bytes.fill(20);
  thermal.thermal_list.assign(12, 19);
  return thermal;
}

esp32can::EnergySnapshot energy_record() {
  esp32can::EnergySnapshot energy;
  energy.energy_out_kwh_1 = 1234.5f;
  energy.energy_in_kwh_1 = 210.25f;
  energy.driving_hours_1 = 512.0f;
  energy.trip_starts[0] = {12000.0f, 1200.0f, 200.0f, 500.0f, true, 0, 0, 0};
  energy.usable_kwh = 15.8f;
  return energy;
}

// Combines the fast and slow records and then applies the thermal one. Energy is not part of this
// state, which is why the ESPC datagram takes it as a separate argument.
esp32can::VehicleState full_state() {
  esp32can::VehicleState state = esp32can::VehicleState::from_udp_split(fast_record(0), slow_record());
  state.apply_thermal(thermal_record());
  return state;
}

// Encodes the datagrams ahead of the timed loop. Any tag not compared here gets the mixed stream,
// which is how "mix" works, so a misspelt tag would measure the mix. No branch returns an empty
// list, and ingest relies on that when it reads the first element.
std::vector<BridgeBytes> datagrams(const std::string& tag) {
  if (tag == "ESPF") {
    std::vector<BridgeBytes> out;
    for (int i = 0; i < 16; ++i) out.push_back(telemetry_datagram("ESPF", fast_record(i)));
    return out;
  }
  if (tag == "ESPS") return {telemetry_datagram("ESPS", slow_record())};
  if (tag == "ESPX") return {telemetry_datagram("ESPX", thermal_record())};
  if (tag == "ESPE") return {telemetry_datagram("ESPE", energy_record())};
  if (tag == "ESPC") return {telemetry_datagram("ESPC", full_state(), energy_record())};
  if (tag == "ESPT") return {telemetry_datagram("ESPT", fast_record(0), slow_record(), energy_record())};
  // A mixed stream: ten fast records to each slow, thermal and energy record.
  std::vector<BridgeBytes> mix;
  // Together with the three records below this makes a cycle of 13 datagrams.
  for (int i = 0; i < 10; ++i) mix.push_back(telemetry_datagram("ESPF", fast_record(i)));
  mix.push_back(telemetry_datagram("ESPS", slow_record()));
  mix.push_back(telemetry_datagram("ESPX", thermal_record()));
  mix.push_back(telemetry_datagram("ESPE", energy_record()));
  return mix;
}

// Feeds the stream in a circle to a single merge object, so after the first round each datagram
// updates a state that is already filled. With publish set, every pass also copies that state and
// hands it to the store.
void ingest(benchmark::State& state, const std::string& tag, bool publish) {
  const std::vector<BridgeBytes> stream = datagrams(tag);
  Esp32TelemetryMerge merge;
  vantrel::vehicle::Esp32SnapshotStore store;
  vantrel::vehicle::Esp32Snapshot next_snapshot;
  std::size_t next = 0;
  for (auto _ : state) {
    const BridgeBytes& datagram = stream[next];
    // Wraps by comparison instead of a remainder, which keeps a division out of the timed loop.
    next = next + 1 == stream.size() ? 0 : next + 1;
    if (!merge.ingest(datagram)) {
      state.SkipWithError("a datagram did not decode");
      return;
    }
    // next_snapshot lives outside the loop because exchange hands an earlier snapshot back through
    // it. The next assignments can then reuse the capacity of its vectors instead of allocating
    // again.
    if (publish) {
      next_snapshot.vehicle = merge.vehicle();
      next_snapshot.energy = merge.energy();
      // A constant, so that reading a clock does not count towards the cost of publication.
      next_snapshot.updated_ms = 1;
      store.exchange(next_snapshot);
    }
    // Keeps the optimiser from dropping work whose result nobody reads.
    benchmark::DoNotOptimize(merge.vehicle().soc_percent);
    benchmark::DoNotOptimize(next_snapshot.vehicle.soc_percent);
  }
  // One pass handles one datagram, so the items per second are datagrams per second.
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  for (const char* tag : {"ESPF", "ESPS", "ESPX", "ESPE", "ESPC", "ESPT"}) {
    benchmark::RegisterBenchmark((std::string("ingest/") + tag).c_str(), ingest, tag, false);
  }
  benchmark::RegisterBenchmark("ingest/mix", ingest, "mix", false);
  benchmark::RegisterBenchmark("ingest and publish/mix", ingest, "mix", true);

  vantrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The names must match the registered ones exactly, as the reporter is asked for its times by
  // name.
  const double merge_only = reporter.seconds("ingest/mix");
  const double with_copy = reporter.seconds("ingest and publish/mix");
  // Both times must be positive, since each is used as a divisor below; otherwise the summary line
  // is left out.
  if (merge_only > 0 && with_copy > 0) {
    // With 2.0 µs merged and 2.5 µs published this prints 500,000 and 400,000 datagrams per second
    // and a share of 0.25.
    std::printf("mix: %.0f datagrams/s merged, %.0f published (publication / merge = %.2f)\n", 1 / merge_only,
                1 / with_copy, (with_copy - merge_only) / merge_only);
  }
  return 0;
}
