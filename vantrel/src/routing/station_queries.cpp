// Queries on the charging-station list.

#include "routing/station_queries.hpp"

#include <algorithm>

namespace vantrel::routing {
namespace {

constexpr std::size_t kMaxStationsPerBox = 5000;

}  // namespace

std::vector<velmora_routing::ChargingStation> charging_stations_in_bbox(const GraphManager& manager, const BBox& box,
                                                                        std::size_t limit) {
  // A limit of 0 becomes 1 and 9000 becomes 5000, so a caller can't ask for an empty or unbounded
  // answer.
  limit = std::clamp<std::size_t>(limit, 1, kMaxStationsPerBox);
  const StationsHandle list = manager.charging_stations();
  std::vector<velmora_routing::ChargingStation> out;
  for (const auto& s : *list) {
    // Stations are taken in list order, so a full result holds the first matches, not the nearest
    // ones.
    if (out.size() >= limit) break;
    // All four edges are inclusive.
    if (box.min_lon <= s.lon && s.lon <= box.max_lon && box.min_lat <= s.lat && s.lat <= box.max_lat) {
      out.push_back(s);
    }
  }
  return out;
}

std::optional<velmora_routing::ChargingStation> find_charging_station(const GraphManager& manager, std::int64_t id) {
  const StationsHandle list = manager.charging_stations();
  // Linear scan; with duplicate ids the first entry wins.
  const auto found = std::ranges::find(*list, id, &velmora_routing::ChargingStation::id);
  if (found == list->end()) return std::nullopt;
  // Returned as a copy, independent of the list handle.
  return *found;
}

}  // namespace vantrel::routing
