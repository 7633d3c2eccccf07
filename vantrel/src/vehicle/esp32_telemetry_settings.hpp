#pragma once
// The settings of the bridge's telemetry ingest. Each function reads its variable
// on every call; a variable counts as set when it is present and valid UTF-8, and
// no value is trimmed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::vehicle {

// The ports the bridge sends to: thermal, fast, slow and energy data, in the order
// the sockets are bound. Any tag is accepted on any of them.
inline constexpr std::uint16_t kEsp32UdpPorts[] = {5555, 5556, 5557, 5558};

// ESP32_UDP_ENABLED: the ingest is off only when the value, lower-cased (ASCII),
// is exactly "0", "no", "off" or "false"; unset, empty or anything else is on.
bool esp32_udp_enabled();

// ESP32_UDP_BIND unchanged, else "0.0.0.0:5555".
std::string esp32_udp_bind();

// The four addresses to bind: the host of `bind` (the text before its last ':',
// brackets kept; "0.0.0.0" when there is no ':') with each port of
// kEsp32UdpPorts. The port written in `bind` is ignored; an empty host stays
// empty, so that binding fails rather than quietly taking every interface.
std::vector<std::string> esp32_udp_bind_hosts(std::string_view bind);

// ESP32_STALE_MS: a signed decimal (an optional sign, digits only); unset,
// unparsable or below 1 gives 5000. A snapshot is fresh while it is at most this
// many milliseconds old.
std::int64_t esp32_stale_ms();

}  // namespace vantrel::vehicle
