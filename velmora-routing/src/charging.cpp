/*
 * Works out which charging stations a vehicle can plug into and what name a station shows. Plug
 * names from the station's comma-separated text and from the caller's list go through the same
 * trimming and lower-casing, so the two sides compare by plain equality. The list filter puts the
 * single-station check to the stations in turn, and that check splits the station's text anew on
 * each call. No state is kept between calls.
 */
#include "velmora_routing/charging.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"

namespace velmora_routing {
namespace {

constexpr vantrel::common::log::Logger log("velmora_routing::charging");

// Trimmed of Unicode white space and lower-cased in ASCII only: other bytes, non-ASCII
// letters included, stay as they are.
std::string normalised_plug(std::string_view name) {
  std::string out(vantrel::common::trim_unicode(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string_view> ChargingStation::own_name() const {
  if (operator_name) return *operator_name;
  if (network) return *network;
  return std::nullopt;
}

std::string ChargingStation::display_name() const {
  if (const auto name = own_name()) return std::string(*name);
  return fmt::format("Station #{}", id);
}

std::vector<std::string> plug_list(const ChargingStation& station) {
  std::vector<std::string> plugs;
  if (!station.plug_types) return plugs;
  std::string_view rest = *station.plug_types;
  // A text of " CCS ,,Type2" yields "ccs" and "type2": empty pieces are dropped, and the last
  // piece, which has no comma after it, is handled before the loop ends.
  for (;;) {
    const size_t comma = rest.find(',');
    std::string plug = normalised_plug(rest.substr(0, comma));
    if (!plug.empty()) plugs.push_back(std::move(plug));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return plugs;
}

bool station_has_compatible_plug(const ChargingStation& station, std::span<const std::string> wanted) {
  if (!station.plug_types) return false;
  const std::vector<std::string> plugs = plug_list(station);
  if (plugs.empty() || wanted.empty()) return false;
  for (const std::string& name : wanted) {
    const std::string want = normalised_plug(name);
    if (std::ranges::find(plugs, want) != plugs.end()) return true;
  }
  return false;
}

std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  std::span<const std::string> wanted) {
  // An empty list means no filtering here, although station_has_compatible_plug answers false for
  // one, so this test must come first.
  if (wanted.empty()) return stations;
  const size_t before = stations.size();
  std::erase_if(stations, [&](const ChargingStation& s) { return !station_has_compatible_plug(s, wanted); });
  log.info("Plug filter: {} -> {} stations (vehicle supports: {})", before, stations.size(),
           fmt::join(wanted, ", "));
  return stations;
}

}  // namespace velmora_routing
