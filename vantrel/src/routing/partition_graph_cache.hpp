#pragma once
// A least-recently-used map from graph-file path to an opened road graph. Not
// thread-safe: the graph manager guards it with its mutex. Handles stay valid
// after eviction for as long as their holders keep them.

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "routing/types.hpp"

namespace vantrel::routing {

class PartitionGraphCache {
public:
  explicit PartitionGraphCache(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The cached graph, made the most recently used; null on a miss.
  GraphHandle get(const std::string& path);
  // Whether the path is cached, leaving the recency order alone.
  bool contains(const std::string& path) const { return index_.contains(path); }
  // Caches `graph` under `path` unless the path is cached already, in which case
  // that entry wins and is made the most recently used. Returns the cached graph.
  // A least recently used entry pushed out is moved to `evicted`, so that the
  // caller can release it outside its lock.
  GraphHandle insert(const std::string& path, GraphHandle graph, GraphHandle& evicted);

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

private:
  using Entry = std::pair<std::string, GraphHandle>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace vantrel::routing
