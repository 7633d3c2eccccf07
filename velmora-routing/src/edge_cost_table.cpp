// Lazily filled per-graph edge cost tables.

#include "edge_cost_table.hpp"

#include <new>

namespace velmora_routing::search_detail {

EdgeCostTable::EdgeCostTable(std::size_t edges) : slots_(edges) {}

PriceTables EdgeCostTables::tables_for(const EdgeCoster::PriceKey& key) {
  const std::lock_guard lock(mutex_);
  if (const PriceTables* known = find(key)) return *known;
  return add(key);
}

const PriceTables* EdgeCostTables::find(const EdgeCoster::PriceKey& key) {
  for (const Entry& e : tables_) {
    if (e.key == key) return &e.tables;
  }
  return nullptr;
}

PriceTables EdgeCostTables::add(const EdgeCoster::PriceKey& key) {
  if (tables_.size() >= kMaxTables) return {};
  Entry& e = tables_.emplace_back();
  e.key = key;
  e.forward = std::make_unique<EdgeCostTable>(edges_);
  if (in_entries_ > 0) e.backward = std::make_unique<EdgeCostTable>(in_entries_);
  e.tables = {e.forward.get(), e.backward.get()};
  return e.tables;
}

}  // namespace velmora_routing::search_detail
