#include "platform/carrier/threadpool/ReadinessReactor.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using foundation::vorant::threadpool::ReadinessReactor;

constexpr auto patience = 20s;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    mine = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    ::close(mine);
    ::close(peer);
  }
  void send() const { EXPECT_EQ(::write(peer, "x", 1), 1); }
  bool drain() const {
    char c;
    return ::recv(mine, &c, 1, MSG_DONTWAIT) == 1;
  }
  int mine = -1;
  int peer = -1;
};

struct TestReader : ReadinessReactor::Reader {
  std::function<void()> readable;
  std::function<void()> dropped;
  void onReadable() override {
    if (readable) readable();
  }
  void onDropped() override {
    if (dropped) dropped();
  }
};

TEST(ReadinessReactor, ReadinessRunsTheReaderOnAReactorThreadOncePerArmingNeverInline) {
  auto reactor = ReadinessReactor::create(2);
  reactor->start();
  Pair pair;
  TestReader reader;
  std::atomic<int> runs{0};
  std::promise<bool> first;
  reader.readable = [&] {
    EXPECT_TRUE(pair.drain());
    if (runs.fetch_add(1) == 0) first.set_value(reactor->runningInThisThread());
  };
  auto watch = reactor->watch(pair.mine, reader);
  pair.send();  // readable before the arming: still reported, after the call
  int error = 0;
  ASSERT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::armed);
  auto onReactor = first.get_future();
  ASSERT_EQ(onReactor.wait_for(patience), std::future_status::ready);
  EXPECT_TRUE(onReactor.get());
  EXPECT_FALSE(reactor->runningInThisThread());
  // Disarmed now: more bytes wake nobody until the reader arms again.
  pair.send();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  ASSERT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::armed);
  for (auto until = std::chrono::steady_clock::now() + patience; runs.load() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs.load(), 2);
  // A cancelled arming never runs, though the descriptor becomes readable.
  ASSERT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::armed);
  EXPECT_TRUE(reactor->cancel(watch));
  EXPECT_FALSE(reactor->cancel(watch));
  pair.send();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 2);
  reactor->unwatch(watch, true);
  reactor->stop();
  reactor->join(false);
  reactor->dropArmed();
}

// Readers that block until each of them has started: they can only all start when the reactor
// adds threads while the others are busy, up to its limit and no further.
TEST(ReadinessReactor, BusyThreadsLeaveOneWaitingUpToTheLimit) {
  constexpr int readers = 4;
  auto reactor = ReadinessReactor::create(readers);
  reactor->start();
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<TestReader>> testReaders;
  std::vector<ReadinessReactor::Watch> watches;
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool allIn = false;
  for (int i = 0; i < readers; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    testReaders.push_back(std::make_unique<TestReader>());
    testReaders.back()->readable = [&, pair = pairs.back().get()] {
      pair->drain();
      std::unique_lock lock(mutex);
      if (++entered == readers) allIn = true;
      changed.notify_all();
      changed.wait_for(lock, patience, [&] { return allIn; });
    };
    watches.push_back(reactor->watch(pairs.back()->mine, *testReaders.back()));
    int error = 0;
    ASSERT_EQ(reactor->arm(watches.back(), error), ReadinessReactor::Arm::armed);
  }
  for (const auto& pair : pairs) pair->send();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, patience, [&] { return allIn; })) << entered << " readers entered";
  }
  EXPECT_LE(reactor->threadCount(), static_cast<std::size_t>(readers));
  reactor->stop();
  reactor->join(false);
  reactor->dropArmed();
  for (auto watch : watches) reactor->unwatch(watch, true);
}

TEST(ReadinessReactor, StopEndsArmedWaitsUnrunAndRefusesNewOnes) {
  auto reactor = ReadinessReactor::create(2);
  reactor->start();
  Pair pair;
  TestReader reader;
  std::atomic<int> readable{0};
  std::atomic<int> dropped{0};
  reader.readable = [&] { readable.fetch_add(1); };
  reader.dropped = [&] { dropped.fetch_add(1); };
  auto watch = reactor->watch(pair.mine, reader);
  int error = 0;
  ASSERT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::armed);
  std::this_thread::sleep_for(20ms);  // the threads wait in the set
  reactor->stop();
  reactor->stop();
  reactor->join(false);
  pair.send();
  reactor->dropArmed();
  EXPECT_EQ(readable.load(), 0);
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::stopped);
  reactor->dropArmed();
  EXPECT_EQ(dropped.load(), 1);
  reactor->unwatch(watch, true);
}

// A reader that throws does not end the reader thread: the failure is logged and readiness is
// still served afterwards (here by the reactor's only thread).
TEST(ReadinessReactor, AThrowingReaderLeavesItsThreadServing) {
  auto reactor = ReadinessReactor::create(1);
  reactor->start();
  Pair pair;
  TestReader reader;
  std::atomic<int> runs{0};
  std::promise<void> second;
  reader.readable = [&] {
    pair.drain();
    if (runs.fetch_add(1) == 0) throw std::runtime_error("reader failed");
    second.set_value();
  };
  auto watch = reactor->watch(pair.mine, reader);
  int error = 0;
  ASSERT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::armed);
  pair.send();
  for (auto until = std::chrono::steady_clock::now() + patience; runs.load() < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(runs.load(), 1);
  std::this_thread::sleep_for(10ms);  // out of the throwing run
  ASSERT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::armed);
  pair.send();
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(reactor->threadCount(), 1u);
  reactor->stop();
  reactor->join(false);
  reactor->dropArmed();
  reactor->unwatch(watch, true);
}

// Watches given back and reused for other descriptors, some cancelled as their descriptor
// becomes readable: each arming runs its own reader at most once, never another's.
TEST(ReadinessReactor, ReusedWatchesServeTheirNewDescriptorOnly) {
  constexpr int rounds = 100;
  auto reactor = ReadinessReactor::create(3);
  reactor->start();
  struct Round {
    Pair pair;
    TestReader reader;
    std::atomic<int> readable{0};
    std::promise<void> seen;
  };
  // Kept until the reactor has stopped: a reader may still be returning from its last run.
  std::vector<std::unique_ptr<Round>> done;
  for (int i = 0; i < rounds; ++i) {
    auto round = std::make_unique<Round>();
    Round& r = *round;
    r.reader.readable = [&r] {
      if (r.readable.fetch_add(1) == 0) {
        EXPECT_TRUE(r.pair.drain());
        r.seen.set_value();
      }
    };
    auto watch = reactor->watch(r.pair.mine, r.reader);
    int error = 0;
    ASSERT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::armed);
    r.pair.send();
    // Odd rounds cancel at once: the reader has started then, or never will.
    if (i % 2 == 0 || !reactor->cancel(watch)) {
      auto f = r.seen.get_future();
      ASSERT_EQ(f.wait_for(patience), std::future_status::ready) << "round " << i;
    }
    reactor->cancel(watch);
    reactor->unwatch(watch, true);
    done.push_back(std::move(round));
  }
  reactor->stop();
  reactor->join(false);
  reactor->dropArmed();
  for (const auto& r : done) EXPECT_LE(r->readable.load(), 1);
}

}  // namespace
