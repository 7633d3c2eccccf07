#pragma once
// Answers of recent searches, kept in a workspace. A search's answer depends
// only on its graph, its ends, its budget, where it starts from and the prices
// (and estimate) of its profile, and graphs never change: a plan that asks the
// same search again (the whole route once more after a failed plan, a station
// tried again from the same point) gets the answer without searching.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace velmora_routing::search_detail {

class SearchTables;

struct MemoKey {
  const SearchTables* graph = nullptr;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::int64_t from = 0;  // approach or previous OSM id
  std::size_t budget = 0;
  std::uint32_t kind = 0;  // which search
  EdgeCoster::SearchKey prices{};

  bool operator==(const MemoKey&) const = default;
};

class SearchMemo {
public:
  using Answer = std::expected<RouteSearchResult, RouteFindError>;

  // The kept answer, when the graph it was searched on is still the one the key names.
  std::optional<Answer> find(const MemoKey& key, const std::shared_ptr<const SearchTables>& graph) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (!(e.key == key) || e.graph.owner_before(graph) || graph.owner_before(e.graph)) continue;
      std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return entries_.front().answer;
    }
    return std::nullopt;
  }

  // Keeps an answer (not a cancelled one), dropping the oldest beyond the bounds.
  void keep(const MemoKey& key, const std::shared_ptr<const SearchTables>& graph, const Answer& answer) {
    if (!answer && answer.error().is_cancelled()) return;
    const std::size_t nodes = answer ? answer->path.size() : 0;
    if (nodes > kMaxNodes) return;
    entries_.insert(entries_.begin(), Entry{key, graph, answer});
    nodes_ += nodes;
    while (entries_.size() > kMaxEntries || nodes_ > kMaxNodes) {
      const Entry& last = entries_.back();
      nodes_ -= last.answer ? last.answer->path.size() : 0;
      entries_.pop_back();
    }
  }

private:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxNodes = 1u << 20;  // path nodes over all entries

  struct Entry {
    MemoKey key;
    std::weak_ptr<const SearchTables> graph;
    Answer answer;
  };
  std::vector<Entry> entries_;  // most recent first
  std::size_t nodes_ = 0;
};

}  // namespace velmora_routing::search_detail
