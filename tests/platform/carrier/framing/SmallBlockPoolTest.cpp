/*
 * Exercises a pool that carves small blocks out of slabs belonging to the allocating thread, while
 * larger requests come from the heap. A slab lives until its blocks are released, by whichever
 * thread, and can outlast the thread that carved it. The slab count covers the whole process, so
 * cases compare it with a reading taken at their own start. The last case shows what this means
 * for frame data: pooled bytes are copied out, heap buffers are moved.
 */
#include "platform/carrier/framing/SmallBlockPool.hpp"

#include "platform/carrier/framing/TaggedFrame.hpp"

#include "PoolTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace framing = foundation::vorant::carrier::framing;
using framing::DataBlock;
using framing::FrameType;
using framing::SmallBlockPool;

// Slabs of this thread and of threads that ended: the count to come back to once their blocks
// are released.
std::size_t slabsNow() { return SmallBlockPool::liveSlabs(); }

TEST(SmallBlockPool, BlocksAreDistinctAlignedAndKeepTheirBytes) {
  pool_test::expectDistinctAlignedBlocksThatKeepTheirBytes<SmallBlockPool>(
      {0, 1, 17, 120, SmallBlockPool::maxBlockSize, SmallBlockPool::maxBlockSize + 1, 100000}, 50);
}

TEST(SmallBlockPool, SlabsGoBackOnceTheirBlocksAreReleasedElsewhere) {
  if (!SmallBlockPool::carvesSlabs()) GTEST_SKIP() << "every block comes from the heap in this build";
  const std::size_t before = slabsNow();
  std::vector<void*> blocks;
  // Several slabs' worth, carved by a thread that ends before anything is released.
  std::thread([&] {
    for (int i = 0; i < 2000; ++i) blocks.push_back(SmallBlockPool::allocate(100));
  }).join();
  // 2000 blocks of 100 bytes are 200000 bytes, and since none is released yet, no slab can have
  // gone back.
  EXPECT_GT(slabsNow(), before + 2);
  for (void* block : blocks) SmallBlockPool::release(block);
  // The carving thread is gone, so the release of a slab's last block on this thread must be what
  // returns it.
  EXPECT_EQ(slabsNow(), before);
}

TEST(SmallBlockPool, ShortLivedBlocksReuseTheirThreadsSlab) {
  std::thread([] {
    // Read on the new thread before it allocates, so the one slab it may take for itself is the
    // whole allowance.
    const std::size_t before = slabsNow();
    // Only one block is alive at a time. Without reuse the loop would use up 20 million bytes.
    for (int i = 0; i < 100000; ++i) SmallBlockPool::release(SmallBlockPool::allocate(200));
    EXPECT_LE(slabsNow(), before + 1);
  }).join();
}

TEST(SmallBlockPool, BlocksCarvedByOneThreadAreReleasedByOthersAtTheSameTime) {
  const std::size_t before = slabsNow();
  constexpr int producers = 4;
  constexpr int perProducer = 20000;
  std::vector<std::vector<void*>> handedOver(producers);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        auto* block = static_cast<unsigned char*>(SmallBlockPool::allocate(static_cast<std::size_t>(i % 300)));
        // Every 300th block has size zero and no byte that may be written.
        if (i % 300 > 0) block[0] = static_cast<unsigned char>(p);
        // The outer vector keeps its size and each thread touches only its own element, so no lock
        // is needed.
        handedOver[static_cast<std::size_t>(p)].push_back(block);
        // Every other block goes back at once on the carving thread.
        if (i % 2 == 0) {
          // Even rounds release at once, which leaves 10000 of 20000 blocks per producer for the
          // other threads.
          SmallBlockPool::release(handedOver[static_cast<std::size_t>(p)].back());
          handedOver[static_cast<std::size_t>(p)].pop_back();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  // The rest is released by other threads, several at once.
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (void* block : handedOver[static_cast<std::size_t>((p + 1) % producers)]) SmallBlockPool::release(block);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(slabsNow(), before);
}

TEST(SmallBlockPool, PooledDataLeavesItsFrameAsACopyAndHeapDataAsItIs) {
  DataBlock pooled = SmallBlockPool::allocateData(100);
  ASSERT_TRUE(SmallBlockPool::isPooled(pooled.buffer));
  std::memset(pooled.buffer.get(), 'p', 100);
  framing::TaggedFrame small(FrameType::Root, 1, "t", std::move(pooled), 1);
  // A pooled block would keep its whole slab alive for as long as the receiver holds the data, so
  // it leaves as a heap copy.
  DataBlock out = small.dataBlock();
  EXPECT_FALSE(SmallBlockPool::isPooled(out.buffer));
  EXPECT_EQ(out.view(), std::string(100, 'p'));
  EXPECT_EQ(small.dataLength(), 0u);

  DataBlock large = SmallBlockPool::allocateData(SmallBlockPool::maxBlockSize + 1);
  EXPECT_FALSE(SmallBlockPool::isPooled(large.buffer));
  // The address is noted before the move; finding it again afterwards proves that nothing was
  // copied.
  const char* bytes = large.buffer.get();
  framing::TaggedFrame big(FrameType::Root, 1, "t", std::move(large), 1);
  EXPECT_EQ(big.dataBlock().buffer.get(), bytes);  // large data is never copied

  EXPECT_EQ(SmallBlockPool::allocateData(0).length, 0u);
}

}  // namespace
