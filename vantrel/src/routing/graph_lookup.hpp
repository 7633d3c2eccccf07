#pragma once
// Lookups on a mapped graph shared by the routing runtime: many OSM node ids in
// one pass over the nodes, and the edge that joins two consecutive path nodes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/common/error.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::routing {

// For each id, the node MappedGraph::find_routable_node_by_osm_id would give
// (the lowest index with that id that is routable in any direction), or none.
// Costs one pass over the nodes plus O(k log k) for k ids, and stops early once
// every distinct id is resolved. The pass has a mapped-file guard of its own
// (see mapped_file_guard.hpp), so that a graph file truncated under it gives
// the error kGraphFileChanged and the lookup's storage is freed as usual.
common::Result<std::vector<std::optional<std::uint32_t>>> resolve_routable_osm_ids(
    const velmora_routing::MappedGraph& graph, std::span<const std::int64_t> osm_ids);

// The first out-edge of `from`, in stored order, whose target is `to`.
std::optional<std::uint32_t> first_edge_between(const velmora_routing::MappedGraph& graph, std::uint32_t from,
                                                std::uint32_t to);

}  // namespace vantrel::routing
