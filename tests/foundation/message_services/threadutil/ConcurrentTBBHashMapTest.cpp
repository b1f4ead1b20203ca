/*
 * Exercises the hash map through the calls of its ConcurrentMap interface, first on one thread and
 * then from eight at once. The single-threaded tests pin down what creation, insertion,
 * assignment, lookup and removal return, and that a failed creation leaves the map empty. The
 * threaded tests call getOrCreate with creators that draw numbers from an atomic counter, so a
 * surplus creation shows up as a wrong counter or a differing value once the threads are joined.
 */
#include "foundation/message_services/threadutil/ConcurrentTBBHashMap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace foundation::msg_svc::threadutil;

using IntMap = ConcurrentMap<int, std::string>;
using ThreadMap = ConcurrentMap<std::thread::id, unsigned int>;

TEST(ConcurrentTBBHashMap, GetOrCreateRunsTheCreatorOnlyForAnAbsentKey) {
  std::unique_ptr<IntMap> map = std::make_unique<ConcurrentTBBHashMap<IntMap>>();
  int calls = 0;
  auto creator = [&calls] {
    ++calls;
    return std::string("made");
  };
  EXPECT_EQ(map->getOrCreate(1, creator), "made");
  // Key 1 is present by now, so this different creator must not supply the result: getting "other"
  // would mean that the stored value was replaced or bypassed.
  EXPECT_EQ(map->getOrCreate(1, [] { return std::string("other"); }), "made");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(map->find(1), std::optional<std::string>("made"));
}

TEST(ConcurrentTBBHashMap, ThrowingCreatorLeavesNoKeyBehind) {
  ConcurrentTBBHashMap<IntMap> map;
  EXPECT_THROW(map.getOrCreate(5, []() -> std::string { throw std::runtime_error("no value"); }),
               std::runtime_error);
  EXPECT_FALSE(map.find(5).has_value());
  EXPECT_TRUE(map.empty());
  // A failed attempt that had left an entry for 5 would make this call return that entry instead
  // of running the second creator.
  EXPECT_EQ(map.getOrCreate(5, [] { return std::string("second try"); }), "second try");
}

TEST(ConcurrentTBBHashMap, InsertFindEraseClearAndSnapshot) {
  ConcurrentTBBHashMap<IntMap> map;
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.insert(1, "one"));
  EXPECT_FALSE(map.insert(1, "uno"));
  EXPECT_EQ(map.find(1), std::optional<std::string>("one"));
  // Unlike insert, which has just refused key 1 and kept "one", this replaces the value of a
  // present key.
  map.insertOrAssign(1, "uno");
  map.insertOrAssign(2, "two");
  EXPECT_EQ(map.find(1), std::optional<std::string>("uno"));
  EXPECT_FALSE(map.find(3).has_value());

  auto all = map.snapshot();
  // The checks don't rely on the order of a snapshot. Keys are unique, so sorting the pairs puts
  // key 1 first.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::pair<int, std::string>(1, "uno")));
  EXPECT_EQ(all[1], (std::pair<int, std::string>(2, "two")));

  EXPECT_TRUE(map.erase(1));
  EXPECT_FALSE(map.erase(1));
  EXPECT_EQ(map.size(), 1u);
  map.clear();
  EXPECT_TRUE(map.empty());
}

// Many threads race for the same absent keys: each key's creator runs exactly once and every
// thread sees that one value.
TEST(ConcurrentTBBHashMap, ConcurrentGetOrCreateAgreesOnOneValuePerKey) {
  ConcurrentTBBHashMap<ConcurrentMap<int, unsigned int>> map;
  constexpr int threadCount = 8;
  constexpr int keyCount = 200;
  std::atomic<unsigned int> counter{0};
  // Holds the workers back until the last one is started, so that they compete for the same keys.
  std::atomic<bool> go{false};
  // Thread t writes row t alone, so the rows need no lock, and they are read after the joins.
  std::vector<std::vector<unsigned int>> seen(threadCount, std::vector<unsigned int>(keyCount));
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&map, &counter, &go, &seen, t] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < keyCount; ++k) {
        seen[t][k] = map.getOrCreate(k, [&counter] { return counter.fetch_add(1); });
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();

  // A creator that ran twice for one key would push the counter above 200, even if its surplus
  // value was thrown away.
  EXPECT_EQ(counter.load(), static_cast<unsigned int>(keyCount));
  std::set<unsigned int> distinct;
  for (int k = 0; k < keyCount; ++k) {
    for (int t = 1; t < threadCount; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << "key " << k;
    distinct.insert(seen[0][k]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(keyCount));
}

// Keyed by thread: each thread gets its own value on its first call and keeps it, while other
// threads clear nothing and snapshots run beside the writers.
TEST(ConcurrentTBBHashMap, PerThreadValuesStayStableBesideSnapshots) {
  ConcurrentTBBHashMap<ThreadMap> map;
  std::atomic<unsigned int> next{1001};
  constexpr int threadCount = 8;
  std::vector<unsigned int> first(threadCount);
  std::vector<bool> stable(threadCount, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      auto create = [&next] { return next.fetch_add(1); };
      first[t] = map.getOrCreate(std::this_thread::get_id(), create);
      for (int i = 0; i < 1000; ++i) {
        if (map.getOrCreate(std::this_thread::get_id(), create) != first[t]) stable[t] = false;
        if (i % 100 == 0) (void)map.snapshot();
      }
    });
  }
  // No thread is joined before the last one is started. The ID of a joined thread may be used
  // again, and a later thread with such an ID would find the old value, leaving fewer than eight
  // distinct ones.
  for (auto& thread : threads) thread.join();
  std::set<unsigned int> distinct(first.begin(), first.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threadCount));
  EXPECT_EQ(next.load(), 1001u + threadCount);
  for (int t = 0; t < threadCount; ++t) EXPECT_TRUE(stable[t]) << "thread " << t;
  EXPECT_EQ(map.size(), static_cast<std::size_t>(threadCount));
}

}  // namespace
