// Lazily filled per-graph edge cost tables.

#include "edge_cost_table.hpp"

#include <new>

namespace velmora_routing::search_detail {

EdgeCostTable::EdgeCostTable(std::size_t edges)
    : slots_(static_cast<std::uint64_t*>(std::calloc(edges == 0 ? 1 : edges, sizeof(std::uint64_t)))) {
  if (!slots_) throw std::bad_alloc();
}

PriceTables EdgeCostTables::tables_for(const EdgeCoster::PriceKey& key) {
  const std::lock_guard lock(mutex_);
  for (const Entry& e : tables_) {
    if (e.key == key) return {e.forward.get(), e.backward.get()};
  }
  if (tables_.size() >= kMaxTables) return {};
  Entry& e = tables_.emplace_back();
  e.key = key;
  e.forward = std::make_unique<EdgeCostTable>(edges_);
  if (in_entries_ > 0) e.backward = std::make_unique<EdgeCostTable>(in_entries_);
  return {e.forward.get(), e.backward.get()};
}

}  // namespace velmora_routing::search_detail
