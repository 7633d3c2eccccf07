/*
 * The built-in address applies only when env_text yields no value.
 */
#include "esp32can/bridge_address.hpp"

#include "vantrel/common/env.hpp"

namespace esp32can {

std::string esp32_tcp_addr() { return vantrel::common::env_text("ESP32_TCP_ADDR").value_or(kDefaultBridgeTcpAddr); }

}  // namespace esp32can
