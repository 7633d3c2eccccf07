/*
 * Keeps entries in a list ordered by recency and an index from path to list iterator, so that a
 * lookup, a promotion or a removal needs no walk of the list. Both change together: a list node
 * has exactly one index key, and moving or erasing one node leaves the iterators to the others
 * valid. A caller takes a file's identity first and passes it along with the path; an entry with
 * another identity counts as a miss.
 */
#include "routing/partition_graph_cache.hpp"

#include <sys/stat.h>

namespace vantrel::routing {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Seconds are widened to 64 bits before the multiplication, and the nanoseconds tell apart two
  // writes within one second: 1.5 s becomes 1500000000.
  return FileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                      .inode = static_cast<std::uint64_t>(info.st_ino),
                      .size = static_cast<std::int64_t>(info.st_size),
                      .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                     info.st_mtim.tv_nsec};
}

GraphHandle PartitionGraphCache::get(const std::string& path, const FileIdentity& file) {
  const auto found = index_.find(path);
  if (found == index_.end() || found->second->file != file) return nullptr;
  // Splicing relinks the node without copying it, so the iterator held in the index still points
  // to it.
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->graph;
}

GraphHandle PartitionGraphCache::insert(const std::string& path, const FileIdentity& file, GraphHandle graph,
                                        GraphHandle& dropped) {
  if (GraphHandle cached = get(path, file)) return cached;
  if (const auto stale = index_.find(path); stale != index_.end()) {
    // Replacing the path's own entry frees a slot, so a full cache need not evict another path as
    // well.
    dropped = std::move(stale->second->graph);
    entries_.erase(stale->second);
    index_.erase(stale);
  } else if (entries_.size() >= capacity_) {
    auto& last = entries_.back();
    dropped = std::move(last.graph);
    // The key must go before pop_back, which destroys the path that `last` refers to.
    index_.erase(last.path);
    entries_.pop_back();
  }
  entries_.push_front(Entry{path, file, std::move(graph)});
  index_.emplace(path, entries_.begin());
  return entries_.front().graph;
}

std::vector<std::pair<std::string, FileIdentity>> PartitionGraphCache::files() const {
  std::vector<std::pair<std::string, FileIdentity>> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.emplace_back(entry.path, entry.file);
  return out;
}

GraphHandle PartitionGraphCache::erase(const std::string& path, const FileIdentity& file) {
  const auto found = index_.find(path);
  if (found == index_.end() || found->second->file != file) return nullptr;
  GraphHandle graph = std::move(found->second->graph);
  entries_.erase(found->second);
  index_.erase(found);
  return graph;
}

}  // namespace vantrel::routing
