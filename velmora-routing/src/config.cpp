// Reading the configuration directory. yaml-cpp builds the document; this file checks
// the keys and kinds, which yaml-cpp does not (it keeps repeated keys, for one).
//
// Error causes name the key, line and column only: a value could be a password.

#include "velmora_routing/config.hpp"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "vantrel/common/decimal.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/path_text.hpp"

namespace velmora_routing {
namespace {

namespace fs = std::filesystem;
using vantrel::common::Error;
using vantrel::common::fail;
using vantrel::common::Result;
using Node = YAML::Node;

std::string at(const Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

// `key` names the value's key; empty for a file's top level.
Error wrong_kind(std::string_view expected, std::string_view key, const Node& value) {
  if (key.empty()) return Error(fmt::format("expected {} at the top level{}", expected, at(value)));
  return Error(fmt::format("expected {} for key '{}'{}", expected, key, at(value)));
}

// A plain (unquoted, untagged) scalar: only these can be numbers or booleans.
bool is_plain(const Node& node) { return node.IsScalar() && node.Tag() == "?"; }

// An empty run is refused, which is what makes is_yaml_integer turn down a lone sign and
// is_yaml_number a bare "." or an exponent without digits.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// std::from_chars takes no leading plus sign, while YAML numbers may have one, so "+5" has to
// become "5" before conversion. At most one sign is removed; the pattern checks run first and
// refuse "++5".
std::string_view without_plus(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return s;
}

// YAML 1.2 core integers in decimal: [-+]?[0-9]+
bool is_yaml_integer(std::string_view s) {
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  return all_digits(s);
}

// YAML 1.2 core floats, finite only: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_yaml_number(std::string_view s) {
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  // Trace for "-1.5e+3": the minus is already gone, the split at "e" leaves mantissa "1.5" and
  // exponent "+3", which passes as "3", and the dot splits the mantissa into "1" and "5". Names
  // such as ".inf" and ".nan" fail the digit checks, so what gets through is decimal text.
  const size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = s.substr(e + 1);
    if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
    if (!all_digits(exponent)) return false;
  }
  const size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_digits(mantissa);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  // One side of the dot may be empty but not both: ".5" and "5." pass, while "." fails here
  // because its fraction is empty too.
  if (whole.empty()) return all_digits(fraction);
  return all_digits(whole) && (fraction.empty() || all_digits(fraction));
}

// Text keys take any scalar's text, so a numeric password or vehicle name reads as written.
Result<std::string> read_text(const Node& value, std::string_view key) {
  if (!value.IsScalar()) return fail(wrong_kind("text", key, value));
  return value.Scalar();
}

Result<std::optional<std::string>> read_optional_text(const Node& value, std::string_view key) {
  if (value.IsNull()) return std::nullopt;
  return read_text(value, key);
}

template <class T>
Result<T> read_integer(const Node& value, std::string_view key, std::string_view expected) {
  // A quoted "8080" is text and is refused even though its characters are digits.
  if (!is_plain(value) || !is_yaml_integer(value.Scalar())) return fail(wrong_kind(expected, key, value));
  const std::string_view digits = without_plus(value.Scalar());
  T out{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The pattern says nothing about the target type, so its limits show up here: for a 16-bit port,
  // 65535 converts, 65536 gives an out-of-range error, and "-1" is not parsed at all because the
  // type is unsigned. These cases report the same expected kind.
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail(wrong_kind(expected, key, value));
  return out;
}

Result<float> read_f32(const Node& value, std::string_view key) {
  constexpr std::string_view expected = "a number within the range of a 32-bit float";
  if (!is_plain(value) || !is_yaml_number(value.Scalar())) return fail(wrong_kind(expected, key, value));
  const auto number = vantrel::common::decimal_to_f32(without_plus(value.Scalar()));
  if (!number) return fail(wrong_kind(expected, key, value));
  return *number;
}

Result<double> read_f64(const Node& value, std::string_view key) {
  constexpr std::string_view expected = "a number within the range of a 64-bit float";
  if (!is_plain(value) || !is_yaml_number(value.Scalar())) return fail(wrong_kind(expected, key, value));
  const auto number = vantrel::common::decimal_to_f64(without_plus(value.Scalar()));
  if (!number) return fail(wrong_kind(expected, key, value));
  return *number;
}

// Wraps a reader for keys that may be null: null becomes an empty optional and does not reach
// `read`, and any other value must satisfy `read` in full. The caller has to name T because it
// cannot be deduced from the arguments.
template <class T, class Read>
Result<std::optional<T>> read_optional(const Node& value, std::string_view key, Read read) {
  if (value.IsNull()) return std::nullopt;
  auto inner = read(value, key);
  if (!inner) return fail(std::move(inner.error()));
  return std::optional<T>(std::move(*inner));
}

// YAML 1.2 core booleans only: "yes", "on" and the like are text.
Result<bool> read_bool(const Node& value, std::string_view key) {
  if (is_plain(value)) {
    const std::string& s = value.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return fail(wrong_kind("a boolean", key, value));
}

// Visits the entries of a mapping. An empty value stands for an empty mapping; a key
// given twice is an error; entries whose key is not text are not ours and are skipped.
template <class Visit>
Result<void> each_entry(const Node& node, std::string_view name, Visit visit) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return fail(wrong_kind("a mapping", name, node));
  std::vector<const std::string*> seen;
  for (const auto& entry : node) {
    const Node& key = entry.first;
    if (!key.IsScalar()) continue;
    const std::string& text = key.Scalar();
    for (const std::string* earlier : seen) {
      // The check runs before `visit` and covers keys that the visitor would ignore, so an unknown
      // key given twice is also an error. Without it, a later value would silently replace the
      // earlier one in a slot filled by put.
      if (*earlier == text) return fail(fmt::format("duplicate key '{}'{}", text, at(key)));
    }
    seen.push_back(&text);
    if (auto visited = visit(std::string_view(text), entry.second); !visited) return visited;
  }
  return {};
}

// Stores a read value in its slot and marks the key as given.
template <class T, class U>
Result<void> put(T& slot, Result<U> value, bool* given = nullptr) {
  // A failed read leaves both the slot and the flag as they were, so a set flag means that the
  // slot holds a value from the file.
  if (!value) return fail(std::move(value.error()));
  slot = std::move(*value);
  if (given) *given = true;
  return {};
}

Result<void> require(const Node& node, std::string_view name,
                     std::initializer_list<std::pair<std::string_view, bool>> keys) {
  // Stops at the first missing key in the order the caller lists them. The position is that of the
  // enclosing mapping, since an absent key has none of its own.
  for (const auto& [key, given] : keys) {
    if (!given && name.empty()) return fail(fmt::format("missing key '{}'{}", key, at(node)));
    if (!given) return fail(fmt::format("missing key '{}' in '{}'{}", key, name, at(node)));
  }
  return {};
}

Result<DatabaseConnection> read_connection(const Node& node, std::string_view name) {
  DatabaseConnection c;
  // One flag per required key: the struct's own values cannot tell a key that was left out from
  // one given with the default value.
  bool host = false, port = false, user = false, password = false, database = false;
  auto entries = each_entry(node, name, [&](std::string_view key, const Node& value) -> Result<void> {
    if (key == "host") return put(c.host, read_text(value, key), &host);
    if (key == "port") return put(c.port, read_integer<std::uint16_t>(value, key, "an unsigned 16-bit integer"), &port);
    if (key == "user") return put(c.user, read_text(value, key), &user);
    if (key == "password") return put(c.password, read_text(value, key), &password);
    if (key == "database") return put(c.database, read_text(value, key), &database);
    return {};
  });
  if (!entries) return fail(std::move(entries.error()));
  // A section written with no entries passes each_entry as an empty mapping and fails here: for an
  // empty "master" the message is "missing key 'host' in 'master'" plus the position.
  auto complete = require(node, name,
                          {{"host", host}, {"port", port}, {"user", user}, {"password", password}, {"database", database}});
  if (!complete) return fail(std::move(complete.error()));
  return c;
}

// No section is required, and the contents of sections with other names are not read. A section
// that is present must be complete, as read_connection demands all five of its keys.
Result<DatabaseConfig> read_database(const Node& root) {
  DatabaseConfig config;
  auto entries = each_entry(root, "", [&](std::string_view key, const Node& value) -> Result<void> {
    if (key == "master") return put(config.master, read_connection(value, key));
    if (key == "production") return put(config.production, read_connection(value, key));
    if (key == "local") return put(config.local, read_connection(value, key));
    return {};
  });
  if (!entries) return fail(std::move(entries.error()));
  return config;
}

Result<Coordinate> read_coordinate(const Node& node, std::string_view name) {
  Coordinate c;
  auto entries = each_entry(node, name, [&](std::string_view key, const Node& value) -> Result<void> {
    if (key == "latitude") return put(c.latitude, read_f64(value, key));
    if (key == "longitude") return put(c.longitude, read_f64(value, key));
    if (key == "address") return put(c.address, read_optional_text(value, key));
    return {};
  });
  if (!entries) return fail(std::move(entries.error()));
  return c;
}

// Collects a mapping with free keys; one bad value fails the whole map rather than being left out.
// An empty value gives an empty map.
template <class T, class Read>
Result<std::map<std::string, T>> read_map(const Node& node, std::string_view name, Read read) {
  std::map<std::string, T> out;
  auto entries = each_entry(node, name, [&](std::string_view key, const Node& value) -> Result<void> {
    auto item = read(value, key);
    if (!item) return fail(std::move(item.error()));
    // each_entry has already refused repeated keys, so emplace finds no earlier entry.
    out.emplace(std::string(key), *item);
    return {};
  });
  if (!entries) return fail(std::move(entries.error()));
  return out;
}

// Only start and end are required; profile and avoid_tolls keep the defaults of RouteConfig when
// left out. The mapping given for avoid_tolls replaces the default as a whole; nothing is merged.
Result<RouteConfig> read_route(const Node& node, std::string_view name) {
  RouteConfig route;
  bool start = false, end = false;
  auto entries = each_entry(node, name, [&](std::string_view key, const Node& value) -> Result<void> {
    if (key == "start") return put(route.start, read_coordinate(value, key), &start);
    if (key == "end") return put(route.end, read_coordinate(value, key), &end);
    if (key == "profile") return put(route.profile, read_text(value, key));
    if (key == "avoid_tolls") return put(route.avoid_tolls, read_map<bool>(value, key, read_bool));
    return {};
  });
  if (!entries) return fail(std::move(entries.error()));
  auto complete = require(node, name, {{"start", start}, {"end", end}});
  if (!complete) return fail(std::move(complete.error()));
  return route;
}

// A missing vehicle key is no error and leaves the default name, which Config::load_from_dir then
// turns into a file name.
Result<NavigationConfig> read_navigation(const Node& root) {
  NavigationConfig config;
  bool route = false;
  auto entries = each_entry(root, "", [&](std::string_view key, const Node& value) -> Result<void> {
    if (key == "vehicle") return put(config.vehicle, read_text(value, key));
    if (key == "route") return put(config.route, read_route(value, key), &route);
    return {};
  });
  if (!entries) return fail(std::move(entries.error()));
  auto complete = require(root, "", {{"route", route}});
  if (!complete) return fail(std::move(complete.error()));
  return config;
}

Result<std::vector<std::string>> read_text_list(const Node& value, std::string_view key) {
  // Null is not a sequence, so a key with nothing after it is an error here, unlike an empty
  // mapping in each_entry; "[]" gives an empty list.
  if (!value.IsSequence()) return fail(wrong_kind("a sequence of text", key, value));
  std::vector<std::string> out;
  for (const Node& item : value) {
    auto text = read_text(item, key);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::optional<float>> read_optional_f32(const Node& value, std::string_view key) {
  return read_optional<float>(value, key, read_f32);
}

Result<std::uint32_t> read_u32(const Node& value, std::string_view key) {
  return read_integer<std::uint32_t>(value, key, "a non-negative 32-bit integer");
}

// No key is required here, so whatever the file leaves out stays at the EvConfig default. Writing
// null is different: for the keys read as optional it stores an empty value over any default, and
// for plain numbers such as aero_factor it is an error. Unknown keys are skipped.
Result<EvConfig> read_vehicle(const Node& root) {
  EvConfig ev;
  auto entries = each_entry(root, "", [&](std::string_view key, const Node& value) -> Result<void> {
    if (key == "name") return put(ev.name, read_optional_text(value, key));
    if (key == "vehicle_mass_kg") return put(ev.vehicle_mass_kg, read_f32(value, key));
    if (key == "battery_capacity_kwh") return put(ev.battery_capacity_kwh, read_f32(value, key));
    if (key == "base_consumption_wh_per_km") return put(ev.base_consumption_wh_per_km, read_f32(value, key));
    if (key == "regen_efficiency") return put(ev.regen_efficiency, read_f32(value, key));
    if (key == "motor_efficiency") return put(ev.motor_efficiency, read_f32(value, key));
    if (key == "aero_factor") return put(ev.aero_factor, read_f32(value, key));
    if (key == "time_weight") return put(ev.time_weight, read_optional_f32(value, key));
    if (key == "road_class_factors") return put(ev.road_class_factors, read_map<float>(value, key, read_f32));
    if (key == "speed_table") return put(ev.speed_table, read_map<float>(value, key, read_f32));
    if (key == "initial_charge_kwh") return put(ev.initial_charge_kwh, read_optional_f32(value, key));
    if (key == "min_charge_kwh") return put(ev.min_charge_kwh, read_optional_f32(value, key));
    if (key == "charge_target_pct") return put(ev.charge_target_pct, read_f32(value, key));
    if (key == "max_charge_power_kw") return put(ev.max_charge_power_kw, read_optional_f32(value, key));
    if (key == "plug_types") return put(ev.plug_types, read_text_list(value, key));
    if (key == "forecast_drive_speed_factor") return put(ev.forecast_drive_speed_factor, read_optional_f32(value, key));
    if (key == "forecast_intersection_delay_s") {
      return put(ev.forecast_intersection_delay_s, read_optional_f32(value, key));
    }
    if (key == "forecast_intersection_min_out_degree") {
      return put(ev.forecast_intersection_min_out_degree, read_optional<std::uint32_t>(value, key, read_u32));
    }
    return {};
  });
  if (!entries) return fail(std::move(entries.error()));
  return ev;
}

// Parses one YAML file with `read`. An empty file reads as an empty mapping.
template <class T, class Read>
Result<T> parse_yaml(const std::string& text, Read read) {
  // The reader runs inside the try block too, so that a yaml-cpp exception thrown while walking
  // the nodes becomes an Error just as a syntax error does.
  try {
    const Node root = YAML::Load(text);
    return read(root);
  } catch (const YAML::Exception& e) {
    // yaml-cpp appends offending characters to some messages ("...: x"): keep the
    // description only, so that no part of a value is quoted.
    std::string_view description = e.msg;
    // With no ": " in the message, find gives npos and substr keeps the whole text; "bad token: x"
    // would shrink to "bad token".
    description = description.substr(0, description.find(": "));
    if (e.mark.is_null()) return fail(fmt::format("YAML error: {}", description));
    return fail(fmt::format("YAML error at line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, description));
  }
}

std::string shown(const fs::path& path) { return vantrel::common::path_text(path); }

// The two contexts tell a file that could not be read from one that was read but did not parse;
// the matching one is added to the underlying cause.
template <class T, class Read>
Result<T> load_file(const fs::path& path, Read read, std::string read_context, std::string parse_context) {
  auto text = vantrel::common::read_regular_file(path);
  if (!text) return fail(std::move(text.error()).context(std::move(read_context)));
  auto parsed = parse_yaml<T>(*text, read);
  if (!parsed) return fail(std::move(parsed.error()).context(std::move(parse_context)));
  return parsed;
}

}  // namespace

// Loads database.yaml, then navigation.yaml, then the file of the vehicle that the navigation
// settings name. The first failure ends the load, so the caller gets either a full Config or one
// error, with no partial result.
Result<Config> Config::load_from_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path resolved = dir;
  if (!fs::is_directory(dir, ec)) {
    // The fallback is relative to the working directory, two levels up. For an absolute `dir` the
    // path operator drops the "../.." part, so the same directory is tried again.
    resolved = fs::path("../..") / dir;
    if (!fs::is_directory(resolved, ec)) {
      return fail(fmt::format("Config directory not found: '{}' (also tried '{}')", shown(dir), shown(resolved)));
    }
  }

  Config config;
  const fs::path database = resolved / "database.yaml";
  auto db = load_file<DatabaseConfig>(database, read_database, fmt::format("Failed to read {}", shown(database)),
                                      fmt::format("Failed to parse {}", shown(database)));
  if (!db) return fail(std::move(db.error()));
  config.database = std::move(*db);

  const fs::path navigation = resolved / "navigation.yaml";
  auto nav = load_file<NavigationConfig>(navigation, read_navigation,
                                         fmt::format("Failed to read {}", shown(navigation)),
                                         fmt::format("Failed to parse {}", shown(navigation)));
  if (!nav) return fail(std::move(nav.error()));
  config.navigation = std::move(*nav);

  // Has to follow the navigation step, which supplies the vehicle name: a vehicle of "demo" is
  // read from "vehicles/demo.yaml" under the resolved directory.
  const fs::path vehicle = resolved / "vehicles" / (config.navigation.vehicle + ".yaml");
  auto ev = load_file<EvConfig>(
      vehicle, read_vehicle,
      fmt::format("Failed to read vehicle config '{}'. Available vehicles are in {}", shown(vehicle), shown(resolved)),
      fmt::format("Failed to parse vehicle config: {}", shown(vehicle)));
  if (!ev) return fail(std::move(ev.error()));
  config.ev = std::move(*ev);
  return config;
}

}  // namespace velmora_routing
