#pragma once
// The working memory of route searches: per-node labels of both directions,
// heaps and the state tables of the turn-aware searches. One workspace serves
// any number of searches, one at a time, on any graph; a thread that routes
// keeps one and passes it to every search and EV plan it runs, so a warm search
// allocates nothing per node and starts in constant time.
//
// Not thread-safe: one search at a time per workspace.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora_routing {

namespace search_detail {
struct Workspace;
}

class SearchWorkspace {
public:
  SearchWorkspace();
  ~SearchWorkspace();
  SearchWorkspace(SearchWorkspace&&) noexcept;
  SearchWorkspace& operator=(SearchWorkspace&&) noexcept;
  SearchWorkspace(const SearchWorkspace&) = delete;
  SearchWorkspace& operator=(const SearchWorkspace&) = delete;

  // Bytes of label, heap and state-table storage currently reserved (the
  // label arrays are committed by the system only where searches touched them).
  std::size_t reserved_bytes() const;

  search_detail::Workspace& detail() { return *impl_; }

private:
  std::unique_ptr<search_detail::Workspace> impl_;
};

// Workspaces for callers that have no thread of their own to keep one on: a
// call leases one for its whole duration (all its legs and plans) and gives it
// back. There are never more workspaces than calls that ran at once. The lock
// is taken twice per call, never per search step.
class SearchWorkspacePool {
public:
  class Lease {
  public:
    Lease(SearchWorkspacePool& pool, std::unique_ptr<SearchWorkspace> workspace)
        : pool_(&pool), workspace_(std::move(workspace)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (workspace_) pool_->give_back(std::move(workspace_));
    }
    SearchWorkspace& operator*() const { return *workspace_; }
    SearchWorkspace* operator->() const { return workspace_.get(); }

  private:
    SearchWorkspacePool* pool_;
    std::unique_ptr<SearchWorkspace> workspace_;
  };

  // The pool must outlive its leases.
  Lease acquire();

private:
  void give_back(std::unique_ptr<SearchWorkspace> workspace);

  std::mutex mutex_;
  std::vector<std::unique_ptr<SearchWorkspace>> idle_;
};

}  // namespace velmora_routing
