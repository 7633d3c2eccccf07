/*
 * Writes one road lattice as a set of graph files: a coarse graph, a grid of overlapping tiles and
 * a manifest that lists them. The whole lattice is built once in memory, and each smaller graph is
 * cut from it by marking nodes and renumbering what remains. Node ids are kept in each cut, so a
 * junction in two tiles can be matched by id although its index differs. The manifest is written
 * last, after the graphs it names.
 */
#include "fixtures/partitioned_region.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

namespace vantrel::fixtures {
namespace {

// Marks a node that is not kept; no new index can reach this value in practice.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Turns a failed save into an exception, so a half-written region is not returned as usable.
void save(const std::filesystem::path& path, const GraphModel& model) {
  if (auto saved = save_graph(path, model); !saved) throw std::runtime_error(saved.error().message());
}

// The nodes marked in `keep` (in index order) as a graph of their own: the
// edges with both ends kept that `keep_edge` accepts, the turn bans wholly
// inside, a grid around its nodes.
template <class KeepEdge>
GraphModel subgraph(const GraphModel& whole, const std::vector<bool>& keep, KeepEdge keep_edge) {
  GraphModel part;
  part.version = whole.version;
  // Copied whole, because long edges hold an index into this table and those indexes must stay
  // valid.
  part.long_lengths = whole.long_lengths;
  std::vector<std::uint32_t> renumber(whole.nodes.size(), kNone);
  for (std::size_t v = 0; v < whole.nodes.size(); ++v) {
    if (!keep[v]) continue;
    renumber[v] = static_cast<std::uint32_t>(part.nodes.size());
    part.nodes.push_back(whole.nodes[v]);
  }
  for (const EdgeSpec& e : whole.edges) {
    // The lookups are unchecked, so both ends of each edge must be nodes of the whole graph.
    if (renumber[e.source] == kNone || renumber[e.target] == kNone || !keep_edge(e)) continue;
    EdgeSpec copy = e;
    copy.source = renumber[e.source];
    copy.target = renumber[e.target];
    part.edges.push_back(copy);
  }
  // Puts the edges in source order, which lets the writer skip its own reordering. The sort is
  // stable, so edges of one node keep their sequence.
  std::stable_sort(part.edges.begin(), part.edges.end(),
                   [](const EdgeSpec& a, const EdgeSpec& b) { return a.source < b.source; });
  std::unordered_set<std::int64_t> ids;
  for (const NodeSpec& node : part.nodes) ids.insert(node.osm_id);
  for (const auto& triple : whole.triples) {
    // Triples name nodes by id and need no renumbering, but a ban is kept only if its three nodes
    // are all in the part.
    if (ids.contains(triple[0]) && ids.contains(triple[1]) && ids.contains(triple[2])) part.triples.push_back(triple);
  }
  fit_grid(part, whole.cell_size_deg);
  return part;
}

// The lattice rows [r0, r1) × columns [c0, c1).
GraphModel cut(const GraphModel& whole, std::uint32_t cols, std::uint32_t r0, std::uint32_t r1, std::uint32_t c0,
              std::uint32_t c1) {
  std::vector<bool> keep(whole.nodes.size(), false);
  for (std::uint32_t r = r0; r < r1; ++r) {
    // This is the same row-by-row numbering that the lattice builder uses for its nodes, so cols
    // must be the full lattice width.
    for (std::uint32_t c = c0; c < c1; ++c) keep[std::size_t{r} * cols + c] = true;
  }
  return subgraph(whole, keep, [](const EdgeSpec&) { return true; });
}

// Motorways, their links, primary and secondary roads (highway codes 0–6).
bool is_main_road(const EdgeSpec& e) { return e.highway_code <= 6; }

// Nodes that touch no main road are dropped too, so the coarse graph has no isolated residential
// junctions.
GraphModel main_roads(const GraphModel& whole) {
  std::vector<bool> keep(whole.nodes.size(), false);
  for (const EdgeSpec& e : whole.edges) {
    if (is_main_road(e)) keep[e.source] = keep[e.target] = true;
  }
  return subgraph(whole, keep, is_main_road);
}

}  // namespace

PartitionedRegion write_partitioned_region(const std::filesystem::path& dir, const PartitionedRegionOptions& options) {
  const RoadLatticeOptions& lattice = options.lattice;
  if (options.partition_rows == 0 || options.partition_cols == 0 || options.partition_rows > lattice.rows ||
      options.partition_cols > lattice.cols) {
    throw std::invalid_argument("partition grid finer than the lattice");
  }
  const GraphModel whole = make_road_lattice(lattice);
  PartitionedRegion region;
  region.manifest = dir / options.manifest_file;
  region.coarse = dir / options.coarse_file;
  if (options.coarse_main_roads_only) {
    save(region.coarse, main_roads(whole));
    region.whole = dir / options.whole_file;
    save(region.whole, whole);
  } else {
    save(region.coarse, whole);
    region.whole = region.coarse;
  }

  // Splits total into even parts and widens each by the overlap, kept within the lattice. For 90
  // rows, 3 parts and an overlap of 3 the ranges are [0, 33), [27, 63) and [57, 90). The product
  // is taken in 64 bits so it cannot wrap, and the comparison keeps the unsigned subtraction from
  // going below zero.
  const auto span = [&](std::uint32_t k, std::uint32_t parts, std::uint32_t total) {
    const std::uint32_t lo = static_cast<std::uint32_t>(std::uint64_t{k} * total / parts);
    const std::uint32_t hi = static_cast<std::uint32_t>(std::uint64_t{k + 1} * total / parts);
    return std::pair{lo > options.overlap ? lo - options.overlap : 0u, std::min(total, hi + options.overlap)};
  };
  for (std::uint32_t i = 0; i < options.partition_rows; ++i) {
    for (std::uint32_t j = 0; j < options.partition_cols; ++j) {
      const auto [r0, r1] = span(i, options.partition_rows, lattice.rows);
      const auto [c0, c1] = span(j, options.partition_cols, lattice.cols);
      GraphModel part = cut(whole, lattice.cols, r0, r1, c0, c1);
      // Both indexes must be odd. With the small options that is only p1-1, which loses its one
      // ban, at row 54, column 54.
      if (options.strip_triples_from_odd_partitions && i % 2 == 1 && j % 2 == 1) part.triples.clear();
      routing_store::PartitionMeta entry;
      entry.id = fmt::format("p{}-{}", i, j);
      entry.file = entry.id + ".vlmr";
      // Starts inside out so that the first node sets all four bounds. They are the extent of the
      // tile's own nodes, overlap included.
      entry.min_lat = std::numeric_limits<double>::max();
      entry.min_lon = std::numeric_limits<double>::max();
      entry.max_lat = std::numeric_limits<double>::lowest();
      entry.max_lon = std::numeric_limits<double>::lowest();
      for (const NodeSpec& node : part.nodes) {
        entry.min_lat = std::min<double>(entry.min_lat, node.lat);
        entry.min_lon = std::min<double>(entry.min_lon, node.lon);
        entry.max_lat = std::max<double>(entry.max_lat, node.lat);
        entry.max_lon = std::max<double>(entry.max_lon, node.lon);
      }
      entry.node_count = part.nodes.size();
      entry.edge_count = part.edges.size();
      // The directory must exist already, since saving does not create it.
      save(dir / entry.file, part);
      region.partitions.push_back(std::move(entry));
    }
  }
  write_routing_manifest(region.manifest, options.coarse_file, region.partitions);
  return region;
}

// 3 × 3 tiles over 8100 junctions. Motorways run along rows 22 and 67, so the tiles in the top and
// bottom bands hold one each.
PartitionedRegionOptions small_partitioned_region_options() {
  PartitionedRegionOptions o;
  o.lattice.rows = 90;
  o.lattice.cols = 90;
  o.lattice.spacing_m = 400.0;  // some 36 km across
  o.lattice.secondary_every = 6;
  o.lattice.primary_every = 18;
  o.lattice.motorway_every = 45;
  o.lattice.link_every = 15;
  o.partition_rows = 3;
  o.partition_cols = 3;
  o.overlap = 3;
  o.coarse_main_roads_only = true;
  o.strip_triples_from_odd_partitions = true;
  return o;
}

// 2240 × 2240 is just over five million junctions. An inner tile spans 448 rows plus 4 on each
// side, 456 in all.
PartitionedRegionOptions large_partitioned_region_options() {
  PartitionedRegionOptions o;
  o.lattice.rows = 2240;
  o.lattice.cols = 2240;
  o.lattice.spacing_m = 120.0;
  o.partition_rows = 5;
  o.partition_cols = 5;
  o.overlap = 4;
  o.coarse_main_roads_only = true;
  return o;
}

}  // namespace vantrel::fixtures
