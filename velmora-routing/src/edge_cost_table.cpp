// Lazily filled per-graph edge cost tables.

#include "edge_cost_table.hpp"

#include <new>

namespace velmora_routing::search_detail {

EdgeCostTable::EdgeCostTable(std::size_t edges)
    : slots_(static_cast<std::uint32_t*>(std::calloc(edges == 0 ? 1 : edges, sizeof(std::uint32_t)))) {
  if (!slots_) throw std::bad_alloc();
}

const EdgeCostTable* EdgeCostTables::table_for(const EdgeCoster::PriceKey& key) {
  const std::lock_guard lock(mutex_);
  for (const Entry& e : tables_) {
    if (e.key == key) return e.table.get();
  }
  if (tables_.size() >= kMaxTables) return nullptr;
  tables_.push_back({key, std::make_unique<EdgeCostTable>(edges_)});
  return tables_.back().table.get();
}

}  // namespace velmora_routing::search_detail
