// Graph manager: the charging-station list from the charger overlay.

#include <algorithm>

#include <fmt/format.h>

#include "routing/graph_manager.hpp"
#include "routing_store/charger_overlay.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"

namespace vantrel::routing {
namespace {

// Loads the charger overlay named by an environment variable into one read-only list of stations
// and hands it out as a shared handle. The whole list is built first and only then swapped in
// under stations_mutex_, so a reader gets either the old list or the new one and can keep it after
// a reload. A load that fails returns before the swap and leaves the previous list in place.
constexpr common::log::Logger log("vantrel::routing::graph");

// Moves the larger fields out of the record, which must not be read for them afterwards.
velmora_routing::ChargingStation to_station(routing_store::ChargerOverlayRecord&& r) {
  velmora_routing::ChargingStation s;
  s.id = r.id;
  s.source = std::move(r.source);
  s.lat = r.lat;
  s.lon = r.lon;
  s.power_kw = r.power_kw;
  s.operator_name = std::move(r.operator_name);
  s.network = std::move(r.network);
  s.plug_types = std::move(r.plug_types);
  s.is_fast_ac = r.is_fast_ac;
  s.is_fast_dc = r.is_fast_dc;
  return s;
}

}  // namespace

common::Result<std::size_t> GraphManager::load_charging_stations() {
  const auto value = common::env_text("CHARGER_OVERLAY_MANIFEST");
  if (!value) {
    log.info("No CHARGER_OVERLAY_MANIFEST set; charging station list empty");
    // An unset variable is a success with 0 stations, and it also replaces a list loaded earlier.
    auto empty = std::make_shared<const std::vector<velmora_routing::ChargingStation>>();
    std::unique_lock lock(stations_mutex_);
    std::swap(stations_, empty);
    lock.unlock();
    return 0;
  }
  const std::filesystem::path manifest_path(*value);
  auto manifest = routing_store::load_charger_overlay_manifest(manifest_path);
  if (!manifest) {
    return common::fail(
        std::move(manifest.error()).context(fmt::format("Failed to load charger overlay manifest: {}", *value)));
  }
  if (!manifest_path.has_relative_path()) return common::fail("Charger manifest path has no parent directory");
  // The records file is found beside the manifest: /data/m.json naming r.bin gives /data/r.bin. A
  // bare manifest name has an empty parent, so the working directory applies.
  const std::filesystem::path records_path = manifest_path.parent_path() / manifest->overlay_file;
  auto records = routing_store::load_charger_overlay_records(records_path);
  if (!records) {
    return common::fail(std::move(records.error())
                            .context(fmt::format("Failed to load charger overlay records: {}",
                                                 common::path_text(records_path))));
  }

  std::vector<velmora_routing::ChargingStation> stations;
  stations.reserve(records->size());
  for (auto& record : *records) stations.push_back(to_station(std::move(record)));
  // Ascending by id; stations that share an id are all kept, in the order of the records.
  std::ranges::stable_sort(stations, {}, &velmora_routing::ChargingStation::id);
  const std::size_t count = stations.size();

  StationsHandle list = std::make_shared<const std::vector<velmora_routing::ChargingStation>>(std::move(stations));
  std::unique_lock lock(stations_mutex_);
  std::swap(stations_, list);
  log.info("Loaded {} charging stations from overlay artifact {}", count, common::path_text(records_path));
  lock.unlock();
  return count;  // the previous list is released outside the lock
}

StationsHandle GraphManager::charging_stations() const {
  std::shared_lock lock(stations_mutex_);
  return stations_;
}

}  // namespace vantrel::routing
