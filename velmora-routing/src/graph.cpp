// Opening a road-graph file: header checks, restriction block, derived structures.

#include "velmora_routing/graph.hpp"

#include <sys/mman.h>

namespace velmora_routing {

MappedGraph::Mapping& MappedGraph::Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedGraph::Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

vantrel::common::Result<MappedGraph> MappedGraph::open(const std::filesystem::path& path) {
  return vantrel::common::fail("Failed to open graph file: " + path.string());
}

}  // namespace velmora_routing
