#include "platform/exchange/DefaultMessageQueue.hpp"

#include "platform/exchange/DefaultExchange.hpp"

#include <boost/smart_ptr/make_shared.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ex = foundation::msg_svc::exchange;

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr nanoseconds brief = ex::DefaultMessageQueue::briefWait;
constexpr nanoseconds reply = ex::DefaultMessageQueue::replyWait;

// ---------------------------------------------------------------------------------------------
// The window that follows a run of pauses.

struct PaceCase {
  const char* name;
  nanoseconds limit;
  std::vector<nanoseconds> pauses;
  nanoseconds lowest;   // the window after the last pause lies in [lowest, highest]
  nanoseconds highest;
};

std::vector<nanoseconds> repeated(nanoseconds pause, int times, std::vector<nanoseconds> then = {}) {
  std::vector<nanoseconds> pauses(static_cast<std::size_t>(times), pause);
  pauses.insert(pauses.end(), then.begin(), then.end());
  return pauses;
}

TEST(DefaultMessageQueueWaitTest, TheSpinWindowFollowsThePauses) {
  const PaceCase cases[] = {
      {"a steady flow spins briefly", reply, repeated(5us, 20), brief, brief},
      {"a request/reply rhythm spins through more than its round trip", reply, repeated(50us, 20), 100us, reply},
      {"one late answer in a rhythm does not end the spin", reply, repeated(50us, 20, {10ms}), brief, reply},
      {"pauses that stay long end the spin", reply, repeated(50us, 20, {1ms, 1ms, 1ms, 1ms}), 0ns, 0ns},
      {"a new queue sleeps after a long first pause", reply, {1s}, 0ns, 0ns},
      {"a new queue spins after a short first pause", reply, {30us}, brief, reply},
      {"the spin comes back once pauses shorten", reply, repeated(1ms, 10, repeated(50us, 10)), 100us, reply},
      {"a new queue sleeps after a pause as long as the limit", reply, repeated(reply, 1), 0ns, 0ns},
      {"few processors: a steady flow still spins briefly", brief, repeated(5us, 10), brief, brief},
      {"few processors: longer pauses sleep at once", brief, repeated(30us, 10), 0ns, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nanoseconds average = c.limit;  // as a new queue starts
    nanoseconds window{-1};
    for (const auto pause : c.pauses) {
      window = ex::DefaultMessageQueue::nextSpin(pause, average, c.limit);
      EXPECT_TRUE(window == 0ns || (window >= brief && window <= c.limit)) << window.count();
    }
    EXPECT_GE(window, c.lowest) << window.count();
    EXPECT_LE(window, c.highest) << window.count();
  }
}

TEST(DefaultMessageQueueWaitTest, TheSpinLimitIsOneOfTheTwoWindows) {
  const auto limit = ex::DefaultMessageQueue::spinLimit();
  EXPECT_TRUE(limit == reply || limit == brief) << limit.count();
  if (std::thread::hardware_concurrency() < ex::DefaultMessageQueue::replyWaitProcessors) {
    EXPECT_EQ(limit, brief);
  }
  EXPECT_EQ(ex::DefaultMessageQueue::spinLimit(), limit);
}

// ---------------------------------------------------------------------------------------------
// A queue whose delivering thread the test watches.

struct Numbered : ex::Message {
  explicit Numbered(int number) : number(number) {}
  int number;
};

class CountingQueue : public ex::DefaultMessageQueue {
 public:
  using DefaultMessageQueue::DefaultMessageQueue;

  std::atomic<int> delivered{0};
  std::atomic<int> outOfOrder{0};
  // Set to terminate the queue from inside the delivery of this number.
  std::atomic<int> terminateAt{-1};

 protected:
  void deliverEnvelope(const ex::Envelope& envelope) override {
    const int number = static_cast<const Numbered&>(*envelope.getMessage()).number;
    if (number != delivered.load()) ++outOfOrder;
    if (number == terminateAt.load()) terminate();
    delivered.fetch_add(1, std::memory_order_release);
  }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// The scheduler state of one of this process's threads ('S' while it sleeps in the futex, 'R'
// while it spins or runs).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

class DeliveringQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spin limit is taken once per process, from the affinity of the thread that asks first:
    // from this one, before any test narrows a delivering thread's.
    ex::DefaultMessageQueue::spinLimit();
    exchange = ex::DefaultExchange::create("local");
    queue = boost::make_shared<CountingQueue>(exchange);
    delivery = std::async(std::launch::async, [this] {
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      queue->deliverMessages();
    });
    ASSERT_TRUE(waitUntil([this] { return tid.load() != 0; }));
  }

  void TearDown() override {
    queue->terminate();
    ASSERT_EQ(delivery.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  void submit(int number) { queue->submit(ex::Envelope(boost::make_shared<Numbered>(number), ex::Routing())); }

  // Submits `count` envelopes from `first` on, each once the one before it was delivered and
  // `pause` after that: the rhythm of requests that each wait for their answer.
  void rhythm(int first, int count, std::chrono::microseconds pause) {
    for (int n = first; n < first + count; ++n) {
      submit(n);
      ASSERT_TRUE(waitUntil([&] { return queue->delivered.load(std::memory_order_acquire) == n + 1; })) << n;
      if (pause.count() != 0) std::this_thread::sleep_for(pause);
    }
  }

  // Whether the delivering thread is seen asleep within the bounded wait.
  bool fallsAsleep() {
    return waitUntil([this] { return threadState(tid.load()) == 'S'; });
  }

  boost::shared_ptr<ex::DefaultExchange> exchange;
  boost::shared_ptr<CountingQueue> queue;
  std::atomic<pid_t> tid{0};
  std::future<void> delivery;
};

// Answers that come while the thread spins, ones that come after its window (it slept), and the
// changes between the two: each is delivered once and in order.
TEST_F(DeliveringQueue, EnvelopesAreDeliveredInOrderWhetherTheyFindTheThreadSpinningOrAsleep) {
  const std::chrono::microseconds pauses[] = {0us, 10us, 60us, 150us, 400us, 3000us};
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto pause : pauses) {
      SCOPED_TRACE(pause.count());
      rhythm(next, 40, pause);
      next += 40;
      // One late answer in the rhythm.
      std::this_thread::sleep_for(2ms);
      rhythm(next, 1, 0us);
      next += 1;
    }
  }
  EXPECT_EQ(queue->delivered.load(), next);
  EXPECT_EQ(queue->outOfOrder.load(), 0);
  EXPECT_EQ(exchange->droppedCount(), 0u);
}

// The same rhythms with a busy thread on the delivering thread's only processor, which takes it
// off the processor in the middle of spins (at times for long enough that it gives up spinning
// and sleeps): nothing is lost, nothing comes out of order.
TEST_F(DeliveringQueue, EnvelopesAreDeliveredInOrderWhenABusyThreadSharesTheProcessor) {
  cpu_set_t one;
  CPU_ZERO(&one);
  if (::sched_getcpu() < 0) GTEST_SKIP() << "no processor number";
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(tid.load(), sizeof one, &one), 0);
  // Of lower weight than the busy thread, the delivering thread is soon taken off the processor.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid.load()), 19);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    ::sched_setaffinity(0, sizeof one, &one);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  int next = 0;
  for (const auto pause : {0us, 60us, 400us}) {
    SCOPED_TRACE(pause.count());
    rhythm(next, 100, pause);
    next += 100;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(queue->delivered.load(), next);
  EXPECT_EQ(queue->outOfOrder.load(), 0);
  EXPECT_EQ(exchange->droppedCount(), 0u);
}

// The thread spins only for a bounded time: an idle queue, a new one or one whose rhythm just
// stopped, ends up asleep, and a submit then still wakes it.
TEST_F(DeliveringQueue, AQueueThatFallsIdleSleepsAndASubmitWakesIt) {
  ASSERT_TRUE(fallsAsleep()) << "new queue: " << threadState(tid.load());
  rhythm(0, 200, 0us);
  ASSERT_TRUE(fallsAsleep()) << "after a rhythm: " << threadState(tid.load());
  rhythm(200, 1, 0us);
  ASSERT_TRUE(fallsAsleep()) << "after one late envelope: " << threadState(tid.load());
  EXPECT_EQ(queue->outOfOrder.load(), 0);
}

// Terminating a queue whose thread is in the middle of a spin (just after a delivery in a rhythm)
// ends delivery; from inside the delivery as well as from another thread. What comes after is
// dropped with a record.
TEST(DefaultMessageQueueWaitTest, TerminateEndsASpin) {
  for (const bool fromInside : {false, true}) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      SCOPED_TRACE(std::string(fromInside ? "inside" : "outside") + " attempt " + std::to_string(attempt));
      auto exchange = ex::DefaultExchange::create("local");
      auto queue = boost::make_shared<CountingQueue>(exchange);
      constexpr int count = 50;
      if (fromInside) queue->terminateAt = count - 1;
      auto delivery = std::async(std::launch::async, [queue] { queue->deliverMessages(); });
      for (int n = 0; n < count; ++n) {
        queue->submit(ex::Envelope(boost::make_shared<Numbered>(n), ex::Routing()));
        ASSERT_TRUE(waitUntil([&] { return queue->delivered.load(std::memory_order_acquire) == n + 1; })) << n;
      }
      if (!fromInside) queue->terminate();
      ASSERT_EQ(delivery.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_TRUE(queue->isTerminated());
      queue->submit(ex::Envelope(boost::make_shared<Numbered>(count), ex::Routing()));
      EXPECT_EQ(queue->delivered.load(), count);
      EXPECT_EQ(exchange->droppedCount(), 1u);
    }
  }
}

}  // namespace
