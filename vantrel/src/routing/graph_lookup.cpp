/*
 * Resolves OSM node ids to node indices by turning the search round: the ids are sorted and made
 * unique, then the graph's nodes are walked once and each is checked against them. Results gather
 * in a vector parallel to the sorted ids and are spread back over the caller's order at the end. A
 * separate linear scan finds the edge between two nodes.
 */
#include "routing/graph_lookup.hpp"

#include <algorithm>
#include <bit>

#include "routing/mapped_file_guard.hpp"

namespace vantrel::routing {

common::Result<std::vector<std::optional<std::uint32_t>>> resolve_routable_osm_ids(
    const velmora_routing::MappedGraph& graph, std::span<const std::int64_t> osm_ids) {
  std::vector<std::int64_t> keys(osm_ids.begin(), osm_ids.end());
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::optional<std::uint32_t>> found(keys.size());

  if (!keys.empty()) {
    // A two-probe bit filter with about 32 bits per id, small enough to stay in
    // cache: nearly every node is dismissed by it without a binary search.
    const unsigned bits_log2 = std::clamp<unsigned>(std::bit_width(keys.size() * 32 - 1), 10u, 26u);
    const std::uint64_t mask = (std::uint64_t{1} << bits_log2) - 1;
    const auto probes = [bits_log2, mask](std::int64_t id) {
      const std::uint64_t h = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull;
      // The two probes are the top `bits_log2` bits of the hash and the next `bits_log2` below
      // them. The cap of 26 keeps the second shift from going negative (64 - 52 = 12).
      return std::pair<std::size_t, std::size_t>(h >> (64 - bits_log2), (h >> (64 - 2 * bits_log2)) & mask);
    };
    // 64 bits per word: 100 ids give bit_width(3199) = 12, so 4096 bits in 64 words.
    std::vector<std::uint64_t> filter(std::size_t{1} << (bits_log2 - 6), 0);
    const auto test = [&filter](std::size_t bit) { return (filter[bit >> 6] >> (bit & 63) & 1u) != 0; };
    for (const std::int64_t id : keys) {
      const auto [a, b] = probes(id);
      filter[a >> 6] |= std::uint64_t{1} << (a & 63);
      filter[b >> 6] |= std::uint64_t{1} << (b & 63);
    }

    // The only reads of the mapping, and they allocate nothing: a fault in them
    // comes back to this frame, whose vectors are then freed as usual.
    auto walked = guard_mapped_reads([&]() -> common::Result<void> {
      std::size_t remaining = keys.size();
      const std::uint32_t n = graph.node_count();
      for (std::uint32_t v = 0; v < n && remaining > 0; ++v) {
        const std::int64_t id = graph.node_osm_id(v);
        const auto [a, b] = probes(id);
        if (!test(a) || !test(b)) continue;
        // The filter can pass an id that was not asked for, so only this search decides.
        const auto at = std::ranges::lower_bound(keys, id);
        if (at == keys.end() || *at != id) continue;
        auto& slot = found[static_cast<std::size_t>(at - keys.begin())];
        // Several nodes may share an id. Skipping a filled slot keeps the lowest index and counts
        // each id once in `remaining`; an unroutable node leaves the slot open for a later one.
        if (slot || !graph.is_routable_any_direction(v)) continue;
        slot = v;
        --remaining;
      }
      return {};
    });
    if (!walked) return common::fail(std::move(walked.error()));
  }

  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(osm_ids.size());
  for (const std::int64_t id : osm_ids) {
    // Each id is in `keys`, so the search needs no end check; repeated ids get the same node.
    out.push_back(found[static_cast<std::size_t>(std::ranges::lower_bound(keys, id) - keys.begin())]);
  }
  return out;
}

std::optional<std::uint32_t> first_edge_between(const velmora_routing::MappedGraph& graph, std::uint32_t from,
                                                std::uint32_t to) {
  const auto range = graph.out_edge_range(from);
  for (std::uint32_t e = range.first; e < range.end; ++e) {
    if (graph.edge(e).target == to) return e;
  }
  return std::nullopt;
}

}  // namespace vantrel::routing
