#pragma once
// The working memory of the route searches: heaps, per-node labels and sparse
// state tables. Everything here is reused from search to search through a
// SearchWorkspace: a warm search allocates nothing and starts in constant time.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "search_memo.hpp"
#include "zeroed_array.hpp"
#include "velmora_routing/search_workspace.hpp"

namespace velmora_routing::search_detail {

// "Finite" in the searches means below this: labels start at it, and it is itself finite.
inline constexpr double kUnset = std::numeric_limits<double>::max();
// The absent previous node of a (previous OSM id, node) state.
inline constexpr std::int64_t kNoPreviousOsm = std::numeric_limits<std::int64_t>::min();
// Parent or record index "none".
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// A 4-ary heap over a vector: shallower than a binary heap, and the children of
// a node share a cache line. `Before(a, b)` says "a pops before b".
template <class Entry, class Before>
class QuadHeap {
public:
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t capacity_bytes() const { return entries_.capacity() * sizeof(Entry); }
  // The heap must not be empty.
  const Entry& top() const { return entries_.front(); }

  void push(const Entry& entry) {
    std::size_t i = entries_.size();
    entries_.push_back(entry);
    Entry* e = entries_.data();
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!Before{}(entry, e[parent])) break;
      e[i] = e[parent];
      i = parent;
    }
    e[i] = entry;
  }

  // The heap must not be empty.
  Entry pop() {
    const Entry top = entries_.front();
    const Entry last = entries_.back();
    entries_.pop_back();
    const std::size_t n = entries_.size();
    if (n == 0) return top;
    Entry* e = entries_.data();
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      if (first + 4 <= n) {
        // All four children: a tournament, which picks the same child as a scan
        // in order (the earlier of two that pop alike) with fewer hard-to-predict
        // branches.
        const std::size_t left = Before{}(e[first + 1], e[first]) ? first + 1 : first;
        const std::size_t right = Before{}(e[first + 3], e[first + 2]) ? first + 3 : first + 2;
        best = Before{}(e[right], e[left]) ? right : left;
      } else {
        for (std::size_t c = first + 1; c < n; ++c) {
          if (Before{}(e[c], e[best])) best = c;
        }
      }
      if (!Before{}(e[best], last)) break;
      e[i] = e[best];
      i = best;
    }
    e[i] = last;
    return top;
  }

  // Drops storage far beyond what the last searches needed.
  void trim(std::size_t keep) {
    if (entries_.capacity() > keep) {
      entries_.clear();
      entries_.shrink_to_fit();
    }
  }

private:
  std::vector<Entry> entries_;
};

// (f, node): the smallest f first, no further key.
struct NodeEntry {
  double f;
  std::uint32_t node;
};
struct SmallerF {
  template <class Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    return a.f < b.f;
  }
};
using NodeHeap = QuadHeap<NodeEntry, SmallerF>;

// Zeroed storage for label arrays: the system commits its pages only as
// searches touch them, and a new generation invalidates every label at once.
template <class Label>
class TaggedArray {
public:
  // Room for `count` labels, all invalid for the next generation; returns that generation.
  std::uint32_t reset(std::size_t count) {
    if (count > labels_.size()) {
      labels_ = ZeroedArray<Label>(count);
      generation_ = 0;
    }
    if (++generation_ >= (1u << 31)) {
      std::memset(static_cast<void*>(labels_.data()), 0, sizeof(Label) * labels_.size());
      generation_ = 1;
    }
    return generation_;
  }
  Label& operator[](std::size_t i) { return labels_[i]; }
  const Label& operator[](std::size_t i) const { return labels_[i]; }
  // A hint that label i is needed soon.
  void prefetch(std::size_t i) const { __builtin_prefetch(&labels_[i], 1); }
  std::size_t capacity_bytes() const { return labels_.size() * sizeof(Label); }
  std::uint32_t generation() const { return generation_; }

private:
  ZeroedArray<Label> labels_;
  std::uint32_t generation_ = 0;
};

// Per-node labels of one search direction: cost, estimate, parent and closed
// flag in one 24-byte record. reset() invalidates every label in constant time:
// a label belongs to the search whose generation it carries.
class NodeLabels {
public:
  static constexpr std::uint32_t kNoParent = kNoIndex;

  void reset(std::uint32_t node_count) {
    generation_ = labels_.reset(node_count);
    node_count_ = node_count;
  }
  std::uint32_t node_count() const { return node_count_; }
  std::size_t capacity_bytes() const { return labels_.capacity_bytes(); }

  bool reached(std::uint32_t v) const { return (labels_[v].tag >> 1) == generation_; }
  double g(std::uint32_t v) const { return reached(v) ? labels_[v].g : kUnset; }
  std::uint32_t parent(std::uint32_t v) const { return reached(v) ? labels_[v].parent : kNoParent; }
  bool closed(std::uint32_t v) const { return labels_[v].tag == ((generation_ << 1) | 1u); }
  // The estimate recorded when v was first reached; v must be reached.
  double h(std::uint32_t v) const { return labels_[v].h; }

  // Records a cheaper way to v; the estimate is computed the first time v is
  // reached in this search and kept with the label. Returns f = g + h.
  template <class Estimate>
  double set(std::uint32_t v, double g, std::uint32_t parent, Estimate&& estimate) {
    Label& l = labels_[v];
    if ((l.tag >> 1) != generation_) {
      l.tag = generation_ << 1;
      l.h = estimate(v);
    }
    l.g = g;
    l.parent = parent;
    return g + l.h;
  }
  // v must be reached.
  void close(std::uint32_t v) { labels_[v].tag |= 1u; }

  // Appends the parent chain of `from` in walk order (from, its parent, ...) up
  // to a node without parent; false when it is longer than the node count.
  bool append_chain(std::uint32_t from, std::vector<std::uint32_t>& out) const {
    std::uint32_t v = from;
    for (std::uint32_t steps = 0; steps <= node_count_; ++steps) {
      out.push_back(v);
      const std::uint32_t p = parent(v);
      if (p == kNoParent) return true;
      v = p;
    }
    return false;
  }

private:
  struct Label {
    double g;
    double h;
    std::uint32_t parent;
    std::uint32_t tag;  // generation << 1 | closed
  };

  TaggedArray<Label> labels_;
  std::uint32_t node_count_ = 0;
  std::uint32_t generation_ = 0;
};

// Labels of the (previous OSM id, node) states of one search, by the graph's
// dense state numbers (see StateIndex) plus one slot for a start state that no
// edge leads into: cost, parent state and closed flag.
class DenseStateLabels {
public:
  void reset(std::uint32_t states) {
    generation_ = labels_.reset(std::size_t{states} + 1);
    count_ = states + 1;
  }
  std::uint32_t count() const { return count_; }
  std::size_t capacity_bytes() const { return labels_.capacity_bytes(); }

  bool reached(std::uint32_t s) const { return (labels_[s].tag >> 1) == generation_; }
  double g(std::uint32_t s) const { return labels_[s].g; }  // s must be reached
  void prefetch(std::uint32_t s) const { labels_.prefetch(s); }
  std::uint32_t parent(std::uint32_t s) const { return labels_[s].parent; }
  bool closed(std::uint32_t s) const { return (labels_[s].tag & 1u) != 0; }
  void close(std::uint32_t s) { labels_[s].tag |= 1u; }
  void set(std::uint32_t s, double g, std::uint32_t parent) {
    Label& l = labels_[s];
    if ((l.tag >> 1) != generation_) l.tag = generation_ << 1;
    l.g = g;
    l.parent = parent;
  }

private:
  struct Label {
    double g;
    std::uint32_t parent;
    std::uint32_t tag;  // generation << 1 | closed
  };
  TaggedArray<Label> labels_;
  std::uint32_t generation_ = 0;
  std::uint32_t count_ = 0;
};

// The estimate of each node toward one target, worked out once per search.
class NodeEstimates {
public:
  void reset(std::uint32_t node_count) { generation_ = estimates_.reset(node_count); }
  std::size_t capacity_bytes() const { return estimates_.capacity_bytes(); }

  void prefetch(std::uint32_t v) const { estimates_.prefetch(v); }

  template <class Estimate>
  double get(std::uint32_t v, Estimate&& estimate) {
    Entry& e = estimates_[v];
    if (e.tag != generation_) {
      e.tag = generation_;
      e.h = estimate(v);
    }
    return e.h;
  }

private:
  struct Entry {
    double h;
    std::uint32_t tag;
  };
  TaggedArray<Entry> estimates_;
  std::uint32_t generation_ = 0;
};

// A state of the turn-aware searches: (node, incoming edge) or (previous OSM id, node).
struct StateKey {
  std::int64_t a;
  std::uint32_t b;
  bool operator==(const StateKey&) const = default;
};

struct StateRecord {
  StateKey key;
  double g;
  double h;  // the estimate of the state's node, computed once
  std::uint32_t parent;  // record index, kNoIndex for the start state
  bool closed;
};

// Sparse state labels: an open-addressing table from state key to a record.
// Sized to what a search touches; storage far beyond what the last search
// needed is released at the next reset, so one large search does not pin
// memory in a long-lived workspace.
class StateTable {
public:
  void reset() {
    const std::size_t used = records_.size();
    records_.clear();
    if (slots_.size() > kKeepSlots && slots_.size() > 8 * used) {
      slots_ = {};
      records_.shrink_to_fit();
      mask_ = 0;
      generation_ = 1;
      return;
    }
    if (++generation_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }

  std::uint32_t find(const StateKey& key) const {
    if (slots_.empty()) return kNoIndex;
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.generation != generation_) return kNoIndex;
      if (s.key == key) return s.record;
    }
  }

  // Adds a state that find() does not know.
  std::uint32_t insert(const StateKey& key, double g, double h, std::uint32_t parent) {
    if ((records_.size() + 1) * 2 > slots_.size()) grow();
    const auto index = static_cast<std::uint32_t>(records_.size());
    records_.push_back({key, g, h, parent, false});
    place(key, index);
    return index;
  }

  StateRecord& operator[](std::uint32_t i) { return records_[i]; }
  const StateRecord& operator[](std::uint32_t i) const { return records_[i]; }
  std::size_t size() const { return records_.size(); }
  std::size_t capacity_bytes() const {
    return slots_.capacity() * sizeof(Slot) + records_.capacity() * sizeof(StateRecord);
  }

  // Nodes from the start state (the one without parent) to `last`, taking the
  // node from the key's `a` or `b`; false when the chain does not end within
  // the number of states.
  bool path_to(std::uint32_t last, bool node_in_b, std::vector<std::uint32_t>& out) const {
    out.clear();
    std::uint32_t s = last;
    for (std::size_t steps = 0; steps <= records_.size(); ++steps) {
      const StateRecord& r = records_[s];
      out.push_back(node_in_b ? r.key.b : static_cast<std::uint32_t>(r.key.a));
      if (r.parent == kNoIndex) {
        std::reverse(out.begin(), out.end());
        return true;
      }
      s = r.parent;
    }
    return false;
  }

private:
  static constexpr std::size_t kKeepSlots = 1u << 16;

  struct Slot {
    StateKey key{0, 0};  // kept here too, so probing does not touch the records
    std::uint32_t generation = 0;
    std::uint32_t record = 0;
  };

  static std::size_t hash(const StateKey& key) {
    std::uint64_t x = static_cast<std::uint64_t>(key.a) * 0x9E3779B97F4A7C15ull ^ key.b;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }

  void place(const StateKey& key, std::uint32_t index) {
    std::size_t i = hash(key) & mask_;
    while (slots_[i].generation == generation_) i = (i + 1) & mask_;
    slots_[i] = {key, generation_, index};
  }

  void grow() {
    const std::size_t capacity = std::max<std::size_t>(1024, slots_.size() * 2);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (std::uint32_t i = 0; i < records_.size(); ++i) place(records_[i].key, i);
  }

  std::vector<Slot> slots_;
  std::vector<StateRecord> records_;
  std::size_t mask_ = 0;
  std::uint32_t generation_ = 1;
};

// Heap entries of the state searches carry the cost they were pushed with and
// the state's record.
// (node, incoming edge) states: smallest f first, no further key.
struct TurnEntry {
  double f;
  double g;
  std::uint32_t state;
};
using TurnHeap = QuadHeap<TurnEntry, SmallerF>;

// (previous OSM id, node) states: smallest f first; on equal f the larger
// node, then the larger previous OSM id.
struct TripleEntry {
  double f;
  double g_or_h;  // the cost pushed with, or the node's estimate (see triple_search)
  std::int64_t previous;
  std::uint32_t node;
  std::uint32_t state;
};
struct TripleBefore {
  bool operator()(const TripleEntry& a, const TripleEntry& b) const {
    if (a.f != b.f) return a.f < b.f;
    if (a.node != b.node) return a.node > b.node;
    return a.previous > b.previous;
  }
};
using TripleHeap = QuadHeap<TripleEntry, TripleBefore>;

struct Workspace {
  NodeLabels forward;
  NodeLabels backward;
  NodeHeap forward_heap;
  NodeHeap backward_heap;
  StateTable states;
  DenseStateLabels dense_states;
  NodeEstimates estimates;
  TurnHeap turn_heap;
  TripleHeap triple_heap;
  SearchMemo memo;

  // Heaps far larger than the state labels that go with them are released
  // (called once per state search). The sparse table is sized to what the last
  // search on it reached. The dense labels of a graph's numbered states stay for
  // the next search, and so does a heap that searches over them needed, rather
  // than be freed and grown again every time; only the (previous OSM id, node)
  // searches label states that way.
  void trim_state_heaps() {
    const std::size_t sparse = std::max<std::size_t>(1u << 16, 4 * states.size());
    turn_heap.trim(sparse);
    triple_heap.trim(std::max(sparse, 4 * std::size_t{dense_states.count()}));
  }
};

}  // namespace velmora_routing::search_detail
