/*
 * Exercises a block pool whose blocks may be allocated on one thread and released on another. A
 * release feeds the free list of the releasing thread; what exceeds that list moves to a shared
 * depot, from which other threads refill. The depot outlives single cases, so they compare it with
 * an earlier reading or an upper bound, and exact free-list counts are taken on threads made for
 * the purpose, whose lists start empty. The later cases put shared objects, frame data and a
 * producer-consumer queue on top of the pool and check that bytes survive the hand-over.
 */
#include "platform/carrier/framing/HandOffBlockPool.hpp"

#include "platform/carrier/framing/Frame.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include "PoolTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace framing = foundation::vorant::carrier::framing;
using framing::DataBlock;
using framing::HandOffBlockPool;

// Sizes in the cases below are multiples of this count, because blocks travel between a thread's
// list and the depot in groups of it.
constexpr std::size_t chain = HandOffBlockPool::chainBlocks;

// An empty range counts as intact, so blocks of size zero pass without being read.
bool holds(const char* block, std::size_t size, char fill) {
  return std::all_of(block, block + size, [&](char c) { return c == fill; });
}

TEST(HandOffBlockPool, BlocksAreDistinctAlignedAndKeepTheirBytes) {
  // Both sides of every size class's bounds.
  pool_test::expectDistinctAlignedBlocksThatKeepTheirBytes<HandOffBlockPool>(
      {0, 1, 48, 49, 112, 113, 240, 241, 496, 497, 1008, 1009, 1024, HandOffBlockPool::maxBlockSize,
       HandOffBlockPool::maxBlockSize + 1, 100000},
      70);
}

TEST(HandOffBlockPool, AThreadReusesWhatItReleased) {
  if (!HandOffBlockPool::pools()) GTEST_SKIP() << "every block comes from the heap in this build";
  // A fresh thread begins with an empty free list, so blocks the main thread released in other
  // cases cannot disturb the exact counts.
  std::thread([] {
    std::vector<void*> first;
    for (std::size_t i = 0; i < chain; ++i) first.push_back(HandOffBlockPool::allocate(100));
    for (void* block : first) HandOffBlockPool::release(block);
    EXPECT_EQ(HandOffBlockPool::threadFreeBlocks(), chain);
    std::set<void*> again;
    // 90 and 100 bytes both fall in the class from 49 to 112, so this round must draw exactly the
    // blocks the first one released. Sets are compared because the order of reuse does not matter.
    for (std::size_t i = 0; i < chain; ++i) again.insert(HandOffBlockPool::allocate(90));
    EXPECT_EQ(again, std::set<void*>(first.begin(), first.end()));
    EXPECT_EQ(HandOffBlockPool::threadFreeBlocks(), 0u);
    for (void* block : again) HandOffBlockPool::release(block);
  }).join();
}

TEST(HandOffBlockPool, BlocksReleasedOnAnotherThreadComeBackThroughTheDepot) {
  if (!HandOffBlockPool::pools()) GTEST_SKIP() << "every block comes from the heap in this build";
  // The making thread stays alive, as a reading thread does, while a consumer releases its blocks.
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by the mutex: 0 while blocks are made, 1 once the maker has filled its list, 2 once
  // the consumer has ended and the maker may allocate again.
  int step = 0;
  std::vector<void*> made;
  std::set<void*> reused;
  std::thread maker([&] {
    // Four chains: enough for the consumer to fill its own two and still pass two on.
    for (std::size_t i = 0; i < 4 * chain; ++i) made.push_back(HandOffBlockPool::allocate(200));
    std::unique_lock lock(mutex);
    step = 1;
    changed.notify_all();
    // The wait is bounded, so a missing signal fails the case instead of hanging it.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return step == 2; }));
    // The consumer kept two magazines for itself and gave the other two to the depot; it handed
    // its own to the depot too when it ended.
    for (std::size_t i = 0; i < 2 * chain; ++i) reused.insert(HandOffBlockPool::allocate(200));
    // The set keeps the bare addresses, which are only compared after this and not read through.
    for (void* block : reused) HandOffBlockPool::release(block);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return step == 1; }));
  }
  // Read while the maker waits and before the consumer starts, so the growth measured later comes
  // from the consumer alone.
  const std::size_t depotBefore = HandOffBlockPool::depotBlocksNow();
  std::thread consumer([&] {
    for (void* block : made) HandOffBlockPool::release(block);
    EXPECT_EQ(HandOffBlockPool::threadFreeBlocks(), 2 * chain);
  });
  consumer.join();
  // Only the two chains of overflow are demanded, as the list of an ended thread may go to the
  // heap instead.
  EXPECT_GE(HandOffBlockPool::depotBlocksNow(), depotBefore + 2 * chain);
  {
    // Changing the step under the mutex keeps the maker from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex);
    step = 2;
  }
  changed.notify_all();
  maker.join();
  // An address outside this set would mean that the maker got a new block instead of one that came
  // back to it.
  const std::set<void*> all(made.begin(), made.end());
  EXPECT_TRUE(std::all_of(reused.begin(), reused.end(), [&](void* block) { return all.count(block) == 1; }));
}

TEST(HandOffBlockPool, TheDepotIsBounded) {
  if (!HandOffBlockPool::pools()) GTEST_SKIP() << "every block comes from the heap in this build";
  // Far more blocks than the depot may hold, made on one thread and released on another.
  std::vector<void*> blocks;
  // 30 bytes fall in the smallest class, which ends at 48, so a single class's depot is offered
  // three times what it may hold.
  for (std::size_t i = 0; i < 3 * HandOffBlockPool::depotBlocks; ++i) blocks.push_back(HandOffBlockPool::allocate(30));
  std::thread([&] {
    for (void* block : blocks) HandOffBlockPool::release(block);
    EXPECT_LE(HandOffBlockPool::threadFreeBlocks(), 2 * chain);
  }).join();
  // Five size classes at most, each depot bounded.
  EXPECT_LE(HandOffBlockPool::depotBlocksNow(), 5 * HandOffBlockPool::depotBlocks);
  // An ended thread's lists went to the depot or the heap; a new thread starts empty.
  std::thread([] { EXPECT_EQ(HandOffBlockPool::threadFreeBlocks(), 0u); }).join();
}

TEST(HandOffBlockPool, SharedObjectsMadeHereDieThere) {
  // The counter lives outside the object and is held by reference, so it can still be read after
  // the objects have died.
  struct Tracked {
    explicit Tracked(std::atomic<int>& live, int value) : live(live), value(value) { ++live; }
    ~Tracked() { --live; }
    std::atomic<int>& live;
    int value;
    std::string text = std::string(40, 'x');
  };
  std::atomic<int> live{0};
  std::vector<std::shared_ptr<const Tracked>> made;
  for (int i = 0; i < 1000; ++i) {
    made.push_back(std::allocate_shared<const Tracked>(HandOffBlockPool::Allocator<Tracked>(), live, i));
  }
  // One object outlives the rest, while its neighbours' blocks are reused elsewhere.
  const std::shared_ptr<const Tracked> kept = made[500];
  // Clearing here destroys 999 objects on a thread that did not make them; number 500 survives
  // through the second reference in `kept`.
  std::thread([&] {
    made.clear();
    for (int round = 0; round < 10; ++round) {
      std::vector<void*> blocks;
      // If the block of the kept object had been handed out again, this fill would overwrite its
      // value and text.
      for (int i = 0; i < 200; ++i) blocks.push_back(std::memset(HandOffBlockPool::allocate(100), 0x5a, 100));
      for (void* block : blocks) HandOffBlockPool::release(block);
    }
  }).join();
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(kept->value, 500);
  EXPECT_EQ(kept->text, std::string(40, 'x'));
}

TEST(HandOffBlockPool, DataBlocksAndReceivedFrameData) {
  // The first three lengths fit the pool and the last two exceed it, so both origins of a buffer
  // are covered.
  for (std::size_t length : {std::size_t{1}, std::size_t{100}, HandOffBlockPool::maxBlockSize,
                             HandOffBlockPool::maxBlockSize + 1, std::size_t{70000}}) {
    DataBlock block = HandOffBlockPool::allocateData(length);
    ASSERT_TRUE(block.buffer);
    ASSERT_EQ(block.length, length);
    std::memset(block.buffer.get(), 'd', length);
    // The deleter tells where a buffer came from: pooled ones carry releaseBuffer, longer ones
    // something else.
    EXPECT_EQ(block.buffer.get_deleter().release == &HandOffBlockPool::releaseBuffer,
              length <= HandOffBlockPool::maxBlockSize);
    // A frame's data moves out as it is: the block pins nothing but itself.
    auto frame = std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 3, "t", std::move(block), 1);
    char* const before = const_cast<char*>(frame->dataView().data());
    DataBlock out = frame->dataBlock();
    EXPECT_EQ(out.buffer.get(), before);
    EXPECT_TRUE(holds(out.buffer.get(), length, 'd'));
  }
  EXPECT_FALSE(HandOffBlockPool::allocateData(0).buffer);
}

// Readers make blocks and hand them to consumers that check and release them, as the receive
// path does with envelopes; run under the thread sanitizer too.
TEST(HandOffBlockPool, ManyThreadsHandBlocksOn) {
  constexpr int producers = 3;
  constexpr int consumers = 2;
  constexpr int perProducer = 20000;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<char*, std::size_t>> queue;
  // Guarded by the mutex. A consumer may leave only when this is zero and the queue is empty.
  int producing = producers;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        // Sizes run from 0 to 699 and so cross several classes; producer 2 at i = 1 gets 37 + 22 =
        // 59. The fill derives from the size alone, 59 here and 44 for size 300, so a consumer can
        // work out what to expect.
        const std::size_t size = static_cast<std::size_t>((i * 37 + p * 11) % 700);
        auto* block = static_cast<char*>(HandOffBlockPool::allocate(size));
        std::memset(block, static_cast<int>(size & 0x7f), size);
        if (i % 3 == 0) {
          // Some blocks die on their own thread.
          if (!holds(block, size, static_cast<char>(size & 0x7f))) ++bad;
          HandOffBlockPool::release(block);
          continue;
        }
        std::lock_guard lock(mutex);
        queue.emplace_back(block, size);
        ready.notify_one();
      }
      std::lock_guard lock(mutex);
      --producing;
      ready.notify_all();
    });
  }
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        if (!ready.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.empty() || producing == 0; })) {
          ++bad;
          return;
        }
        // The wait also ends when no producer is left; with the queue empty as well, nothing more
        // can arrive.
        if (queue.empty()) return;
        auto [block, size] = queue.front();
        queue.pop_front();
        // Checking and releasing run unlocked so that pool calls of several threads really
        // overlap. The lock is taken again because the next wait needs it held.
        lock.unlock();
        if (!holds(block, size, static_cast<char>(size & 0x7f))) ++bad;
        HandOffBlockPool::release(block);
        lock.lock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
