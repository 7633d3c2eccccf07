/*
 * Writes small JSON artifacts for tests: a routing manifest with its partitions, and a charger
 * overlay made of a manifest plus a records file. The writers build a JSON value in memory and
 * pass its text to one helper that throws if the file cannot be written; the target directory must
 * already exist. Labels and timestamps are constants, so equal input gives equal text. Stations
 * come from the caller, who can take them from a seeded generator.
 */
#include "fixtures/artifact_writer.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vantrel::fixtures {
namespace {

using nlohmann::json;

// Closing before the check flushes the buffer, so a full disk is caught as well as a failed open;
// either one leaves the stream in a failed state.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

json station_json(const ChargerEntry& s) {
  json j = {{"id", s.id}, {"source", s.source}, {"lat", s.lat}, {"lon", s.lon},
            {"is_fast_ac", s.is_fast_ac}, {"is_fast_dc", s.is_fast_dc}};
  // Unset optional fields are left out rather than written as null.
  if (s.power_kw) j["power_kw"] = *s.power_kw;
  if (s.operator_name) j["operator"] = *s.operator_name;
  if (s.network) j["network"] = *s.network;
  if (s.plug_types) j["plug_types"] = *s.plug_types;
  if (s.nearest_node_id) j["nearest_node_id"] = *s.nearest_node_id;
  if (!s.connectors.empty()) {
    json offers = json::array();
    for (const ConnectorEntry& c : s.connectors) {
      offers.push_back({{"plug", c.plug}, {"count", c.count}, {"power_kw", c.power_kw}});
    }
    j["connector_offers"] = std::move(offers);
  }
  return j;
}

}  // namespace

void write_routing_manifest(const std::filesystem::path& path, const std::string& coarse_graph_file,
                            std::span<const routing_store::PartitionMeta> partitions) {
  // Starting from an explicit array makes an empty list come out as [] and not null, which
  // load_manifest rejects for partitions.
  json parts = json::array();
  for (const routing_store::PartitionMeta& p : partitions) {
    parts.push_back({{"id", p.id}, {"file", p.file}, {"min_lat", p.min_lat}, {"min_lon", p.min_lon},
                     {"max_lat", p.max_lat}, {"max_lon", p.max_lon}, {"node_count", p.node_count},
                     {"edge_count", p.edge_count}});
  }
  const json manifest = {{"schema_version", 1},
                         {"created_at", "2024-01-01T00:00:00Z"},
                         {"batch_id", 1},
                         {"source_label", "fixture"},
                         {"region_label", "fixture"},
                         {"target_db", "fixture"},
                         {"graph_file", coarse_graph_file},
                         {"coarse_graph_file", coarse_graph_file},
                         {"partitions", std::move(parts)}};
  write_text(path, manifest.dump(2));
}

std::string charger_records_json(std::span<const ChargerEntry> stations) {
  json records = json::array();
  for (const ChargerEntry& s : stations) records.push_back(station_json(s));
  return records.dump(1);
}

void write_charger_overlay(const std::filesystem::path& manifest_path, std::span<const ChargerEntry> stations,
                           const std::string& records_name) {
  // The records go beside the manifest, which refers to them by bare name, so the pair can be
  // moved together.
  write_text(manifest_path.parent_path() / records_name, charger_records_json(stations));
  const json manifest = {{"schema_version", 1},
                         {"created_at", "2024-01-01T00:00:00Z"},
                         {"source_label", "fixture"},
                         {"target_db", "fixture"},
                         {"overlay_file", records_name}};
  write_text(manifest_path, manifest.dump(2));
}

// One roll r from 0 to 99 decides which fields a station gets, so the fields are correlated. For r
// = 12 that means 71.5 kW, no operator, network Roamgate, plugs Type2, fast DC, one ccs and two
// type2 connectors, and no nearest node.
std::vector<ChargerEntry> generate_chargers(std::size_t count, std::uint64_t seed) {
  static const char* const kOperators[] = {"Lumivolt",     "Ostara Laden",         "Brightmoor Charge",
                                           "Kestrel Volt", "Stadtwerke Fennbruck", "Tarvelo"};
  static const char* const kNetworks[] = {"Roamgate", "Plugtrail", "Chargelink Exchange"};
  static const char* const kPlugs[] = {"Type2, CCS", "CCS", "Type2", "CHAdeMO, CCS, Type2", "Schuko, Type 2"};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lat(45.5, 55.0);
  std::uniform_real_distribution<double> lon(5.5, 17.0);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<ChargerEntry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ChargerEntry s;
    s.id = static_cast<std::int64_t>(i) + 1;
    s.source = "fixture";
    s.lat = lat(rng);
    s.lon = lon(rng);
    const int r = pick(rng);
    if (r < 70) s.power_kw = static_cast<float>(11 + r * 5) + 0.5f;
    if (r % 3 != 0) s.operator_name = kOperators[r % 6];
    if (r % 4 == 0) s.network = kNetworks[r % 3];
    if (r < 90) s.plug_types = kPlugs[r % 5];
    s.is_fast_dc = r % 2 == 0;
    s.is_fast_ac = r % 5 == 0;
    if (r < 60) s.connectors.push_back({"ccs", static_cast<std::uint32_t>(1 + r % 4), 150.0f});
    if (r < 30) s.connectors.push_back({"type2", 2, 22.0f});
    // This extra draw happens for odd r only and moves the generator on, so adding, removing or
    // reordering a draw changes the stations that follow for the same seed.
    if (r % 2 == 1) s.nearest_node_id = static_cast<std::int64_t>(rng() % 10'000'000);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vantrel::fixtures
