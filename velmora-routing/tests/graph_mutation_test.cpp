// Randomly corrupted graph files either fail to open with an error or open and
// can be walked completely without reading outside the mapping (run under the
// sanitizers, which turn any stray read into a failure).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "graph_test_support.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace {

using namespace vantrel::fixtures;
using velmora_routing::InEdge;
using velmora_routing::MappedGraph;

// Route searches in every mode between a few node pairs: the paths they return
// must name nodes of the graph. The budget keeps each search short.
std::uint64_t search(const MappedGraph& g, std::uint64_t& sink) {
  const std::uint32_t n = g.node_count();
  // Keeps n − 1 in the pairs below from wrapping around when the graph has no nodes.
  if (n == 0) return 0;
  // Static, so that the profile is built once and not again for each opened file.
  static const auto profile = velmora_routing::RoutingProfile::by_name_with_config("car-fast", {});
  std::uint64_t broken = 0;
  const auto check = [&](const auto& found) {
    if (!found) return;
    // Each comparison adds 0 or 1, so broken grows by one per path node outside the graph. A
    // search that finds no route is a valid result and counts nothing.
    for (const std::uint32_t v : found->path) broken += v >= n;
    sink += found->pops;
  };
  const std::uint32_t pairs[][2] = {{0, n - 1}, {n / 2, 0}, {n - 1, n / 3}};
  for (const auto& [s, t] : pairs) {
    check(velmora_routing::find_route_bidirectional(g, s, t, profile, 20'000));
    check(velmora_routing::find_route_with_approach(g, s, t, profile, 20'000, std::nullopt));
    // An approach from the source of one of s's incoming edges selects the turn-aware search.
    for (const InEdge in : g.in_edges(s)) {
      if (in.source < n) check(velmora_routing::find_route_with_approach(g, s, t, profile, 20'000, g.node_osm_id(in.source)));
      sink += static_cast<std::uint64_t>(velmora_routing::uturn_cost(g, in.edge, s, t));
      break;
    }
  }
  return broken;
}

// Visits every node, edge, incoming edge and cell through the public accessors,
// and runs the grid queries and route searches.
// Returns the number of values the accessors promise to keep in range but did not.
std::uint64_t walk(const MappedGraph& g, std::uint64_t& sink) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t m = g.edge_count();
  std::uint64_t broken = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    sink += static_cast<std::uint64_t>(g.node_lat(v) + g.node_lon(v)) + static_cast<std::uint64_t>(g.node_osm_id(v));
    const auto range = g.out_edge_range(v);
    broken += range.first > range.end || range.end > m;
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      const auto edge = g.edge(e);
      sink += static_cast<std::uint64_t>(edge.length_m) + edge.extra + edge.highway.has_value();
      // A target outside the graph is not counted as broken, only not followed, whereas in_edges
      // below must deliver indices that can be used unchecked.
      if (edge.target < n) sink += static_cast<std::uint64_t>(g.node_lat(edge.target));
    }
    for (const InEdge in : g.in_edges(v)) {
      broken += in.source >= n || in.edge >= m;
      sink += g.edge(in.edge).target + static_cast<std::uint64_t>(g.node_osm_id(in.source));
    }
    sink += g.is_routable_any_direction(v) + g.is_routable_both_directions(v) + g.is_routable_outbound(v);
    sink += g.incoming_edge_idx_from_source_osm(v, g.node_osm_id(v)).value_or(0);
  }
  // Runs one index past the last cell on purpose, as the row and column calls after the loop do,
  // so the accessor also meets cells that do not exist.
  for (std::uint64_t c = 0; c <= g.cell_count(); ++c) {
    for (const std::uint32_t v : g.cell_nodes(c)) {
      broken += v >= n;
      sink += static_cast<std::uint64_t>(g.node_lat(v));
    }
  }
  sink += g.cell_nodes(g.grid_rows(), 0u).empty() + g.cell_nodes(0u, g.grid_cols()).empty();
  // Grid queries from a node's position and from the middle of the grid.
  const double lats[] = {n > 0 ? g.node_lat(0) : 0.0,
                         g.grid_min_lat() + 0.5 * static_cast<double>(g.cell_size_deg()) * g.grid_rows()};
  const double lons[] = {n > 0 ? g.node_lon(0) : 0.0,
                         g.grid_min_lon() + 0.5 * static_cast<double>(g.cell_size_deg()) * g.grid_cols()};
  for (int i = 0; i < 2; ++i) {
    const auto any = [&g](std::uint32_t v) { return g.is_routable_any_direction(v); };
    if (const auto hit = g.find_nearest(lats[i], lons[i], 5000.0, any)) broken += hit->node >= n;
    for (const auto& hit : g.find_within(lats[i], lons[i], 2000.0)) broken += hit.node >= n;
    if (const auto hit = g.find_nearest_corridor_aligned(lats[i], lons[i], 5000.0, lats[0], lons[0], 1.0))
      broken += hit->node >= n;
  }
  // Finding no routable node with that id is not an error: the fallback 0 is in range because n >
  // 0.
  if (n > 0) broken += g.find_routable_node_by_osm_id(g.node_osm_id(n - 1)).value_or(0) >= n;
  for (const auto& [from, to] : g.restriction_pairs()) sink += from ^ to;
  for (const auto& t : g.restriction_triples()) sink += static_cast<std::uint64_t>(t[0] ^ t[1] ^ t[2]);
  return broken + search(g, sink);
}

// Makes damaged copies of one valid file. Each next() starts from the intact bytes, so damage does
// not add up between copies, but the random state carries on: to get the third copy again, use the
// same seed and call next() three times. Another standard library may draw other numbers from the
// distributions. The base file is held by reference and must outlive the mutator.
class Mutator {
public:
  Mutator(const GraphFile& base, std::uint64_t seed) : base_(base), rng_(seed) {}

  std::vector<std::uint8_t> next() {
    std::vector<std::uint8_t> bytes = base_.bytes;
    const int operations = pick(1, 4);
    // A cut to zero length ends the loop early, since pick_pos needs a size of at least 1.
    for (int i = 0; i < operations && !bytes.empty(); ++i) {
      // The ten values are equally likely: 3 and 4 both change a 64-bit offset, and 5 to 9 fall to
      // default, so half of the operations aim at a 32-bit field.
      switch (pick(0, 9)) {
        case 0: bytes[pick_pos(bytes.size())] = static_cast<std::uint8_t>(rng_()); break;
        case 1: bytes.resize(pick_pos(bytes.size() + 1)); break;
        case 2: bytes.resize(bytes.size() + pick(1, 64), static_cast<std::uint8_t>(rng_())); break;
        case 3:
        case 4: put_u64_at(bytes, pick(0, 1) == 0 ? kHeaderRestrictionOffset : kHeaderReverseCsrOffset,
                           nasty_u64(bytes.size()));
          break;
        default: put_u32_at(bytes, interesting_u32_position(bytes.size()), nasty_u32(bytes)); break;
      }
    }
    return bytes;
  }

private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Yields 0 to size − 1. A size of 0 would wrap to the largest u64, hence the max(…, 1) around
  // the computed record counts below.
  std::uint64_t pick_pos(std::uint64_t size) { return std::uniform_int_distribution<std::uint64_t>(0, size - 1)(rng_); }

  // A u32 field: the header counts and grid, or any field of a section that the
  // reader trusts only within bounds (first_out, targets, cells, RCSR, MCCM, TREF).
  std::uint64_t interesting_u32_position(std::uint64_t size) {
    // These offsets describe the intact base file, so they may lie beyond the end of a copy that
    // was already cut; put_u32_at then drops the write.
    const GraphLayout& l = base_.layout;
    switch (pick(0, 7)) {
      // Header words at bytes 4 to 60. The word at 0 is left out, and the node records begin at
      // 64.
      case 0: return 4 * static_cast<std::uint64_t>(pick(1, 15));
      case 1: return 64 + l.node_record_size * pick_pos(std::max<std::uint64_t>((l.osm_ids - 64) / l.node_record_size, 1)) + 8;
      case 2: return l.edges + l.edge_record_size * pick_pos(std::max<std::uint64_t>((l.cell_starts - l.edges) / l.edge_record_size, 1));
      case 3: return l.cell_starts + 4 * pick_pos(std::max<std::uint64_t>((l.long_lengths - l.cell_starts) / 4, 1));
      // An offset of 0 means the base file lacks the block; the position then comes from anywhere
      // in the copy and need not be aligned.
      case 4: return l.restriction_block != 0 ? l.restriction_block + 4 * pick_pos(8) : pick_pos(size);
      // The block is taken to reach up to mccm; without one, only its first 64 bytes, 16 words,
      // are used.
      case 5: return l.rcsr != 0 ? l.rcsr + 4 * pick_pos(std::max<std::uint64_t>((l.mccm != 0 ? l.mccm - l.rcsr : 64) / 4, 1)) : pick_pos(size);
      case 6: return l.mccm != 0 ? l.mccm + 4 * pick_pos(3) : pick_pos(size);
      default: return l.tref != 0 ? l.tref + 4 * pick_pos(6) : pick_pos(size);
    }
  }

  std::uint32_t nasty_u32(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t n = 0;
    std::uint32_t m = 0;
    std::memcpy(&n, bytes.data() + 8, 4);
    std::memcpy(&m, bytes.data() + 12, 4);
    // The counts are tried with their direct neighbours to hit off-by-one checks. In unsigned
    // arithmetic n − 1 becomes 0xffffffff when n is 0.
    const std::uint32_t values[] = {0, 1, n - 1, n, n + 1, m - 1, m, m + 1, 0x7fffffffu, 0x80000000u, 0xffffffffu,
                                    static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(rng_())};
    return values[pick(0, std::size(values) - 1)];
  }

  std::uint64_t nasty_u64(std::uint64_t size) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Offsets near the top catch bounds checks that add a length and overflow: (top − 7) + 8 is 0.
    // The layout offsets can instead point at the start of a different section.
    const std::uint64_t values[] = {0, size - 1, size, size + 8, top, top - 7, top - 11, top - 15, 1ull << 63,
                                    base_.layout.base_file_end, base_.layout.rcsr, base_.layout.mccm, rng_()};
    return values[pick(0, std::size(values) - 1)];
  }

  static void put_u32_at(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint32_t value) {
    if (pos + 4 <= bytes.size()) put_u32(bytes, pos, value);
  }
  static void put_u64_at(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint64_t value) {
    if (pos + 8 <= bytes.size()) put_u64(bytes, pos, value);
  }

  const GraphFile& base_;
  std::mt19937_64 rng_;
};

GraphModel lattice_model(std::uint32_t version) {
  GraphModel model = make_road_lattice({.rows = 7,
                                      .cols = 6,
                                      .secondary_every = 2,
                                      .primary_every = 4,
                                      .motorway_every = 4,
                                      .link_every = 3,
                                      .nodes_per_cell = 4});
  // Only the version changes between calls; the lattice parameters stay the same.
  model.version = version;
  model.pairs = {{1, 2}, {4, 3}};
  return model;
}

// Tries 6 versions × 2 models × 600 copies = 7,200 files, all written to one path. The graph lives
// inside the loop body, so it is destroyed before the next copy overwrites its file. A rejected
// copy only has to return an error, whichever it is; an opened one must get through walk() with no
// value out of range.
TEST(GraphMutation, CorruptedFilesFailCleanlyOrWalkWithinBounds) {
  constexpr int kCopiesPerFile = 600;
  ScratchDir dir;
  const auto path = dir.path() / "mutated.vlmr";
  std::uint64_t sink = 0;
  int opened = 0;
  int rejected = 0;
  for (std::uint32_t version = 1; version <= 6; ++version) {
    auto small = graph_test::small_model(version);
    small.tref = Block::Valid;
    for (const GraphModel& model : {small, lattice_model(version)}) {
      const GraphFile base = write_graph(model);
      // The seed changes with the version and the node count: version 3 with 42 nodes would give
      // 3042.
      Mutator mutator(base, 1000 * version + model.nodes.size());
      for (int copy = 0; copy < kCopiesPerFile; ++copy) {
        const auto bytes = mutator.next();
        ASSERT_TRUE(save_bytes(path, bytes).has_value());
        auto graph = MappedGraph::open(path);
        if (!graph) {
          ++rejected;
          continue;
        }
        ++opened;
        // The message is enough to rebuild the failing file: version and node count give the seed,
        // and the copy number tells how many next() calls came before it.
        ASSERT_EQ(walk(*graph, sink), 0u) << fmt::format("version {}, {} nodes, copy {}", version, model.nodes.size(), copy);
      }
    }
  }
  // Both outcomes occur often enough for the run to mean something.
  EXPECT_GT(opened, 1000);
  EXPECT_GT(rejected, 100);
  // Recording part of sink gives the values read during the walks a visible use, so the reads are
  // not dropped as dead code.
  RecordProperty("sink", static_cast<int>(sink & 0xff));
}

}  // namespace
