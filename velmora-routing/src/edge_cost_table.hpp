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

namespace velmora_routing::search_detail {

class EdgeCostTable {
public:
  explicit EdgeCostTable(std::size_t edges);

  // The cost of edge e, computed by `price()` the first time it is asked for.
  template <class Price>
  float get(std::uint32_t e, Price&& price) const {
    const std::uint32_t stored = std::atomic_ref<std::uint32_t>(slots_[e]).load(std::memory_order_relaxed);
    if (stored != 0) return std::bit_cast<float>(stored ^ kMask);
    const float c = price();
    std::atomic_ref<std::uint32_t>(slots_[e]).store(std::bit_cast<std::uint32_t>(c) ^ kMask,
                                                    std::memory_order_relaxed);
    return c;
  }

private:
  // A signalling NaN: arithmetic never yields it, so a stored 0 means "not yet priced".
  static constexpr std::uint32_t kMask = 0x7FA5A5A5u;
  struct Free {
    void operator()(std::uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint32_t[], Free> slots_;
};

// The cost tables of one graph, one per set of prices seen, at most kMaxTables:
// prices beyond that (many toll overrides, say) are computed edge by edge.
class EdgeCostTables {
public:
  explicit EdgeCostTables(std::size_t edges) : edges_(edges) {}

  // The table for these prices, or none when the graph already has its maximum.
  const EdgeCostTable* table_for(const EdgeCoster::PriceKey& key);

private:
  static constexpr std::size_t kMaxTables = 8;
  struct Entry {
    EdgeCoster::PriceKey key;
    std::unique_ptr<EdgeCostTable> table;
  };
  std::mutex mutex_;  // taken once per search, to find the table
  std::vector<Entry> tables_;
  std::size_t edges_;
};

}  // namespace velmora_routing::search_detail
