#pragma once
// What the searches derive from one graph and keep with it for every later
// search: edge costs per set of prices, the dense numbering of turn states
// (built on the first search that needs it) and the U-turn answers of each
// turn state. All of it depends only on the graph (and the prices), so a kept
// answer is exactly the one a search would compute.

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "edge_cost_table.hpp"
#include "state_index.hpp"
#include "vantrel/common/geo.hpp"
#include "zeroed_array.hpp"

namespace velmora_routing::search_detail {

// Per turn state, which of its node's first 31 out-edges turn back (bit k for
// out-edge k), with bit 31 set once worked out; 0 means not yet. The masks of
// all states of a node are worked out together, by whichever search needs one
// first; concurrent writers store the same bits.
class TurnMasks {
public:
  static constexpr std::uint32_t kKnown = 0x80000000u;
  static constexpr std::uint32_t kMaxOutEdges = 31;

  explicit TurnMasks(std::size_t states) : masks_(states) {}

  // The mask of state s; when it is not known yet, `work_out(set)` calls
  // set(state, mask) for s and the other states of its node.
  template <class WorkOut>
  std::uint32_t get(std::uint32_t s, WorkOut&& work_out) const {
    std::uint32_t mask = std::atomic_ref<std::uint32_t>(masks_[s]).load(std::memory_order_relaxed);
    if (mask != 0) return mask;
    work_out([this](std::uint32_t state, std::uint32_t bits) {
      std::atomic_ref<std::uint32_t>(masks_[state]).store(bits | kKnown, std::memory_order_relaxed);
    });
    return std::atomic_ref<std::uint32_t>(masks_[s]).load(std::memory_order_relaxed);
  }

private:
  ZeroedArray<std::uint32_t> masks_;
};

// sin φ and cos φ of each node's latitude, as the haversine and the bearing
// take them; filled as searches estimate from the nodes and test their turns.
class NodeTrig {
public:
  explicit NodeTrig(std::size_t nodes) : bits_(nodes) {}

  double cos(std::uint32_t v, double lat) const {
    const std::uint64_t stored = std::atomic_ref<std::uint64_t>(bits_[v].cos).load(std::memory_order_relaxed);
    if (stored != 0) return std::bit_cast<double>(stored ^ kMask);
    return fill(v, lat).cos;
  }
  vantrel::common::LatitudeTrig trig(std::uint32_t v, double lat) const {
    const std::uint64_t stored = std::atomic_ref<std::uint64_t>(bits_[v].sin).load(std::memory_order_relaxed);
    if (stored == 0) return fill(v, lat);
    return {std::bit_cast<double>(stored ^ kMask), cos(v, lat)};
  }

private:
  vantrel::common::LatitudeTrig fill(std::uint32_t v, double lat) const {
    const vantrel::common::LatitudeTrig t = vantrel::common::latitude_trig(lat);
    std::atomic_ref<std::uint64_t>(bits_[v].cos).store(std::bit_cast<std::uint64_t>(t.cos) ^ kMask,
                                                       std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(bits_[v].sin).store(std::bit_cast<std::uint64_t>(t.sin) ^ kMask,
                                                       std::memory_order_relaxed);
    return t;
  }
  // A signalling NaN: sin and cos never yield it, so a stored 0 means "not yet".
  static constexpr std::uint64_t kMask = 0x7FF4A5A5A5A5A5A5ull;
  struct Slot {
    std::uint64_t cos;
    std::uint64_t sin;
  };
  ZeroedArray<Slot> bits_;
};

class SearchTables {
public:
  // `turn_states`: the graph is searched over turn states, whose numbers the
  // cost tables then keep beside each edge's cost.
  SearchTables(std::size_t nodes, std::size_t edges, std::size_t in_entries, bool turn_states)
      : costs_(edges, in_entries, turn_states), trig_(nodes) {}

  EdgeCostTables& costs() { return costs_; }
  const NodeTrig& trig() const { return trig_; }

  // The state numbering of the graph `g` (see StateIndex::build), built once;
  // none for a graph whose incoming lists do not match its edges.
  template <class Graph>
  const StateIndex* states(const Graph& g) const {
    std::call_once(states_once_, [&] {
      // Built in storage these tables hold: a mapped graph file cut short under
      // the build ends it (and this call_once, which runs again next time) by a
      // jump past every destructor, which would lose storage of the build's own
      // at every such fault. Held here, it is reused by the next build.
      if (!building_) building_ = std::make_unique<StateIndex>();
      if (building_->build(g)) {
        states_ = std::move(building_);
        turns_ = std::make_unique<TurnMasks>(states_->state_count());
      }
      building_.reset();
    });
    return states_.get();
  }
  // Valid once states() gave an index.
  const TurnMasks& turns() const { return *turns_; }

private:
  EdgeCostTables costs_;
  NodeTrig trig_;
  mutable std::once_flag states_once_;
  mutable std::unique_ptr<StateIndex> states_;
  mutable std::unique_ptr<StateIndex> building_;  // a build a fault cut short
  mutable std::unique_ptr<TurnMasks> turns_;
};

}  // namespace velmora_routing::search_detail
