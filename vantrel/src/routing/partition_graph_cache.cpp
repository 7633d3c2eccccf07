#include "routing/partition_graph_cache.hpp"

namespace vantrel::routing {

GraphHandle PartitionGraphCache::get(const std::string& path) {
  const auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->second;
}

GraphHandle PartitionGraphCache::insert(const std::string& path, GraphHandle graph, GraphHandle& evicted) {
  if (GraphHandle cached = get(path)) return cached;
  if (entries_.size() >= capacity_) {
    auto& last = entries_.back();
    evicted = std::move(last.second);
    index_.erase(last.first);
    entries_.pop_back();
  }
  entries_.emplace_front(path, std::move(graph));
  index_.emplace(path, entries_.begin());
  return entries_.front().second;
}

}  // namespace vantrel::routing
