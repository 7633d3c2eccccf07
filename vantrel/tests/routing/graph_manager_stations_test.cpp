// Graph manager: the charging-station list from the charger overlay, and its queries.

#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/scratch_dir.hpp"
#include "fixtures/working_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/station_queries.hpp"

namespace vantrel::routing {
namespace {

namespace fs = std::filesystem;
using common::log::Level;
using common::log::ScopedCapture;
using fixtures::ChargerEntry;
using fixtures::ScratchDir;
using velmora_routing::ChargingStation;

// Sets or unsets CHARGER_OVERLAY_MANIFEST for one test and restores it afterwards.
class OverlayVariable {
public:
  // A null value unsets the variable, while an empty string sets it to empty, and the loader
  // treats the two differently. The old value is copied before the change, as the pointer from
  // getenv may not outlive setenv.
  explicit OverlayVariable(const char* value) {
    if (const char* old = std::getenv(kName)) previous_ = old;
    if (value != nullptr) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // Runs also when a failed ASSERT returns early from the test, so the next test finds the
  // environment as it was.
  ~OverlayVariable() {
    if (previous_) {
      ::setenv(kName, previous_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

private:
  static constexpr const char* kName = "CHARGER_OVERLAY_MANIFEST";
  // Holds no value if the variable was unset before, which is not the same as an empty string.
  std::optional<std::string> previous_;
};

ChargerEntry charger(std::int64_t id, double lat, double lon, std::string source = "fixture") {
  ChargerEntry c;
  c.id = id;
  c.lat = lat;
  c.lon = lon;
  c.source = std::move(source);
  return c;
}

std::vector<std::int64_t> ids_of(const std::vector<ChargingStation>& stations) {
  std::vector<std::int64_t> out;
  for (const auto& s : stations) out.push_back(s.id);
  return out;
}

class GraphManagerStations : public ::testing::Test {
protected:
  // Ids 7, 3, 4 (first), 5, 4 (second) in file order; "r.json" beside "m.json".
  void SetUp() override {
    // Station 7 has its optional fields filled, so that the load test can compare a whole record.
    ChargerEntry full = charger(7, 47.1, 8.1);
    full.power_kw = 150.0f;
    full.operator_name = "Lumivolt";
    full.network = "Roamgate";
    full.plug_types = "CCS, Type2";
    full.is_fast_dc = true;
    full.connectors = {{"ccs", 2, 150.0f}};
    full.nearest_node_id = 99;
    // Neither sorted nor unique: the two stations with id 4 differ in source, which shows whether
    // sorting kept their order.
    const ChargerEntry stations[] = {full, charger(3, 47.2, 8.2), charger(4, 47.3, 8.3, "first"),
                                     charger(5, 47.4, 8.4), charger(4, 47.5, 8.5, "second")};
    fixtures::write_charger_overlay(manifest(), stations, "r.json");
  }
  fs::path manifest() const { return dir_.path() / "m.json"; }
  // Points the variable at the fixture's manifest for this one call; the list stays in the manager
  // after the variable is restored. It throws on failure because ASSERT macros cannot be used in a
  // function that returns a value.
  std::size_t load() {
    const OverlayVariable variable(manifest().c_str());
    auto loaded = manager_.load_charging_stations();
    if (!loaded) throw std::runtime_error(loaded.error().debug());
    return *loaded;
  }

  // Declared before the manager, so the directory outlives it: members are destroyed in reverse
  // order.
  ScratchDir dir_;
  GraphManager manager_;
};

TEST_F(GraphManagerStations, LoadsSortedByIdKeepingFileOrderOfEqualIds) {
  ScopedCapture capture("info");
  EXPECT_EQ(load(), 5u);
  EXPECT_EQ(capture.messages(Level::Info),
            std::vector<std::string>{"Loaded 5 charging stations from overlay artifact " +
                                     (dir_.path() / "r.json").string()});
  const auto list = manager_.charging_stations();
  EXPECT_EQ(ids_of(*list), (std::vector<std::int64_t>{3, 4, 4, 5, 7}));
  EXPECT_EQ((*list)[1].source, "first");
  EXPECT_EQ((*list)[2].source, "second");
  // Of two stations with the same id the lookup gives the one that came first in the file. 99 is
  // station 7's nearest node, not a station id, so it finds nothing.
  EXPECT_EQ(find_charging_station(manager_, 4)->source, "first");
  EXPECT_FALSE(find_charging_station(manager_, 99));

  ChargingStation expected;
  expected.id = 7;
  expected.source = "fixture";
  expected.lat = 47.1;
  expected.lon = 8.1;
  expected.power_kw = 150.0f;
  expected.operator_name = "Lumivolt";
  expected.network = "Roamgate";
  expected.plug_types = "CCS, Type2";
  expected.is_fast_dc = true;
  EXPECT_EQ(*find_charging_station(manager_, 7), expected);
}

TEST_F(GraphManagerStations, BareManifestNameReadsRecordsFromTheWorkingDirectory) {
  // The manifest name has no directory part here, so the records path is the bare "r.json", as the
  // logged line shows.
  const fixtures::WorkingDir cwd(dir_.path());
  const OverlayVariable variable("m.json");
  ScopedCapture capture("info");
  const auto loaded = manager_.load_charging_stations();
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(capture.messages(Level::Info),
            std::vector<std::string>{"Loaded 5 charging stations from overlay artifact r.json"});
}

TEST_F(GraphManagerStations, UnsetVariableEmptiesTheList) {
  // Fills the list with five stations first; otherwise an empty list afterwards would prove
  // nothing.
  load();
  const OverlayVariable variable(nullptr);
  ScopedCapture capture("info");
  EXPECT_EQ(manager_.load_charging_stations().value(), 0u);
  EXPECT_TRUE(manager_.charging_stations()->empty());
  EXPECT_EQ(capture.messages(Level::Info),
            std::vector<std::string>{"No CHARGER_OVERLAY_MANIFEST set; charging station list empty"});
}

TEST_F(GraphManagerStations, FailedLoadsLeaveTheListUnchanged) {
  load();
  const auto before = manager_.charging_stations();
  // The manifest stays while its records go, so the last case gets past the manifest and fails on
  // the second file.
  fs::remove(dir_.path() / "r.json");
  const struct {
    std::string value;
    std::string message;
  } cases[] = {
      {(dir_.path() / "none.json").string(),
       "Failed to load charger overlay manifest: " + (dir_.path() / "none.json").string()},
      {"", "Failed to load charger overlay manifest: "},  // set but empty is still set
      {manifest().string(), "Failed to load charger overlay records: " + (dir_.path() / "r.json").string()},
  };
  for (const auto& c : cases) {
    const OverlayVariable variable(c.value.c_str());
    const auto failed = manager_.load_charging_stations();
    ASSERT_FALSE(failed) << c.value;
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(manager_.charging_stations(), before);
  }
}

TEST_F(GraphManagerStations, BoxQueryIsInclusiveAndClampsTheLimit) {
  load();
  // The box is south, west, north, east. Stations 3 and 5 sit on its corners and the first 4
  // inside; 7 at 47.1 and the second 4 at 47.5 fall outside.
  EXPECT_EQ(ids_of(charging_stations_in_bbox(manager_, {47.2, 8.2, 47.4, 8.4}, 10)),
            (std::vector<std::int64_t>{3, 4, 5}));  // stations on the edges included
  // All five stations lie in this box, but a limit of 0 is raised to 1.
  EXPECT_EQ(charging_stations_in_bbox(manager_, {47.0, 8.0, 48.0, 9.0}, 0).size(), 1u);
  EXPECT_TRUE(charging_stations_in_bbox(manager_, {47.4, 8.0, 47.2, 9.0}, 10).empty());  // reversed: nothing
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a filter that only rejected stations found to be outside
  // would let all five through.
  EXPECT_TRUE(charging_stations_in_bbox(manager_, {nan, 8.0, 48.0, 9.0}, 10).empty());
}

TEST(GraphManagerStationLimit, AtMostFiveThousand) {
  ScratchDir dir;
  std::vector<ChargerEntry> many;
  // All at one point inside the box queried below, so only the cap can reduce the result: 5002 are
  // loaded, 10,000 asked for, 5000 returned.
  for (int i = 0; i < 5002; ++i) many.push_back(charger(i, 47.0, 8.0));
  fixtures::write_charger_overlay(dir.path() / "m.json", many);
  const OverlayVariable variable((dir.path() / "m.json").c_str());
  GraphManager manager;
  ASSERT_EQ(manager.load_charging_stations().value(), 5002u);
  EXPECT_EQ(charging_stations_in_bbox(manager, {46.0, 7.0, 48.0, 9.0}, 10'000).size(), 5000u);
}

}  // namespace
}  // namespace vantrel::routing
