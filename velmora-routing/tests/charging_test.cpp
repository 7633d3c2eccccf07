// Charging stations: display name and plug compatibility.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/common/log.hpp"
#include "velmora_routing/charging.hpp"

using namespace velmora_routing;
namespace vlog = vantrel::common::log;

namespace {

// Builds stations from an id, a fixed source and an optional plug text, then checks the name
// shown, the split of the text into plugs, the match of one station against wanted plugs, and the
// filter that keeps matching stations of a list. The tests share nothing but this helper.
ChargingStation station(std::int64_t id, std::optional<std::string> plugs) {
  ChargingStation s;
  s.id = id;
  s.source = "fixture";
  s.plug_types = std::move(plugs);
  return s;
}

TEST(ChargingStation, DisplayName) {
  ChargingStation s = station(42, std::nullopt);
  EXPECT_EQ(s.display_name(), "Station #42");
  s.network = "Roamgate";
  EXPECT_EQ(s.display_name(), "Roamgate");
  // The network set above stays in place, so these steps also show that the operator name ranks
  // before it.
  s.operator_name = "";
  EXPECT_EQ(s.display_name(), "");  // present, even if empty
  s.operator_name = "Lumivolt";
  EXPECT_EQ(s.display_name(), "Lumivolt");
  EXPECT_EQ(station(-7, std::nullopt).display_name(), "Station #-7");
}

TEST(ChargingStation, PlugList) {
  // The no-break space and the ideographic space are trimmed like blanks, and the empty item
  // between the two commas is dropped.
  EXPECT_EQ(plug_list(station(1, " Type 2 ,CCS,,\u00a0ChAdeMo\u3000, \xC3\x84-Plug")),
            (std::vector<std::string>{"type 2", "ccs", "chademo", "\xC3\x84-plug"}));
  EXPECT_TRUE(plug_list(station(1, ", ,,")).empty());
  EXPECT_TRUE(plug_list(station(1, std::nullopt)).empty());
}

TEST(ChargingStation, CompatiblePlug) {
  struct Case {
    std::optional<std::string> plugs;
    std::vector<std::string> wanted;
    bool compatible;
  };
  // No wanted plugs means no match here, while the filter tested below keeps every station for an
  // empty list.
  const Case cases[] = {
      {"Type2, CCS", {" CCS "}, true},
      {"Type2, CCS", {"CCS2"}, false},  // equality only, no prefix match
      {"Type2, CCS", {"chademo", "type2"}, true},
      {"Type2, CCS", {}, false},
      {", ,,", {"CCS", ""}, false},
      {std::nullopt, {"CCS"}, false},
      {"Type 2", {"Type2"}, false},  // inner blank kept
      {"\xC3\x84-plug", {"\xC3\xA4-plug"}, false},  // case folded in ASCII only
      {"\xC3\x84-PLUG", {"\xC3\x84-plug"}, true},
      {"CCS", {"  "}, false},
      {"CCS", {"\u2003ccs\u2029"}, true},  // Unicode white space trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(station_has_compatible_plug(station(1, c.plugs), c.wanted), c.compatible)
        << c.plugs.value_or("<none>") << " / " << (c.wanted.empty() ? "<none>" : c.wanted[0]);
  }
}

TEST(ChargingStation, FilterKeepsOrderAndLogs) {
  const std::vector<ChargingStation> stations = {station(1, "Type2"), station(2, std::nullopt),
                                                 station(3, "ccs, Type2")};
  {
    // This capture ends with the block, so the two events counted further down come only from the
    // second one.
    vlog::ScopedCapture capture("trace");
    const auto all = filter_by_plug_types(stations, {});
    EXPECT_EQ(all, stations);
    EXPECT_TRUE(capture.events().empty());
  }
  vlog::ScopedCapture capture("trace");
  const std::vector<std::string> wanted = {"CCS", " type2"};
  const auto kept = filter_by_plug_types(stations, std::vector<std::string>{"CCS"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, 3);
  const auto both = filter_by_plug_types(stations, wanted);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, 1);
  EXPECT_EQ(both[1].id, 3);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, vlog::Level::Info);
  EXPECT_EQ(events[1].target, "velmora_routing::charging");
  // The message lists the wanted plugs as the caller wrote them, joined by a comma and a blank;
  // the untrimmed " type2" therefore shows two blanks.
  EXPECT_EQ(events[0].message, "Plug filter: 3 -> 1 stations (vehicle supports: CCS)");
  EXPECT_EQ(events[1].message, "Plug filter: 3 -> 2 stations (vehicle supports: CCS,  type2)");
}

}  // namespace
