/*
 * Builds a small demo data set under one directory: a partitioned road region, a charger overlay
 * and a search index. The three are written one after another by other fixture writers from
 * constants, and the returned struct keeps their results and the overlay manifest's path. Their
 * coordinates have to agree, so moving the region means moving the stations and places too.
 */
#include "fixtures/demo_region.hpp"

#include <vector>

#include "fixtures/artifact_writer.hpp"

namespace vantrel::fixtures {

DemoRegion write_demo_region(const std::filesystem::path& dir) {
  // The overlay writer opens its files without creating directories, so they must exist first.
  std::filesystem::create_directories(dir / "region");
  std::filesystem::create_directories(dir / "chargers");
  std::filesystem::create_directories(dir / "search");
  DemoRegion demo;

  PartitionedRegionOptions region;
  // 120 steps of 120 m are 14.4 km, about 0.13 degrees of latitude and 0.19 of longitude here; the
  // stations and places below lie within that distance north and east of the origin.
  region.lattice.rows = 120;
  region.lattice.cols = 120;
  region.lattice.origin_lat = 47.0;
  region.lattice.origin_lon = 10.0;
  region.lattice.spacing_m = 120.0;
  region.lattice.motorway_every = 60;
  region.lattice.link_every = 20;
  region.partition_rows = 2;
  region.partition_cols = 2;
  region.overlap = 4;
  demo.region = write_partitioned_region(dir / "region", region);

  struct Station {
    double lat, lon;
    float kw;
    const char* operator_name;
    const char* plugs;
    bool fast_dc;
  };
  const Station kStations[] = {
      {47.0120, 10.0210, 150.0f, "Lumivolt", "CCS", true},
      {47.0650, 10.0400, 50.0f, "Ostara Laden", "CCS, Type2", true},
      {47.1040, 10.1650, 22.0f, "Stadtwerke Fennbruck", "Type2", false},
      {47.0330, 10.1380, 300.0f, "Kestrel Volt", "CCS", true},
      {47.0880, 10.0950, 11.0f, "Brightmoor Charge", "Type2", false},
      {47.0540, 10.1820, 120.0f, "Tarvelo", "CCS", true},
  };
  std::vector<ChargerEntry> stations;
  std::int64_t id = 1;
  for (const Station& s : kStations) {
    ChargerEntry e;
    e.id = id++;
    e.source = "demo";
    e.lat = s.lat;
    e.lon = s.lon;
    e.power_kw = s.kw;
    e.operator_name = s.operator_name;
    e.plug_types = s.plugs;
    e.is_fast_dc = s.fast_dc;
    // From 22 kW up, a station without fast DC counts as fast AC, so the 22 kW entry does and the
    // 11 kW one does not.
    e.is_fast_ac = !s.fast_dc && s.kw >= 22.0f;
    stations.push_back(e);
  }
  demo.charger_manifest = dir / "chargers" / "charger-overlay-manifest.json";
  write_charger_overlay(demo.charger_manifest, stations);

  const std::vector<SearchDoc> places = {
      {.id = 1, .latitude = 47.0105f, .longitude = 10.0190f, .kind_code = 1, .text = "Marktplatz"},
      {.id = 2, .latitude = 47.1100f, .longitude = 10.1700f, .kind_code = 1, .text = "Bahnhof Nord"},
      {.id = 3, .latitude = 47.0600f, .longitude = 10.0900f, .kind_code = 2, .text = "Rathaus"},
      {.id = 4, .latitude = 47.0300f, .longitude = 10.1500f, .kind_code = 3, .text = "Seeweg 12"},
      {.id = 5, .latitude = 47.0950f, .longitude = 10.0300f, .kind_code = 3, .text = "Bergstrasse 4"},
      {.id = 6, .latitude = 47.0450f, .longitude = 10.1150f, .kind_code = 2, .text = "Zollhaus"},
  };
  demo.search = write_search_index(dir / "search", places);
  return demo;
}

}  // namespace vantrel::fixtures
