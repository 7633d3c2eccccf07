#pragma once
// A least-recently-used map from graph-file path to an opened road graph. Not
// thread-safe: the graph manager guards it with its mutex. Handles stay valid
// after eviction for as long as their holders keep them.
//
// An entry also remembers which file it opened under its path. A map update
// writes a new file beside the old one and renames it over it: the path then
// names another file, and the entry no longer answers for it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "routing/types.hpp"

namespace vantrel::routing {

// What tells the file under a path from another one put there since: device and
// inode, and size and modification time for a file rewritten in place.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (symbolic links followed); none when it
// cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

class PartitionGraphCache {
public:
  explicit PartitionGraphCache(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The graph cached for this file, made the most recently used; null on a miss,
  // also when the path's entry was opened from another file.
  GraphHandle get(const std::string& path, const FileIdentity& file);
  // Whether the path is cached, leaving the recency order alone.
  bool contains(const std::string& path) const { return index_.contains(path); }
  // Caches `graph`, opened from `file`, under `path` unless the path is cached
  // already for that file, in which case that entry wins and is made the most
  // recently used. Returns the cached graph. An entry of the path opened from
  // another file, or the least recently used one pushed out, is moved to
  // `dropped`, so that the caller can release it outside its lock.
  GraphHandle insert(const std::string& path, const FileIdentity& file, GraphHandle graph, GraphHandle& dropped);

  // Every entry's path and the file it was opened from.
  std::vector<std::pair<std::string, FileIdentity>> files() const;
  // Removes the path's entry if it was opened from `file`; returns its graph for
  // the caller to release outside its lock, or null.
  GraphHandle erase(const std::string& path, const FileIdentity& file);

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

private:
  struct Entry {
    std::string path;
    FileIdentity file;
    GraphHandle graph;
  };
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace vantrel::routing
