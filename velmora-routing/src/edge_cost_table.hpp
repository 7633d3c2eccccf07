#pragma once
// Edge costs of one graph under one set of prices, filled in as searches price
// edges and shared by every search on that graph. An edge's cost depends only
// on its own fields and the prices, so a tabulated cost is exactly the one the
// profile computes. The table is priced in blocks of consecutive entries, each
// the first time a search reads one of its entries: the edges of a block lie
// together in the graph, so they are read in one pass. A block is priced by
// whichever search needs it first (relaxed atomics: concurrent writers store the
// same bits), so readers never wait. The table is allocated zeroed: its pages
// are committed only where searches go.
//
// The table by edge index also holds, beside each edge's cost, the turn state
// the edge leads into (see StateIndex), so that a search relaxing an edge reads
// one record.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "state_index.hpp"
#include "velmora_routing/profile.hpp"
#include "zeroed_array.hpp"

namespace velmora_routing::search_detail {

// One entry per edge (or per incoming-edge entry): its cost and the node at its
// other end, so that a search reading the table need not touch the edge record.
struct PricedEdge {
  std::uint32_t node;
  float cost;
};

template <bool kWithStates>
class CostTable {
public:
  explicit CostTable(std::size_t entries)
      : slots_(entries), priced_blocks_((entries + kBlock - 1) / kBlock), size_(entries) {}

  // Entry i; `price(j)` (returning a PricedEdge) prices the entries of i's block
  // the first time one of them is asked for.
  template <class Price>
  PricedEdge get(std::uint32_t i, Price&& price) const {
    const std::uint32_t block = i / kBlock;
    if (std::atomic_ref<std::uint8_t>(priced_blocks_[block]).load(std::memory_order_acquire) == 0) {
      const std::size_t end = std::min<std::size_t>(std::size_t{block + 1} * kBlock, size_);
      for (std::uint32_t j = block * kBlock; j < end; ++j) {
        std::atomic_ref<std::uint64_t>(priced(j)).store(bits_of(price(j)), std::memory_order_relaxed);
      }
      std::atomic_ref<std::uint8_t>(priced_blocks_[block]).store(1, std::memory_order_release);
    }
    const std::uint64_t stored = std::atomic_ref<std::uint64_t>(priced(i)).load(std::memory_order_relaxed);
    return {static_cast<std::uint32_t>(stored >> 32), std::bit_cast<float>(static_cast<std::uint32_t>(stored))};
  }
  // Prices every entry at once, before the table is handed to any search.
  template <class Price>
  void fill(std::uint32_t count, Price&& price) const {
    for (std::uint32_t i = 0; i < count; ++i) priced(i) = bits_of(price(i));
    for (std::size_t b = 0; b < priced_blocks_.size(); ++b) priced_blocks_[b] = 1;
  }

  // The state entry of edge i (StateIndex::entry_of_edge), once states() is set.
  std::uint32_t state_entry(std::uint32_t i) const
    requires kWithStates
  {
    return slots_[i].state;
  }
  // Whether the state entries are filled in.
  bool has_states() const
    requires kWithStates
  {
    return has_states_.load(std::memory_order_acquire);
  }
  // Copies the state entries of the index; the caller holds the tables' lock.
  void set_states(const StateIndex& index) const
    requires kWithStates
  {
    if (has_states_.load(std::memory_order_relaxed)) return;
    for (std::uint32_t i = 0; i < index.state_count(); ++i) slots_[i].state = index.entry_of_edge(i);
    has_states_.store(true, std::memory_order_release);
  }

private:
  struct WithState {
    std::uint64_t priced;
    std::uint32_t state;
    std::uint32_t unused;
  };
  using Slot = std::conditional_t<kWithStates, WithState, std::uint64_t>;

  std::uint64_t& priced(std::uint32_t i) const {
    if constexpr (kWithStates) {
      return slots_[i].priced;
    } else {
      return slots_[i];
    }
  }
  static std::uint64_t bits_of(const PricedEdge& e) {
    return (std::uint64_t{e.node} << 32) | std::bit_cast<std::uint32_t>(e.cost);
  }
  static constexpr std::uint32_t kBlock = 256;
  ZeroedArray<Slot> slots_;
  ZeroedArray<std::uint8_t> priced_blocks_;  // 1 once the block is priced
  std::size_t size_;
  mutable std::atomic<bool> has_states_{false};
};

// By edge index, with the state each edge leads into (graphs searched over
// turn states).
using StateCostTable = CostTable<true>;
// By edge index, or by incoming-edge entry.
using EdgeCostTable = CostTable<false>;

// The tables of one set of prices: by edge index (one of the two forms), and by
// incoming-edge entry (mapped graphs; none for graphs whose incoming edges are
// read by edge index).
struct PriceTables {
  const StateCostTable* forward_states = nullptr;
  const EdgeCostTable* forward = nullptr;
  const EdgeCostTable* backward = nullptr;

  // Edge e's entry, computed by `price(e)` when it is not in a table.
  template <class Price>
  PricedEdge out(std::uint32_t e, Price&& price) const {
    if (forward_states != nullptr) return forward_states->get(e, price);
    if (forward != nullptr) return forward->get(e, price);
    return price(e);
  }
};

// The cost tables of one graph, one per set of prices seen, at most kMaxTables:
// prices beyond that (many toll overrides, say) are computed edge by edge.
class EdgeCostTables {
public:
  // `with_states`: the forward tables hold the state each edge leads into.
  EdgeCostTables(std::size_t edges, std::size_t in_entries, bool with_states)
      : edges_(edges), in_entries_(in_entries), with_states_(with_states) {}

  // The tables for these prices, or none when the graph already has its maximum.
  // With a state index, a forward table with states carries them. `fill(forward
  // table)`, when given, prices a new forward table whole first.
  PriceTables tables_for(const EdgeCoster::PriceKey& key, const StateIndex* states);
  template <class Fill>
  PriceTables tables_for(const EdgeCoster::PriceKey& key, const StateIndex* states, Fill&& fill) {
    const std::lock_guard lock(mutex_);
    if (const PriceTables* known = find(key, states)) return *known;
    PriceTables made = add(key, states);
    if (made.forward_states != nullptr) fill(*made.forward_states);
    if (made.forward != nullptr) fill(*made.forward);
    return made;
  }

private:
  // Under the lock.
  const PriceTables* find(const EdgeCoster::PriceKey& key, const StateIndex* states);
  PriceTables add(const EdgeCoster::PriceKey& key, const StateIndex* states);

  static constexpr std::size_t kMaxTables = 8;
  struct Entry {
    EdgeCoster::PriceKey key;
    std::unique_ptr<StateCostTable> forward_states;
    std::unique_ptr<EdgeCostTable> forward;
    std::unique_ptr<EdgeCostTable> backward;
    PriceTables tables;
  };
  std::mutex mutex_;  // taken once per search, to find the tables
  std::vector<Entry> tables_;
  std::size_t edges_;
  std::size_t in_entries_;
  bool with_states_;
};

}  // namespace velmora_routing::search_detail
