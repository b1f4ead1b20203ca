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

std::shared_ptr<ReadinessReactor> startedReactor(std::size_t maxThreads) {
  auto reactor = ReadinessReactor::create(maxThreads);
  reactor->start();
  return reactor;
}

// Arms `watch`; true when armed.
bool arm(ReadinessReactor& reactor, ReadinessReactor::Watch watch) {
  int error = 0;
  return reactor.arm(watch, error) == ReadinessReactor::Arm::armed;
}

// Waits (bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + patience; !condition();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The pool's order: the threads leave, then the armed waits are dropped.
void shutDown(ReadinessReactor& reactor) {
  reactor.stop();
  reactor.join(false);
  reactor.dropArmed();
}

struct TestReader final : ReadinessReactor::Reader {
  std::function<void()> readable;
  std::function<void()> writable;
  std::function<void()> dropped;
  void onReadable() override {
    if (readable) readable();
  }
  void onWritable() override {
    if (writable) writable();
  }
  void onDropped() override {
    if (dropped) dropped();
  }
};

TEST(ReadinessReactor, ReadinessRunsTheReaderOnAReactorThreadOncePerArmingNeverInline) {
  auto reactor = startedReactor(2);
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
  ASSERT_TRUE(arm(*reactor, watch));
  auto onReactor = first.get_future();
  ASSERT_EQ(onReactor.wait_for(patience), std::future_status::ready);
  EXPECT_TRUE(onReactor.get());
  EXPECT_FALSE(reactor->runningInThisThread());
  // Disarmed now: more bytes wake nobody until the reader arms again.
  pair.send();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(arm(*reactor, watch));
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
  // A cancelled arming never runs, though the descriptor becomes readable.
  ASSERT_TRUE(arm(*reactor, watch));
  EXPECT_TRUE(reactor->cancel(watch));
  EXPECT_FALSE(reactor->cancel(watch));
  pair.send();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 2);
  reactor->unwatch(watch, true);
  shutDown(*reactor);
}

// Both directions armed at once on one descriptor: each runs for its own readiness only, the one
// still armed stays armed when the other fires, and a cancel tells which were armed.
TEST(ReadinessReactor, BothDirectionsArmedAtOnceEachRunForTheirOwnReadiness) {
  auto reactor = startedReactor(2);
  Pair pair;
  // The peer's buffer full: the descriptor is not writable until the peer reads.
  const std::vector<char> block(64 * 1024, 'b');
  while (::send(pair.mine, block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }
  TestReader reader;
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  reader.readable = [&] { reads.fetch_add(1); };
  reader.writable = [&] { writes.fetch_add(1); };
  auto watch = reactor->watch(pair.mine, reader);
  int error = 0;
  ASSERT_EQ(reactor->arm(watch, error, ReadinessReactor::Interest::writable), ReadinessReactor::Arm::armed);
  ASSERT_EQ(reactor->arm(watch, error, ReadinessReactor::Interest::readable), ReadinessReactor::Arm::armed);
  pair.send();
  ASSERT_TRUE(eventually([&] { return reads.load() == 1; }));
  EXPECT_EQ(writes.load(), 0);
  // The peer drains its buffer: the write side, still armed, runs.
  std::vector<char> sink(block.size());
  while (::recv(pair.peer, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  ASSERT_TRUE(eventually([&] { return writes.load() == 1; }));
  EXPECT_EQ(reads.load(), 1);
  // Armed again for reading only (nothing to read: drained first), then cancelled.
  EXPECT_TRUE(pair.drain());
  ASSERT_EQ(reactor->arm(watch, error, ReadinessReactor::Interest::readable), ReadinessReactor::Arm::armed);
  const auto cancelled = reactor->cancel(watch);
  EXPECT_TRUE(cancelled.readable);
  EXPECT_FALSE(cancelled.writable);
  EXPECT_FALSE(reactor->cancel(watch));
  reactor->unwatch(watch, true);
  shutDown(*reactor);
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(writes.load(), 1);
}

// Readers that block until each of them has started: they can only all start when the reactor
// adds threads while the others are busy, up to its limit and no further.
TEST(ReadinessReactor, BusyThreadsLeaveOneWaitingUpToTheLimit) {
  constexpr int readers = 4;
  auto reactor = startedReactor(readers);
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
    ASSERT_TRUE(arm(*reactor, watches.back()));
  }
  for (const auto& pair : pairs) pair->send();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, patience, [&] { return allIn; })) << entered << " readers entered";
  }
  EXPECT_LE(reactor->threadCount(), static_cast<std::size_t>(readers));
  shutDown(*reactor);
  for (auto watch : watches) reactor->unwatch(watch, true);
}

TEST(ReadinessReactor, StopEndsArmedWaitsUnrunAndRefusesNewOnes) {
  auto reactor = startedReactor(2);
  Pair pair;
  TestReader reader;
  std::atomic<int> readable{0};
  std::atomic<int> dropped{0};
  reader.readable = [&] { readable.fetch_add(1); };
  reader.dropped = [&] { dropped.fetch_add(1); };
  auto watch = reactor->watch(pair.mine, reader);
  ASSERT_TRUE(arm(*reactor, watch));
  std::this_thread::sleep_for(20ms);  // the threads wait in the set
  reactor->stop();
  reactor->stop();
  reactor->join(false);
  pair.send();
  reactor->dropArmed();
  EXPECT_EQ(readable.load(), 0);
  EXPECT_EQ(dropped.load(), 1);
  int error = 0;
  EXPECT_EQ(reactor->arm(watch, error), ReadinessReactor::Arm::stopped);
  reactor->dropArmed();
  EXPECT_EQ(dropped.load(), 1);
  reactor->unwatch(watch, true);
}

// A reader that throws does not end the reader thread: the failure is logged and readiness is
// still served afterwards (here by the reactor's only thread).
TEST(ReadinessReactor, AThrowingReaderLeavesItsThreadServing) {
  auto reactor = startedReactor(1);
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
  ASSERT_TRUE(arm(*reactor, watch));
  pair.send();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  std::this_thread::sleep_for(10ms);  // out of the throwing run
  ASSERT_TRUE(arm(*reactor, watch));
  pair.send();
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(reactor->threadCount(), 1u);
  shutDown(*reactor);
  reactor->unwatch(watch, true);
}

// Watches given back and reused for other descriptors, some cancelled as their descriptor
// becomes readable: each arming runs its own reader at most once, never another's.
TEST(ReadinessReactor, ReusedWatchesServeTheirNewDescriptorOnly) {
  constexpr int rounds = 100;
  auto reactor = startedReactor(3);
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
    ASSERT_TRUE(arm(*reactor, watch));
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
  shutDown(*reactor);
  for (const auto& r : done) EXPECT_LE(r->readable.load(), 1);
}

}  // namespace
