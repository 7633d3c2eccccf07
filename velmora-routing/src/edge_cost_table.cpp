// Lazily filled per-graph edge cost tables.

#include "edge_cost_table.hpp"

namespace velmora_routing::search_detail {

// The copy handed back stays usable after the lock is released: its pointers lead to tables owned
// through unique_ptr, which stay put when tables_ grows and moves its entries.
PriceTables EdgeCostTables::tables_for(const EdgeCoster::PriceKey& key, const StateIndex* states) {
  const std::lock_guard lock(mutex_);
  if (const PriceTables* known = find(key, states)) return *known;
  return add(key, states);
}

const PriceTables* EdgeCostTables::find(const EdgeCoster::PriceKey& key, const StateIndex* states) {
  for (const Entry& e : tables_) {
    if (e.key != key) continue;
    // A table made before the graph's states were numbered learns them now.
    if (states != nullptr && e.forward_states) e.forward_states->set_states(*states);
    return &e.tables;
  }
  return nullptr;
}

PriceTables EdgeCostTables::add(const EdgeCoster::PriceKey& key, const StateIndex* states) {
  // With eight price sets held, a new one gets three null pointers, and PriceTables::out then
  // calls price(e) for each edge.
  if (tables_.size() >= kMaxTables) return {};
  Entry& e = tables_.emplace_back();
  e.key = key;
  if (with_states_) {
    e.forward_states = std::make_unique<StateCostTable>(edges_);
    if (states != nullptr) e.forward_states->set_states(*states);
  } else {
    e.forward = std::make_unique<EdgeCostTable>(edges_);
  }
  if (in_entries_ > 0) e.backward = std::make_unique<EdgeCostTable>(in_entries_);
  // One of the two forward pointers is null, and backward is too when in_entries_ is 0.
  e.tables = {e.forward_states.get(), e.forward.get(), e.backward.get()};
  return e.tables;
}

}  // namespace velmora_routing::search_detail
