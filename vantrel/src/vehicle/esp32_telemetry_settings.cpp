/*
 * Reads the ingest's settings from the environment, with a default where a variable is not set.
 * The bind text is handed out unchecked; a separate call turns it into one address per bridge
 * port.
 */
#include "vehicle/esp32_telemetry_settings.hpp"

#include <fmt/format.h>

#include "vantrel/common/env.hpp"

namespace vantrel::vehicle {
namespace {

constexpr std::int64_t kDefaultStaleMs = 5000;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool esp32_udp_enabled() {
  auto value = common::env_text("ESP32_UDP_ENABLED");
  if (!value) return true;
  for (char& c : *value) c = ascii_lower(c);
  return !(*value == "0" || *value == "no" || *value == "off" || *value == "false");
}

std::string esp32_udp_bind() { return common::env_text("ESP32_UDP_BIND").value_or("0.0.0.0:5555"); }

std::vector<std::string> esp32_udp_bind_hosts(std::string_view bind) {
  // Splitting at the last ':' keeps the colons inside a bracketed IPv6 host: "[::1]:6000" gives
  // "[::1]:5555" to "[::1]:5558".
  const auto colon = bind.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? std::string_view("0.0.0.0") : bind.substr(0, colon);
  std::vector<std::string> addresses;
  for (const std::uint16_t port : kEsp32UdpPorts) addresses.push_back(fmt::format("{}:{}", host, port));
  return addresses;
}

std::int64_t esp32_stale_ms() {
  const auto text = common::env_text("ESP32_STALE_MS");
  const auto value = text ? common::parse_signed(*text) : std::nullopt;
  // "0" and "-5" parse but are below 1, so they give 5000 just as "abc" does.
  return value && *value >= 1 ? *value : kDefaultStaleMs;
}

}  // namespace vantrel::vehicle
