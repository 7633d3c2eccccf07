/*
 * Finds the box around all partitions, then draws each station's position, plugs, power and
 * operator in turn from one generator with a fixed seed. An added or reordered draw therefore
 * changes the stations that follow.
 */
#pragma once
// Charging stations spread evenly over a partitioned region, with assorted plugs,
// powers and operators, for the EV benchmarks. The same count gives the same stations.

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/partitioned_region.hpp"

namespace vantrel::bench {

inline std::vector<fixtures::ChargerEntry> stations_over(const fixtures::PartitionedRegion& region, std::size_t count) {
  // The bounds start inverted so that the first partition replaces them. The region needs at least
  // one partition, or the distributions below get a minimum above their maximum.
  double min_lat = 90, max_lat = -90, min_lon = 180, max_lon = -180;
  for (const auto& p : region.partitions) {
    min_lat = std::min(min_lat, p.min_lat);
    max_lat = std::max(max_lat, p.max_lat);
    min_lon = std::min(min_lon, p.min_lon);
    max_lon = std::max(max_lon, p.max_lon);
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(min_lat, max_lat);
  std::uniform_real_distribution<double> lon(min_lon, max_lon);
  const char* plugs[] = {"CCS, Type2", "Type2", "CCS", "CHAdeMO, CCS", "Type2, CHAdeMO"};
  const float powers[] = {11.0f, 22.0f, 50.0f, 150.0f, 300.0f, 0.0f};
  std::vector<fixtures::ChargerEntry> stations;
  for (std::size_t i = 0; i < count; ++i) {
    fixtures::ChargerEntry c;
    c.id = static_cast<std::int64_t>(i + 1);
    c.lat = lat(rng);
    c.lon = lon(rng);
    c.plug_types = plugs[rng() % std::size(plugs)];
    // The 0 entry stands for an unknown power: about one station in six keeps power_kw unset.
    if (const float kw = powers[rng() % std::size(powers)]; kw > 0) c.power_kw = kw;
    // About a third of the stations get one of 40 operator names, numbered 0 to 39.
    if (rng() % 3 == 0) c.operator_name = "Operator " + std::to_string(rng() % 40);
    stations.push_back(std::move(c));
  }
  return stations;
}

}  // namespace vantrel::bench
