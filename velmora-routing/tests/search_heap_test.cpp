// The searches' heap pops entries that compare equal in one fixed order, which
// decides the pop counts and paths of searches with ties: it must pop every
// sequence exactly as a plain 4-ary heap that scans the children in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "../src/search_labels.hpp"

namespace velmora_routing::search_detail {
namespace {

struct Item {
  double f;
  int id;  // not compared: tells equal keys apart
};
struct ByF {
  bool operator()(const Item& a, const Item& b) const { return a.f < b.f; }
};

// The reference: sift-down choosing the first of the smallest children in order.
class ScanHeap {
public:
  void push(const Item& item) {
    std::size_t i = items_.size();
    items_.push_back(item);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!ByF{}(item, items_[parent])) break;
      items_[i] = items_[parent];
      i = parent;
    }
    items_[i] = item;
  }
  Item pop() {
    const Item top = items_.front();
    const Item last = items_.back();
    items_.pop_back();
    const std::size_t n = items_.size();
    if (n == 0) return top;
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      for (std::size_t c = first + 1; c < std::min(first + 4, n); ++c) {
        if (ByF{}(items_[c], items_[best])) best = c;
      }
      if (!ByF{}(items_[best], last)) break;
      items_[i] = items_[best];
      i = best;
    }
    items_[i] = last;
    return top;
  }
  bool empty() const { return items_.empty(); }

private:
  std::vector<Item> items_;
};

TEST(SearchHeapTest, EqualKeysPopAsFromAPlainHeap) {
  std::mt19937_64 rng(9);
  for (const int distinct : {3, 20, 1000}) {
    std::uniform_int_distribution<int> key(0, distinct - 1);
    std::uniform_int_distribution<int> action(0, 2);
    QuadHeap<Item, ByF> heap;
    ScanHeap reference;
    int next_id = 0;
    for (int step = 0; step < 20000; ++step) {
      if (heap.empty() || action(rng) != 0) {
        const Item item{static_cast<double>(key(rng)), next_id++};
        heap.push(item);
        reference.push(item);
      } else {
        const Item a = heap.pop();
        const Item b = reference.pop();
        ASSERT_EQ(a.id, b.id) << "step " << step << " with " << distinct << " distinct keys";
      }
    }
  }
}

}  // namespace
}  // namespace velmora_routing::search_detail
