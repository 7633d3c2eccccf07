#pragma once
// A test suite base over the small partitioned region: a 3 × 3 grid of partitions
// over some 36 km, written once per suite.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/partitioned_region.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"

namespace vantrel::routing::test {

class SmallRegionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir();
    region_ = new fixtures::PartitionedRegion(
        fixtures::write_partitioned_region(dir_->path(), fixtures::small_partitioned_region_options()));
  }
  static void TearDownTestSuite() {
    delete region_;
    delete dir_;
    region_ = nullptr;
    dir_ = nullptr;
  }

  const PartitionMeta& part(const std::string& id) const {
    return *std::ranges::find(region_->partitions, id, &PartitionMeta::id);
  }

  static inline fixtures::ScratchDir* dir_ = nullptr;
  static inline fixtures::PartitionedRegion* region_ = nullptr;
  GraphManager manager_;
};

}  // namespace vantrel::routing::test
