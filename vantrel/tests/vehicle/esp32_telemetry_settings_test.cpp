// The telemetry ingest's settings: each read from its variable on every call,
// never trimmed, with an invalid UTF-8 value counting as unset.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vehicle/esp32_telemetry_settings.hpp"

namespace vantrel::vehicle {
namespace {

// Sets `name` to `value`, or unsets it for none.
void set_env(const char* name, const std::optional<std::string>& value) {
  // An empty string sets the variable to nothing, which is a different case from removing it; the
  // tables below cover both.
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

const std::optional<std::string> kUnset;
// Neither 0xff nor 0xfe can occur anywhere in UTF-8.
const std::string kNotUtf8 = "\xff\xfe";

// The off words seen here are 0, no, off and false. Everything else leaves the ingest on,
// including the empty string, "disabled" and an off word with a space on either side.
TEST(Esp32TelemetrySettings, OnlyTheFourOffWordsInAnyCaseSwitchTheIngestOff) {
  const struct {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {{kUnset, true},   {kNotUtf8, true}, {"", true},       {" off", true},  {"off ", true},
               {"disabled", true}, {"1", true},    {"0", false},     {"no", false},   {"off", false},
               {"OFF", false},   {"False", false}, {"nO", false}};
  for (const auto& c : cases) {
    set_env("ESP32_UDP_ENABLED", c.value);
    EXPECT_EQ(esp32_udp_enabled(), c.enabled) << '"' << c.value.value_or("<unset>") << '"';
  }
  ::unsetenv("ESP32_UDP_ENABLED");
}

TEST(Esp32TelemetrySettings, BindHostTakesTheFourFixedPorts) {
  set_env("ESP32_UDP_BIND", kUnset);
  EXPECT_EQ(esp32_udp_bind(), "0.0.0.0:5555");
  set_env("ESP32_UDP_BIND", kNotUtf8);
  EXPECT_EQ(esp32_udp_bind(), "0.0.0.0:5555");
  // The leading space and the port 9000 both come back unchanged: the text is returned as written,
  // and the fixed ports are applied only by the host list below.
  set_env("ESP32_UDP_BIND", " 127.0.0.1:9000");
  EXPECT_EQ(esp32_udp_bind(), " 127.0.0.1:9000");
  ::unsetenv("ESP32_UDP_BIND");

  // Builds the expected list in port order, so a reordered result fails as well.
  const auto on = [](const std::string& host) {
    return std::vector<std::string>{host + ":5555", host + ":5556", host + ":5557", host + ":5558"};
  };
  const struct {
    const char* bind;
    std::vector<std::string> addresses;
  } cases[] = {
      {"0.0.0.0:5555", on("0.0.0.0")},
      {"192.168.4.2:9000", on("192.168.4.2")},  // the written port is ignored
      {"192.168.4.2", on("0.0.0.0")},           // no ':' at all
      {"[::1]:9", on("[::1]")},
      {"localhost:1", on("localhost")},
      {":9000", on("")},  // left empty, so that the first bind fails
  };
  for (const auto& c : cases) EXPECT_EQ(esp32_udp_bind_hosts(c.bind), c.addresses) << c.bind;
}

// Zero, negative numbers, spaces, trailing text and overflow all give the default of 5000. The
// largest 64-bit value, 9223372036854775807, is still taken as it is, and one more falls back to
// 5000.
TEST(Esp32TelemetrySettings, StaleLimitIsAPositiveSignedDecimal) {
  const struct {
    std::optional<std::string> value;
    std::int64_t stale_ms;
  } cases[] = {{kUnset, 5000}, {kNotUtf8, 5000}, {"", 5000},     {"0", 5000},   {"-5", 5000},
               {"5 s", 5000},  {" 250", 5000},   {"250", 250},   {"+250", 250}, {"1", 1},
               {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 5000}};
  // The variable is process-wide, so it is removed after the loop to keep the last case out of
  // later tests.
  for (const auto& c : cases) {
    set_env("ESP32_STALE_MS", c.value);
    EXPECT_EQ(esp32_stale_ms(), c.stale_ms) << '"' << c.value.value_or("<unset>") << '"';
  }
  ::unsetenv("ESP32_STALE_MS");
}

}  // namespace
}  // namespace vantrel::vehicle
