// The working memory the route searches share.

#include "velmora_routing/search_workspace.hpp"

#include "search_labels.hpp"

namespace velmora_routing {

// Holds the searches' working memory behind a pointer and lends whole workspaces from a
// mutex-guarded idle list, so buffers grown by one search serve later ones.
SearchWorkspace::SearchWorkspace() : impl_(std::make_unique<search_detail::Workspace>()) {}
// Defaulted here, where Workspace is a complete type, as deleting it requires.
SearchWorkspace::~SearchWorkspace() = default;
SearchWorkspace::SearchWorkspace(SearchWorkspace&&) noexcept = default;
SearchWorkspace& SearchWorkspace::operator=(SearchWorkspace&&) noexcept = default;

// Counts reserved capacity, without the memo's answers; must not be called on a moved-from
// workspace.
std::size_t SearchWorkspace::reserved_bytes() const {
  const search_detail::Workspace& w = *impl_;
  return w.forward.capacity_bytes() + w.backward.capacity_bytes() + w.forward_heap.capacity_bytes() +
         w.backward_heap.capacity_bytes() + w.states.capacity_bytes() + w.dense_states.capacity_bytes() +
         w.estimates.capacity_bytes() + w.turn_heap.capacity_bytes() + w.triple_heap.capacity_bytes();
}

SearchWorkspacePool::Lease SearchWorkspacePool::acquire() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Last returned, first lent.
      auto workspace = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(workspace));
    }
  }
  // Built after the lock is released, so allocation does not hold up other threads.
  return Lease(*this, std::make_unique<SearchWorkspace>());
}

void SearchWorkspacePool::give_back(std::unique_ptr<SearchWorkspace> workspace) {
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(workspace));
}

}  // namespace velmora_routing
