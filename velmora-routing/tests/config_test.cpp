// The configuration directory: resolution, the three files, their rules, and the
// vehicle file's fill of EvConfig.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "velmora_routing/config.hpp"

using namespace velmora_routing;
using vantrel::fixtures::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Each test lays out a configuration directory in a scratch folder, loads it with
// Config::load_from_dir, and checks the filled structs or the text of the error. write_config
// starts from a set of files that loads, so a test states only what it changes. The constant here
// is the navigation file of that set. It ends inside the route mapping, so text appended with two
// blanks of indent adds route keys, and text without indent adds top-level keys.
const char* const kNavigation =
    "vehicle: velmora\n"
    "route:\n"
    "  start: {latitude: 47.5, longitude: 8, address: Depot}\n"
    "  end: {latitude: 46.25, longitude: 6.125}\n";

// File name → contents; none removes the file.
using Files = std::map<std::string, std::optional<std::string>>;

// Writes a valid directory ("cfg" under the scratch dir) with `changes` laid over it.
fs::path write_config(const ScratchDir& dir, const Files& changes = {}) {
  // An empty mapping for the database and an empty vehicle file are both enough for a successful
  // load.
  Files files = {{"database.yaml", "{}"}, {"navigation.yaml", kNavigation}, {"vehicles/velmora.yaml", ""}};
  for (const auto& [name, text] : changes) files[name] = text;
  // Several calls may share one scratch directory; clearing it first keeps a file from an earlier
  // call from standing in for one that is now meant to be missing.
  fs::remove_all(dir.path() / "cfg");
  fs::create_directories(dir.path() / "cfg" / "vehicles");
  for (const auto& [name, text] : files) {
    if (text) dir.write(fs::path("cfg") / name, *text);
  }
  return dir.path() / "cfg";
}

TEST(Config, ReadsTheThreeFiles) {
  ScratchDir dir;
  // The replica entry and the colour key are unknown names, and the load has to pass over them
  // whatever shape their values have.
  const auto cfg = write_config(
      dir, {{"database.yaml",
             "master:\n  host: db.local\n  port: 5432\n  user: nav\n  password: 12345\n  database: routing\n"
             "replica: {unknown: [1, 2]}\n"},
            {"navigation.yaml", std::string(kNavigation) + "  profile: car-short\n  avoid_tolls: {de: true, AT: false}\n"},
            {"vehicles/velmora.yaml", "battery_capacity_kwh: 60\ncolour: red\n"}});
  const auto config = Config::load_from_dir(cfg);
  ASSERT_TRUE(config) << config.error().debug();
  ASSERT_TRUE(config->database.master);
  EXPECT_EQ(config->database.master->host, "db.local");
  EXPECT_EQ(config->database.master->port, 5432);
  EXPECT_EQ(config->database.master->password, "12345");  // a numeric scalar reads as its text
  EXPECT_FALSE(config->database.production);
  EXPECT_FALSE(config->database.local);
  const RouteConfig& route = config->navigation.route;
  EXPECT_EQ(route.start.latitude, 47.5);
  EXPECT_EQ(route.start.longitude, 8.0);
  EXPECT_EQ(route.start.address, "Depot");
  EXPECT_EQ(route.end.longitude, 6.125);
  EXPECT_FALSE(route.end.address);
  EXPECT_EQ(route.profile, "car-short");
  EXPECT_EQ(route.avoid_tolls, (std::map<std::string, bool>{{"AT", false}, {"de", true}}));  // keys as written

  // Comparing the whole struct also catches a field that the loader changed without a key for it
  // in the file.
  EvConfig expected;
  expected.battery_capacity_kwh = 60.0f;
  EXPECT_EQ(config->ev, expected);  // every other key at its default
}

TEST(Config, FillsEveryVehicleKey) {
  ScratchDir dir;
  // The numbers are spelled in different ways on purpose of coverage: no leading zero, a plus
  // sign, an exponent, and an integer for a float field. The two null entries, min_charge_kwh and
  // forecast_intersection_delay_s, must leave their fields at the default, so the expected struct
  // below does not set them.
  const auto cfg = write_config(dir, {{"vehicles/velmora.yaml",
                                       "name: Velmora 5\n"
                                       "vehicle_mass_kg: 2100\n"
                                       "battery_capacity_kwh: 77.4\n"
                                       "base_consumption_wh_per_km: 165.5\n"
                                       "regen_efficiency: .7\n"
                                       "motor_efficiency: 0.92\n"
                                       "aero_factor: +0.55\n"
                                       "time_weight: 3\n"
                                       "road_class_factors: {motorway: 0.9, residential: 1.5e0}\n"
                                       "speed_table:\n  motorway: 120\n  \"trunk\": 90\n"
                                       "initial_charge_kwh: 50\n"
                                       "min_charge_kwh: ~\n"
                                       "charge_target_pct: 0.9\n"
                                       "max_charge_power_kw: 250\n"
                                       "plug_types: [CCS, Type2]\n"
                                       "forecast_drive_speed_factor: 0.85\n"
                                       "forecast_intersection_delay_s: null\n"
                                       "forecast_intersection_min_out_degree: 4\n"}});
  const auto config = Config::load_from_dir(cfg);
  ASSERT_TRUE(config) << config.error().debug();
  EvConfig e;
  e.name = "Velmora 5";
  e.vehicle_mass_kg = 2100.0f;
  e.battery_capacity_kwh = 77.4f;
  e.base_consumption_wh_per_km = 165.5f;
  e.regen_efficiency = 0.7f;
  e.motor_efficiency = 0.92f;
  e.aero_factor = 0.55f;
  e.time_weight = 3.0f;
  e.road_class_factors = {{"motorway", 0.9f}, {"residential", 1.5f}};
  e.speed_table = {{"motorway", 120.0f}, {"trunk", 90.0f}};
  e.initial_charge_kwh = 50.0f;
  e.charge_target_pct = 0.9f;
  e.max_charge_power_kw = 250.0f;
  e.plug_types = {"CCS", "Type2"};
  e.forecast_drive_speed_factor = 0.85f;
  e.forecast_intersection_min_out_degree = 4u;
  EXPECT_EQ(config->ev, e);
}

TEST(Config, RulesAndMessages) {
  // Only the outermost message is compared, so cases with different causes, such as a port out of
  // range and a quoted port, share one expected text.
  struct Case {
    const char* name;
    Files changes;
    std::string expected;  // outermost message, "{dir}" standing for the directory; empty: loads
  };
  const std::string db_parse = "Failed to parse {dir}/database.yaml";
  const std::string nav_parse = "Failed to parse {dir}/navigation.yaml";
  const std::string ev_parse = "Failed to parse vehicle config: {dir}/vehicles/velmora.yaml";
  // The port is left out, and the text ends at the indent of the connection's keys, so a case can
  // append its own port line.
  const std::string connection = "master:\n  host: h\n  user: u\n  password: p\n  database: d\n";
  // Some limits behind the rows: a port must be an unquoted integer that fits 16 bits, so 70000
  // fails against the maximum of 65535, and 1e39 fails because the largest float is about 3.4e38.
  // A repeated key is refused even when its name is unknown, but not inside the value of an
  // unknown key. Null is accepted for the vehicle's name yet refused for its mass and plug list.
  // Where two files are wrong, the one read first decides the message.
  const std::vector<Case> cases = {
      // database.yaml
      {"database empty file", {{"database.yaml", ""}}, ""},
      {"database missing", {{"database.yaml", std::nullopt}}, "Failed to read {dir}/database.yaml"},
      {"connection without port", {{"database.yaml", connection}}, db_parse},
      {"port 5432", {{"database.yaml", connection + "  port: 5432\n"}}, ""},
      {"port 70000", {{"database.yaml", connection + "  port: 70000\n"}}, db_parse},
      {"port -1", {{"database.yaml", connection + "  port: -1\n"}}, db_parse},
      {"port 5432.0", {{"database.yaml", connection + "  port: 5432.0\n"}}, db_parse},
      {"port quoted", {{"database.yaml", connection + "  port: \"5432\"\n"}}, db_parse},
      {"connection empty", {{"database.yaml", "local:\n"}}, db_parse},
      {"host twice", {{"database.yaml", connection + "  port: 1\n  host: h2\n"}}, db_parse},
      {"connection a sequence", {{"database.yaml", "master: [a, b]\n"}}, db_parse},
      {"top level a sequence", {{"database.yaml", "- a\n"}}, db_parse},
      {"syntax error", {{"database.yaml", "master: {host: h\n"}}, db_parse},
      // navigation.yaml; the database is read first
      {"database before navigation", {{"database.yaml", "- a\n"}, {"navigation.yaml", ""}}, db_parse},
      {"navigation missing", {{"navigation.yaml", std::nullopt}}, "Failed to read {dir}/navigation.yaml"},
      {"navigation empty", {{"navigation.yaml", ""}}, nav_parse},
      {"route empty", {{"navigation.yaml", "route:\n"}}, nav_parse},
      {"route without end", {{"navigation.yaml", "route:\n  start: {}\n"}}, nav_parse},
      {"start and end empty", {{"navigation.yaml", "route:\n  start:\n  end:\n"}}, ""},
      {"latitude as text", {{"navigation.yaml", "route:\n  start: {latitude: north}\n  end:\n"}}, nav_parse},
      {"vehicle twice", {{"navigation.yaml", std::string(kNavigation) + "vehicle: velmora\n"}}, nav_parse},
      {"vehicle null", {{"navigation.yaml", "vehicle:\nroute: {start: {}, end: {}}\n"}}, nav_parse},
      {"toll key twice", {{"navigation.yaml", std::string(kNavigation) + "  avoid_tolls: {DE: true, DE: false}\n"}},
       nav_parse},
      {"toll value yes", {{"navigation.yaml", std::string(kNavigation) + "  avoid_tolls: {DE: yes}\n"}}, nav_parse},
      {"toll value TRUE", {{"navigation.yaml", std::string(kNavigation) + "  avoid_tolls: {DE: TRUE}\n"}}, ""},
      // the vehicle file
      {"default vehicle missing",
       {{"navigation.yaml", "route: {start: {}, end: {}}\n"}, {"vehicles/velmora.yaml", std::nullopt}},
       "Failed to read vehicle config '{dir}/vehicles/velmora.yaml'. Available vehicles are in {dir}"},
      {"numeric vehicle name",
       {{"navigation.yaml", "vehicle: 3\nroute: {start: {}, end: {}}\n"}},
       "Failed to read vehicle config '{dir}/vehicles/3.yaml'. Available vehicles are in {dir}"},
      {"plug types as text", {{"vehicles/velmora.yaml", "plug_types: CCS\n"}}, ev_parse},
      {"plug types null", {{"vehicles/velmora.yaml", "plug_types:\n"}}, ev_parse},
      {"plug types with null", {{"vehicles/velmora.yaml", "plug_types: [CCS, ~]\n"}}, ev_parse},
      {"mass as text", {{"vehicles/velmora.yaml", "vehicle_mass_kg: heavy\n"}}, ev_parse},
      {"mass null", {{"vehicles/velmora.yaml", "vehicle_mass_kg:\n"}}, ev_parse},
      {"mass beyond f32", {{"vehicles/velmora.yaml", "vehicle_mass_kg: 1e39\n"}}, ev_parse},
      {"mass infinite", {{"vehicles/velmora.yaml", "vehicle_mass_kg: .inf\n"}}, ev_parse},
      {"mass as integer", {{"vehicles/velmora.yaml", "vehicle_mass_kg: 2000\n"}}, ""},
      {"name null", {{"vehicles/velmora.yaml", "name:\n"}}, ""},
      {"out degree negative", {{"vehicles/velmora.yaml", "forecast_intersection_min_out_degree: -1\n"}}, ev_parse},
      {"out degree fraction", {{"vehicles/velmora.yaml", "forecast_intersection_min_out_degree: 3.0\n"}}, ev_parse},
      {"factor key twice", {{"vehicles/velmora.yaml", "road_class_factors: {motorway: 1, motorway: 2}\n"}}, ev_parse},
      {"speed table a sequence", {{"vehicles/velmora.yaml", "speed_table: [1]\n"}}, ev_parse},
      {"speed as text", {{"vehicles/velmora.yaml", "speed_table: {motorway: fast}\n"}}, ev_parse},
      {"unknown key twice", {{"vehicles/velmora.yaml", "colour: red\ncolour: blue\n"}}, ev_parse},
      {"unknown nested keys", {{"vehicles/velmora.yaml", "extra: {a: 1, a: 2}\n"}}, ""},
  };
  // A new scratch directory per case keeps the cases apart.
  for (const Case& c : cases) {
    ScratchDir dir;
    const auto cfg = write_config(dir, c.changes);
    const auto config = Config::load_from_dir(cfg);
    std::string expected = c.expected;
    // The loop is needed because the missing-vehicle message holds the placeholder twice; 5 is the
    // placeholder's length. Each search starts again at the front, so the loop ends only as long
    // as the directory's path does not itself contain the placeholder.
    for (size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, cfg.string());
    if (expected.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // configuration that loaded.
      EXPECT_TRUE(config) << c.name << ": " << config.error().debug();
    } else {
      // This has to stop the test, since the next lines read the error. It leaves the whole
      // function, so later cases do not run after such a failure.
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().message(), expected) << c.name;
      // Two entries are the least that can hold both the outer message and one cause.
      EXPECT_GE(config.error().chain().size(), 2u) << c.name << ": the cause stays attached";
    }
  }
}

TEST(Config, ErrorsNeverQuoteValues) {
  ScratchDir dir;
  const std::string secret = "s3cr3t-Passw0rd";
  // The secret sits where the parser has to stop in four ways: as a port that is no number, before
  // an unknown escape in a quoted string, inside a sequence where text is expected, and in a
  // string that is never closed.
  const std::vector<std::string> databases = {
      "master:\n  host: h\n  port: " + secret + "\n  user: u\n  password: p\n  database: d\n",
      "master:\n  host: h\n  port: 1\n  user: u\n  password: \"" + secret + "\\q\"\n  database: d\n",
      "master:\n  host: h\n  port: 1\n  user: u\n  password: [" + secret + "]\n  database: d\n",
      "master:\n  password: \"" + secret + "\n",
  };
  for (const std::string& text : databases) {
    const auto config = Config::load_from_dir(write_config(dir, {{"database.yaml", text}}));
    ASSERT_FALSE(config) << text;
    // Searching for the first six characters also finds a quote of the value that was cut short.
    EXPECT_EQ(config.error().debug().find("s3cr3t"), std::string::npos) << config.error().debug();
    // The cause must still give a position, since without the value that is what leads the user to
    // the mistake.
    EXPECT_NE(config.error().root().find("line"), std::string::npos) << config.error().root();
  }
  const auto port = Config::load_from_dir(write_config(dir, {{"database.yaml", databases[0]}}));
  EXPECT_EQ(port.error().root(), "expected an unsigned 16-bit integer for key 'port' at line 3, column 9");
}

// Runs the rest of the scope in another working directory.
class WorkingDir {
public:
  // The old directory is stored in the initializer list, before the body changes it.
  explicit WorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  // The working directory belongs to the whole process, so it is restored on every way out of the
  // scope, including the early return of a failed ASSERT.
  ~WorkingDir() { fs::current_path(previous_); }

private:
  fs::path previous_;
};

TEST(Config, ResolvesTheDirectoryTwoLevelsUp) {
  ScratchDir dir;
  // Without its vehicle file the load fails after the directory has been found, and the message
  // then shows which path was chosen.
  write_config(dir, {{"vehicles/velmora.yaml", std::nullopt}});
  fs::create_directories(dir.path() / "a" / "b");
  // Declared after the scratch directory, this is destroyed first, so the process has left the
  // folder before the scratch object goes away.
  WorkingDir cwd(dir.path() / "a" / "b");

  // There is no cfg under a/b, so the name is tried again two levels up, and the later paths are
  // built from that relative form.
  const auto up = Config::load_from_dir("cfg");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "Failed to read vehicle config '../../cfg/vehicles/velmora.yaml'. Available vehicles are in ../../cfg");

  // When neither place exists, the error names both, with the name as the caller gave it first.
  const auto none = Config::load_from_dir("no-such-cfg");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Config directory not found: 'no-such-cfg' (also tried '../../no-such-cfg')");
  // An empty name joins to "../../", here the scratch directory, which holds no files.
  EXPECT_EQ(Config::load_from_dir("").error().message(), "Failed to read ../../database.yaml");
}

}  // namespace
