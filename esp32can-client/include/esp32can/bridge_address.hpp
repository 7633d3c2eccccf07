#pragma once
// Where the bridge's command port is: ESP32_TCP_ADDR, read on every call.

#include <string>

namespace esp32can {

// The bridge's command port is 5570; the bridge runs the vehicle network's access point, at its usual address.
inline constexpr const char* kDefaultBridgeTcpAddr = "192.168.4.1:5570";

// ESP32_TCP_ADDR unchanged ("host:port", not trimmed) when set (present and valid
// UTF-8, the empty value included), else kDefaultBridgeTcpAddr.
std::string esp32_tcp_addr();

}  // namespace esp32can
