#pragma once
// Checks shared by the tests of the frame path's block pools.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

namespace pool_test {

/// Allocates `perSize` blocks of every size with `Pool::allocate`, fills each with its own byte,
/// then checks that the blocks are aligned for any object, distinct, and kept their bytes, and
/// releases them (and null).
template <class Pool>
void expectDistinctAlignedBlocksThatKeepTheirBytes(std::initializer_list<std::size_t> sizes, int perSize) {
  std::vector<std::pair<char*, std::size_t>> blocks;
  for (std::size_t size : sizes) {
    for (int i = 0; i < perSize; ++i) {
      auto* block = static_cast<char*>(Pool::allocate(size));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
      std::memset(block, static_cast<int>(blocks.size() & 0x7f), size);
      blocks.emplace_back(block, size);
    }
  }
  std::set<char*> distinct;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto [block, size] = blocks[i];
    distinct.insert(block);
    EXPECT_TRUE(std::all_of(block, block + size, [&](char c) { return c == static_cast<char>(i & 0x7f); }))
        << "block " << i << " of " << size << " bytes was overwritten";
  }
  EXPECT_EQ(distinct.size(), blocks.size());
  for (auto [block, size] : blocks) Pool::release(block);
  Pool::release(nullptr);
}

}  // namespace pool_test
