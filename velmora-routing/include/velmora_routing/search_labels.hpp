#pragma once
// Heaps and sparse state labels for the route searches (the mapped graph, the
// corridor graph, the merged corridor graph). Each search keeps its own loop;
// what they share is here. Containers keep their capacity across clear(), so a
// thread that reuses one allocates nothing per node once warm.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "velmora_routing/router.hpp"

namespace velmora_routing {

// The absent previous node of a (previous OSM id, node) state.
inline constexpr std::int64_t kNoPreviousOsm = std::numeric_limits<std::int64_t>::min();
// Parent or record index "none".
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// A binary heap over a vector; `After(a, b)` says "a pops after b".
template <class Entry, class After>
class BinaryHeap {
public:
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  // The heap must not be empty.
  const Entry& top() const { return entries_.front(); }
  void push(const Entry& entry) {
    entries_.push_back(entry);
    std::push_heap(entries_.begin(), entries_.end(), After{});
  }
  // The heap must not be empty.
  Entry pop() {
    std::pop_heap(entries_.begin(), entries_.end(), After{});
    const Entry top = entries_.back();
    entries_.pop_back();
    return top;
  }

private:
  std::vector<Entry> entries_;
};

// (f, node): the smallest f pops first, no further key. The order serves any
// entry with an `f`.
struct NodeEntry {
  double f;
  std::uint32_t node;
};
struct NodeEntryAfter {
  template <class Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    return a.f > b.f;
  }
};
using NodeHeap = BinaryHeap<NodeEntry, NodeEntryAfter>;

// (previous OSM id, node, f): the smallest f pops first, then on equal f the
// larger node, then the larger previous id. The order serves any entry with
// `f`, `node` and `previous`.
struct PreviousNodeEntry {
  std::int64_t previous;
  std::uint32_t node;
  double f;
};
struct PreviousNodeEntryAfter {
  template <class Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.f != b.f) return a.f > b.f;
    if (a.node != b.node) return a.node < b.node;
    return a.previous < b.previous;
  }
};
using PreviousNodeHeap = BinaryHeap<PreviousNodeEntry, PreviousNodeEntryAfter>;

// Appends the parent chain of `from` in walk order (from, its parent, ...) up to
// a node without parent; false when the chain is longer than the node count.
inline bool append_parent_chain(const SearchState& labels, std::uint32_t from, std::vector<std::uint32_t>& out) {
  std::uint32_t v = from;
  for (std::uint32_t steps = 0; steps <= labels.node_count(); ++steps) {
    out.push_back(v);
    const std::uint32_t p = labels.parent(v);
    if (p == SearchState::kNoParent) return true;
    v = p;
  }
  return false;
}

// Labels of (previous OSM id, node) states: best cost, parent state and closed
// flag, in an open-addressing table. A state absent from the table has no cost.
class PreviousNodeLabels {
public:
  struct Record {
    std::int64_t previous;
    std::uint32_t node;
    std::uint32_t parent;  // record index; kNoIndex for the start state
    double g;
    bool closed;
  };

  void clear() {
    records_.clear();
    std::fill(slots_.begin(), slots_.end(), kNoIndex);
  }

  // The record index of the state, or kNoIndex.
  std::uint32_t find(std::int64_t previous, std::uint32_t node) const {
    if (slots_.empty()) return kNoIndex;
    for (std::size_t i = hash(previous, node) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t r = slots_[i];
      if (r == kNoIndex) return kNoIndex;
      if (records_[r].previous == previous && records_[r].node == node) return r;
    }
  }

  // Adds a state that find() does not know; returns its record index.
  std::uint32_t insert(std::int64_t previous, std::uint32_t node, double g, std::uint32_t parent) {
    if ((records_.size() + 1) * 2 > slots_.size()) grow();
    const auto index = static_cast<std::uint32_t>(records_.size());
    records_.push_back({previous, node, parent, g, false});
    place(index);
    return index;
  }

  Record& operator[](std::uint32_t index) { return records_[index]; }
  const Record& operator[](std::uint32_t index) const { return records_[index]; }
  std::size_t size() const { return records_.size(); }

  // Nodes from the start state (the one without parent) to `last`; false when
  // the chain does not end there within the number of states.
  bool path_to(std::uint32_t last, std::vector<std::uint32_t>& out) const {
    out.clear();
    std::uint32_t r = last;
    for (std::size_t steps = 0; steps <= records_.size(); ++steps) {
      out.push_back(records_[r].node);
      if (records_[r].parent == kNoIndex) {
        std::reverse(out.begin(), out.end());
        return true;
      }
      r = records_[r].parent;
    }
    return false;
  }

private:
  static std::size_t hash(std::int64_t previous, std::uint32_t node) {
    std::uint64_t x = static_cast<std::uint64_t>(previous) ^ (std::uint64_t{node} * 0x9E3779B97F4A7C15ull);
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return static_cast<std::size_t>(x);
  }
  void place(std::uint32_t index) {
    std::size_t i = hash(records_[index].previous, records_[index].node) & mask_;
    while (slots_[i] != kNoIndex) i = (i + 1) & mask_;
    slots_[i] = index;
  }
  void grow() {
    const std::size_t capacity = std::max<std::size_t>(1024, slots_.size() * 2);
    slots_.assign(capacity, kNoIndex);
    mask_ = capacity - 1;
    for (std::uint32_t i = 0; i < records_.size(); ++i) place(i);
  }

  std::vector<std::uint32_t> slots_;
  std::vector<Record> records_;
  std::size_t mask_ = 0;
};

}  // namespace velmora_routing
