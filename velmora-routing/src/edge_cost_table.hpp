#pragma once
// Edge costs of one graph under one set of prices, filled in as searches price
// edges and shared by every search on that graph. An edge's cost depends only
// on its own fields and the prices, so a tabulated cost is exactly the one the
// profile computes. Entries are written at most once per value by whichever
// search prices the edge first (relaxed atomics: concurrent writers store the
// same bits), so readers never wait. The table is allocated zeroed: its pages
// are committed only where searches go.

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "velmora_routing/profile.hpp"
#include "zeroed_array.hpp"

namespace velmora_routing::search_detail {

// One entry per edge (or per incoming-edge entry): its cost and the node at its
// other end, so that a search reading the table need not touch the edge record.
struct PricedEdge {
  std::uint32_t node;
  float cost;
};

class EdgeCostTable {
public:
  explicit EdgeCostTable(std::size_t edges);

  // Entry i, computed by `price()` (returning a PricedEdge) the first time it is asked for.
  template <class Price>
  PricedEdge get(std::uint32_t i, Price&& price) const {
    const std::uint64_t stored = std::atomic_ref<std::uint64_t>(slots_[i]).load(std::memory_order_relaxed);
    if (stored != 0) {
      return {static_cast<std::uint32_t>(stored >> 32), std::bit_cast<float>(static_cast<std::uint32_t>(stored) ^ kMask)};
    }
    const PricedEdge e = price();
    std::atomic_ref<std::uint64_t>(slots_[i]).store(bits_of(e), std::memory_order_relaxed);
    return e;
  }
  // Prices every entry at once, before the table is handed to any search.
  template <class Price>
  void fill(std::uint32_t count, Price&& price) const {
    for (std::uint32_t i = 0; i < count; ++i) slots_[i] = bits_of(price(i));
  }

private:
  static std::uint64_t bits_of(const PricedEdge& e) {
    return (std::uint64_t{e.node} << 32) | (std::bit_cast<std::uint32_t>(e.cost) ^ kMask);
  }
  // A signalling NaN: arithmetic never yields it, so a stored 0 means "not yet priced".
  static constexpr std::uint32_t kMask = 0x7FA5A5A5u;
  ZeroedArray<std::uint64_t> slots_;
};

// The tables of one set of prices: by edge index, and by incoming-edge entry
// (mapped graphs; none for graphs whose incoming edges are read by edge index).
struct PriceTables {
  const EdgeCostTable* forward = nullptr;
  const EdgeCostTable* backward = nullptr;
};

// The cost tables of one graph, one per set of prices seen, at most kMaxTables:
// prices beyond that (many toll overrides, say) are computed edge by edge.
class EdgeCostTables {
public:
  EdgeCostTables(std::size_t edges, std::size_t in_entries) : edges_(edges), in_entries_(in_entries) {}

  // The tables for these prices, or none when the graph already has its maximum.
  // `fill(forward table)`, when given, prices a new forward table whole first.
  PriceTables tables_for(const EdgeCoster::PriceKey& key);
  template <class Fill>
  PriceTables tables_for(const EdgeCoster::PriceKey& key, Fill&& fill) {
    const std::lock_guard lock(mutex_);
    if (const PriceTables* known = find(key)) return *known;
    PriceTables made = add(key);
    if (made.forward != nullptr) fill(*made.forward);
    return made;
  }

private:
  // Under the lock.
  const PriceTables* find(const EdgeCoster::PriceKey& key);
  PriceTables add(const EdgeCoster::PriceKey& key);

  static constexpr std::size_t kMaxTables = 8;
  struct Entry {
    EdgeCoster::PriceKey key;
    std::unique_ptr<EdgeCostTable> forward;
    std::unique_ptr<EdgeCostTable> backward;
    PriceTables tables;
  };
  std::mutex mutex_;  // taken once per search, to find the tables
  std::vector<Entry> tables_;
  std::size_t edges_;
  std::size_t in_entries_;
};

}  // namespace velmora_routing::search_detail
