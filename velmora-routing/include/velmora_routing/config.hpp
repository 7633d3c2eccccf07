#pragma once
// The configuration directory: "database.yaml", "navigation.yaml" and the selected
// vehicle's "vehicles/<name>.yaml", read into one value. The routing side uses the
// vehicle's EvConfig and the route's toll-avoidance map.
//
// Deliberately no printer or dump of these records: the database password must not end
// up in logs or error texts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vantrel/common/error.hpp"
#include "velmora_routing/ev_config.hpp"

namespace velmora_routing {

struct DatabaseConnection {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
};

struct DatabaseConfig {
  std::optional<DatabaseConnection> master;
  std::optional<DatabaseConnection> production;
  std::optional<DatabaseConnection> local;
};

struct Coordinate {
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<std::string> address;
};

struct RouteConfig {
  Coordinate start;
  Coordinate end;
  std::string profile = "car-fast";
  // Country code to "avoid tolls there", keys as written.
  std::map<std::string, bool> avoid_tolls;
};

struct NavigationConfig {
  std::string vehicle = "velmora";  // names the vehicle file
  RouteConfig route;
};

struct Config {
  DatabaseConfig database;
  NavigationConfig navigation;
  EvConfig ev;

  // Reads the directory `dir`, or "../../<dir>" when `dir` is not a directory. Never
  // logs. Errors (outermost message): "Config directory not found: '{dir}' (also tried
  // '{alt}')", "Failed to read {file}", "Failed to parse {file}", "Failed to read
  // vehicle config '{file}'. Available vehicles are in {dir}", "Failed to parse vehicle
  // config: {file}". Causes name the key, line and column but never quote a value.
  static vantrel::common::Result<Config> load_from_dir(const std::filesystem::path& dir);
};

}  // namespace velmora_routing
