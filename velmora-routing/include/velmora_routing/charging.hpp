#pragma once
// The public charging station as planning and the station queries use it, and the
// filter that keeps the stations whose plugs fit the vehicle.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_routing {

struct ChargingStation {
  std::int64_t id = 0;
  std::string source;
  double lat = 0;
  double lon = 0;
  std::optional<float> power_kw;
  std::optional<std::string> operator_name;  // the station's operator
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated, as the data gives it
  bool is_fast_ac = false;
  bool is_fast_dc = false;

  // The operator, else the network: the one rule for a station's name. Where it
  // has neither, each view shows its own stand-in.
  std::optional<std::string_view> own_name() const;
  // The own name, else "Station #{id}".
  std::string display_name() const;

  bool operator==(const ChargingStation&) const = default;
};

// The station's plug names: `plug_types` split at every ",", each piece trimmed of
// Unicode white space and lower-cased in ASCII only, empty pieces dropped. Empty when
// the station has no `plug_types`.
std::vector<std::string> plug_list(const ChargingStation& station);

// Whether one of the wanted plug names (trimmed, ASCII lower-cased) equals one of the
// station's plug names exactly. False for an empty wanted list.
bool station_has_compatible_plug(const ChargingStation& station, std::span<const std::string> wanted);

// Keeps the compatible stations in their order. An empty wanted list keeps every station
// and logs nothing; otherwise logs the counts before and after at INFO.
std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  std::span<const std::string> wanted);

}  // namespace velmora_routing
