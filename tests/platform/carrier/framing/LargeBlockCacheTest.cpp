/*
 * Exercises a process-wide cache of large data blocks, mostly through DataBlock's allocate and
 * share. A length of at least minLength gets a block of a size class; when its last holder lets
 * go, the block returns to the cache and serves the next request of that class. Blocks beyond the
 * largest cached class, or beyond the cache's total bound, are given back instead. The tests
 * assert exact values of cachedBytes(), which works only because the fixture trims the cache
 * around each of them.
 */
#include "platform/carrier/framing/LargeBlockCache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace framing = foundation::vorant::carrier::framing;
using framing::DataBlock;
using framing::LargeBlockCache;

constexpr std::size_t MiB = 1024 * 1024;

bool filledWith(const DataBlock& block, char value) {
  const std::string_view bytes = block.view();
  return std::all_of(bytes.begin(), bytes.end(), [value](char c) { return c == value; });
}

// Length zero skips the fill, since such a block need not have a buffer.
DataBlock filled(std::size_t length, char value) {
  DataBlock block = DataBlock::allocate(length);
  if (length > 0) std::memset(block.buffer.get(), value, length);
  return block;
}

// Every test starts from an empty cache; the process has no other user of it.
class LargeBlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { LargeBlockCache::trim(); }
  void TearDown() override { LargeBlockCache::trim(); }
};

TEST_F(LargeBlockCacheTest, AllocateTakesLargeBlocksFromTheCacheAndSmallOnesFromTheHeap) {
  struct Case {
    std::size_t length;
    bool large;
  };
  const Case cases[] = {{0, false},
                        {1, false},
                        {LargeBlockCache::minLength - 1, false},
                        {LargeBlockCache::minLength, true},
                        {64 * 1024, true},
                        {MiB, true},
                        {MiB + 1, true},
                        {LargeBlockCache::maxCachedCapacity, true},
                        {3 * LargeBlockCache::maxCachedCapacity, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    DataBlock block = filled(c.length, 'q');
    EXPECT_EQ(block.length, c.length);
    EXPECT_EQ(LargeBlockCache::isLarge(block.buffer), c.large);
    EXPECT_TRUE(filledWith(block, 'q'));
    if (!c.large) continue;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.buffer.get()) % 64, 0u);
    // Its class holds the bytes and a head, and wastes at most a quarter.
    const std::size_t capacity = LargeBlockCache::capacityFor(c.length);
    // For a length of 1 MiB the bytes and the 64-byte head need 1048640, so the class may lie
    // between that and 1048640 + 262160 = 1310800.
    EXPECT_GE(capacity, c.length + 64);
    EXPECT_LE(capacity, (c.length + 64) + (c.length + 64) / 4);
    // A length that fills the class exactly, head included, must not be rounded up to the next
    // one.
    EXPECT_EQ(LargeBlockCache::capacityFor(capacity - 64), capacity) << "a class's full capacity stays in it";
  }
  // Adding the 64-byte head to this length would wrap around to 55, so the size must be refused
  // before a far too small block is made.
  EXPECT_THROW(LargeBlockCache::allocate(SIZE_MAX - 8), std::bad_alloc);
}

TEST_F(LargeBlockCacheTest, AReleasedBlockIsReusedByTheNextOfItsClass) {
  // Kept for comparing addresses only; nothing is read through it once its block is gone.
  const char* first = nullptr;
  {
    DataBlock block = filled(MiB, 'a');
    first = block.buffer.get();
  }
  // The cache counts the whole capacity of a block, not the length that was asked for.
  EXPECT_EQ(LargeBlockCache::cachedBytes(), LargeBlockCache::capacityFor(MiB));
  // Another length of the same class takes it too; a length of another class does not.
  DataBlock other = DataBlock::allocate(2 * MiB);
  EXPECT_NE(other.buffer.get(), first);
  // The extra 100 bytes still fit the class of 1 MiB, so the cached block is taken and the cache
  // is empty again.
  DataBlock same = DataBlock::allocate(MiB + 100);
  EXPECT_EQ(same.buffer.get(), first);
  EXPECT_EQ(LargeBlockCache::cachedBytes(), 0u);
}

TEST_F(LargeBlockCacheTest, TheCacheKeepsAtMostItsBoundAndNoHugeBlocks) {
  {
    std::vector<DataBlock> blocks;
    // All blocks are alive together and hold twice the cache's bound, so their release at the end
    // of the scope must overfill it.
    for (std::size_t i = 0; i < 2 * LargeBlockCache::maxCachedBytes / MiB; ++i) blocks.push_back(DataBlock::allocate(MiB));
    blocks.push_back(DataBlock::allocate(2 * LargeBlockCache::maxCachedCapacity));
  }
  EXPECT_LE(LargeBlockCache::cachedBytes(), LargeBlockCache::maxCachedBytes);
  // With the lower limit the cache must also be nearly full: less than one block of this class may
  // be missing.
  EXPECT_GT(LargeBlockCache::cachedBytes(), LargeBlockCache::maxCachedBytes - LargeBlockCache::capacityFor(MiB));
  {
    DataBlock huge = DataBlock::allocate(2 * LargeBlockCache::maxCachedCapacity);
    const std::size_t before = LargeBlockCache::cachedBytes();
    // Assigning an empty block releases the old one at this very point, so a change of the count
    // could come only from it.
    huge = DataBlock{};
    EXPECT_EQ(LargeBlockCache::cachedBytes(), before) << "a block beyond the largest cached class is given back";
  }
  LargeBlockCache::trim();
  EXPECT_EQ(LargeBlockCache::cachedBytes(), 0u);
}

TEST_F(LargeBlockCacheTest, ASharedBlockLivesUntilItsLastHolderLetsGo) {
  DataBlock original = filled(MiB, 's');
  DataBlock shared = original.share();
  EXPECT_EQ(shared.buffer.get(), original.buffer.get()) << "a large block is shared, not copied";
  EXPECT_EQ(shared.length, original.length);
  DataBlock third = shared.share();
  original = DataBlock{};
  shared = DataBlock{};
  EXPECT_EQ(LargeBlockCache::cachedBytes(), 0u) << "still held";
  EXPECT_TRUE(filledWith(third, 's'));
  third = DataBlock{};
  EXPECT_EQ(LargeBlockCache::cachedBytes(), LargeBlockCache::capacityFor(MiB));
  // Once back, it is handed out again as a block of one holder.
  DataBlock again = DataBlock::allocate(MiB);
  // If a hold of the earlier sharing were still counted, this release would not be the last one
  // and the cache would stay empty.
  again = DataBlock{};
  EXPECT_EQ(LargeBlockCache::cachedBytes(), LargeBlockCache::capacityFor(MiB));
}

// Blocks below the large size have a single owner, so sharing one has to give the second holder a
// buffer of its own.
TEST_F(LargeBlockCacheTest, SharingASmallOrEmptyBlockCopiesIt) {
  const DataBlock small = DataBlock::copyOf("small bytes");
  const DataBlock copy = small.share();
  EXPECT_NE(copy.buffer.get(), small.buffer.get());
  EXPECT_EQ(copy.view(), "small bytes");
  EXPECT_FALSE(LargeBlockCache::isLarge(copy.buffer));
  const DataBlock empty = DataBlock{}.share();
  EXPECT_FALSE(empty.buffer);
  EXPECT_EQ(empty.view(), "");
}

// Threads make blocks, share each with a neighbour and release both holds in either order: no
// block is handed out twice while held, none is lost, and the bytes stay as their maker wrote them.
TEST_F(LargeBlockCacheTest, ThreadsShareAndReleaseBlocksAtTheSameTime) {
  constexpr int threads = 4;
  constexpr int rounds = 300;
  std::mutex mutex;
  std::vector<std::vector<DataBlock>> mailbox(threads);
  std::vector<std::thread> workers;
  // Each thread writes only its own element and the totals are read after the join, so no lock is
  // needed.
  std::vector<int> corrupted(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Three base lengths in turn, shifted by the round: 1572864 for round 0, 65537 for round
        // 1, 40962 for round 2. Blocks of several classes are thus in flight together.
        const std::size_t length = (r % 3 == 0 ? 3 * MiB / 2 : (r % 3 == 1 ? 64 * 1024 : 40 * 1024)) + r;
        const char mark = static_cast<char>('a' + t);
        DataBlock mine = filled(length, mark);
        {
          std::lock_guard lock(mutex);
          // The neighbour is the next thread, with the last one wrapping around to 0. From here on
          // both holders may let go in either order.
          mailbox[static_cast<std::size_t>((t + 1) % threads)].push_back(mine.share());
        }
        std::vector<DataBlock> received;
        {
          std::lock_guard lock(mutex);
          // Swapping empties the mailbox in one step, so the slow checks and the releases happen
          // outside the lock.
          received.swap(mailbox[static_cast<std::size_t>(t)]);
        }
        for (const DataBlock& block : received) {
          // The first byte serves as the expected mark, so this finds blocks with mixed bytes. It
          // exists because no length here is below 40 KiB.
          if (!filledWith(block, block.view().front())) ++corrupted[static_cast<std::size_t>(t)];
        }
        if (!filledWith(mine, mark)) ++corrupted[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Blocks posted after their receiver's last round are still here; they must be released before
  // the cache is measured.
  mailbox.clear();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(corrupted[static_cast<std::size_t>(t)], 0) << "thread " << t;
  EXPECT_LE(LargeBlockCache::cachedBytes(), LargeBlockCache::maxCachedBytes);
}

#if defined(__SANITIZE_ADDRESS__)
// Each statement runs in a child process that the sanitizer is expected to end. The pointer is
// volatile so that the write is not optimised away.
TEST_F(LargeBlockCacheTest, BytesOfACachedBlockAndBeyondTheLengthArePoisoned) {
  EXPECT_DEATH(
      {
        DataBlock block = DataBlock::allocate(MiB);
        volatile char* bytes = block.buffer.get();
        block = DataBlock{};
        bytes[10] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        DataBlock block = DataBlock::allocate(MiB);
        volatile char* bytes = block.buffer.get();
        bytes[MiB + 8] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
