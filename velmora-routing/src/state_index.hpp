#pragma once
// Dense numbers for the (previous OSM id, node) states of one graph. Such a
// state is entered over an edge into the node from a node with that OSM id, so
// it can be named by an incoming edge: the first entry of the node's incoming
// list whose source has that id (parallel edges, and nodes that share an OSM
// id, give one state). Every edge then knows the state it leads into, and a
// search keeps its labels in arrays indexed by state instead of a hash table.
//
// The numbering needs incoming lists that match the outgoing edges one to one,
// and out-edge ranges in node order (so an entry's source is the node whose
// range holds its edge); for a graph where they do not (a damaged file) none
// is built, and the searches keep their sparse table.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velmora_routing/graph.hpp"

namespace velmora_routing::search_detail {

class StateIndex {
public:
  // Set on an edge's entry when some OSM-triple ban ends with its two nodes.
  static constexpr std::uint32_t kMayBeBanned = 0x80000000u;
  static constexpr std::uint32_t kStateMask = 0x7FFFFFFFu;

  // Numbers the states of a graph seen through `g`, which offers node_count(),
  // edge_count(), osm_id(v), out_range(v) → (first, end), edge_target(e),
  // in_range(v) → (first, end) of incoming positions, in_entry(p) → InEdge and
  // triples() (sorted); false when the incoming lists do not match the edges.
  // Everything it allocates is this object's, and a new build reuses it: a
  // mapped graph file cut short under the build ends it by a jump that runs
  // no destructors (see SearchTables::states).
  template <class Graph>
  bool build(const Graph& g);

  // States are incoming positions 0 .. state_count() − 1, one per edge.
  std::uint32_t state_count() const { return static_cast<std::uint32_t>(state_of_edge_.size()); }
  // The state an edge leads into, with kMayBeBanned. State s is named by the
  // graph's incoming entry at position s (its edge and that edge's source).
  std::uint32_t entry_of_edge(std::uint32_t e) const { return state_of_edge_[e]; }

private:
  std::vector<std::uint32_t> state_of_edge_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ban_ends_;  // while building
};

template <class Graph>
bool StateIndex::build(const Graph& g) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t m = g.edge_count();
  if (m > kStateMask) return false;
  // (via, after) pairs of the bans, to mark the edges a ban can stop.
  ban_ends_.clear();
  for (const RestrictionTriple& t : g.triples()) ban_ends_.emplace_back(t[1], t[2]);
  std::sort(ban_ends_.begin(), ban_ends_.end());

  constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
  state_of_edge_.assign(m, kUnset);
  for (std::uint32_t v = 0; v + 1 < n; ++v) {
    if (g.out_range(v).first > g.out_range(v + 1).first) return false;
  }
  std::uint32_t positions = 0;
  for (std::uint32_t t = 0; t < n; ++t) {
    const auto [first, end] = g.in_range(t);
    if (first != positions) return false;
    for (std::uint32_t p = first; p < end; ++p) {
      const InEdge in = g.in_entry(p);
      if (in.source >= n || in.edge >= m || g.edge_target(in.edge) != t) return false;
      const auto [out_first, out_end] = g.out_range(in.source);
      if (in.edge < out_first || in.edge >= out_end) return false;
      if (state_of_edge_[in.edge] != kUnset) return false;
      const std::int64_t source_osm = g.osm_id(in.source);
      std::uint32_t state = p;
      for (std::uint32_t q = first; q < p; ++q) {
        if (g.osm_id(g.in_entry(q).source) == source_osm) {
          state = q;
          break;
        }
      }
      if (std::binary_search(ban_ends_.begin(), ban_ends_.end(), std::pair{source_osm, g.osm_id(t)})) {
        state |= kMayBeBanned;
      }
      state_of_edge_[in.edge] = state;
    }
    positions = end;
  }
  ban_ends_ = {};
  return positions == m;
}

}  // namespace velmora_routing::search_detail
