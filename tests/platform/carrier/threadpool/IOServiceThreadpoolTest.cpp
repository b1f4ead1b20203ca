/*
 * Exercises the thread pool with real threads: handlers are posted from the test thread, report
 * back through promises and atomics, and the test waits on the futures with a bound before it
 * asserts. The cases cover where and when handlers run, what a stop does to running, pending and
 * later ones, handlers that throw, and the last owner letting go inside or outside a handler. Many
 * handlers capture test locals by reference, so those locals have to outlive the handlers' use of
 * them.
 */
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using foundation::vorant::threadpool::IOServiceThreadpool;

// Upper bound for a wait that should succeed; a passing run goes on as soon as the future is
// ready, so a large value costs nothing.
constexpr auto patience = 20s;

TEST(IOServiceThreadpool, ThreadCounts) {
  EXPECT_GE(IOServiceThreadpool::create()->threadCount(), 2u);
  EXPECT_EQ(IOServiceThreadpool::create(3)->threadCount(), 3u);
  EXPECT_EQ(IOServiceThreadpool::create(1)->threadCount(), 1u);
}

TEST(IOServiceThreadpool, HandlersRunOnPoolThreadsNeverInline) {
  auto pool = IOServiceThreadpool::create(3);
  EXPECT_FALSE(pool->runningInThisThread());
  constexpr int tasks = 200;
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<int> onPool{0};
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < tasks; ++i) {
    pool->post([&] {
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      // Counted before `done`, so the handler that brings `done` to 200 fulfils the promise after
      // every `onPool` increment. Just one handler sees the value 200, which keeps `set_value`
      // from being called twice.
      if (pool->runningInThisThread()) ++onPool;
      if (++done == tasks) all.set_value();
    });
  }
  auto allDone = all.get_future();
  ASSERT_EQ(allDone.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(onPool, tasks);
  EXPECT_FALSE(ids.count(std::this_thread::get_id()));
  // An upper bound only: one quick thread may take several tasks, so fewer than three ids is also
  // correct.
  EXPECT_LE(ids.size(), 3u);

  // A post from a pool thread runs later, not inside the call: with one thread, the posted
  // handler can only see what the posting handler did after its post.
  auto single = IOServiceThreadpool::create(1);
  std::promise<int> seen;
  single->post([&] {
    // Shared because the outer handler's frame is gone when the inner one runs. An inline run
    // would load 0, before the store below; a queued one loads 1.
    auto step = std::make_shared<std::atomic<int>>(0);
    single->post([step, &seen] { seen.set_value(step->load()); });
    step->store(1);
  });
  auto seenFuture = seen.get_future();
  ASSERT_EQ(seenFuture.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(seenFuture.get(), 1);
  single->stop();
  pool->stop();
}

TEST(IOServiceThreadpool, StopJoinsRunningHandlersAndDropsPendingOnes) {
  auto pool = IOServiceThreadpool::create(2);
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  pool->post([&] {
    // Signalled before the sleep, so that `stop` meets a handler already running and not one still
    // queued, which it could drop.
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  auto enteredFuture = entered.get_future();
  ASSERT_EQ(enteredFuture.wait_for(patience), std::future_status::ready);
  pool->stop();
  EXPECT_TRUE(finished) << "stop returned while a handler still ran";
  pool->stop();  // idempotent

  std::atomic<bool> ranAfterStop{false};
  pool->post([&] { ranAfterStop = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ranAfterStop);
}

// A connection as the layers above build one: the object holds the pool (for its socket's
// io_context), and the handler of its pending read holds the object. Stopping the pool must
// release such objects, so that their descriptors close and the peer sees the end of the stream.
TEST(IOServiceThreadpool, StopReleasesWhatThePendingHandlersHold) {
  struct Connection {
    std::shared_ptr<IOServiceThreadpool> pool;
    boost::asio::local::stream_protocol::socket socket;
    char byte = 0;
  };
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int peer = fds[1];
  std::weak_ptr<Connection> watch;
  {
    auto pool = IOServiceThreadpool::create(2);
    // The asio socket takes over `fds[0]` and closes it when the connection is destroyed; only
    // `fds[1]` is closed by hand.
    auto connection = std::make_shared<Connection>(Connection{pool, boost::asio::local::stream_protocol::socket(
                                                                        pool->ioContext(),
                                                                        boost::asio::local::stream_protocol(), fds[0])});
    watch = connection;
    // The peer sends nothing, so this read stays pending. It closes a cycle: the handler owns the
    // connection, the connection owns the pool, and the pool's io_context owns the handler.
    connection->socket.async_read_some(boost::asio::buffer(&connection->byte, 1),
                                       [connection](const boost::system::error_code&, std::size_t) {});
    // From here only the pending handler keeps the connection alive, so `watch` can expire only if
    // `stop` destroys that handler.
    connection.reset();
    pool->stop();
    EXPECT_TRUE(watch.expired()) << "the pending read still holds its connection after stop";
  }
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the peer never saw the connection end";
  char byte = 0;
  // Zero means end of stream; a socket that was still open with no data would give -1 here.
  EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0);
  ::close(peer);
}

TEST(IOServiceThreadpool, ThrowingHandlerDoesNotEndThePool) {
  auto pool = IOServiceThreadpool::create(1);
  pool->post([] { throw std::runtime_error("handler failure"); });
  // Not derived from `std::exception`, so a handler for that type alone would miss it. With a
  // single thread, the third task runs only if the pool survives both throws.
  pool->post([] { throw 5; });
  std::promise<void> after;
  pool->post([&] { after.set_value(); });
  auto afterFuture = after.get_future();
  EXPECT_EQ(afterFuture.wait_for(patience), std::future_status::ready);
  pool->stop();
}

// The last owner may let go inside a handler: the pool's destructor then runs on its own thread,
// joins the others and leaves its own thread to finish.
TEST(IOServiceThreadpool, DestructorOnAPoolThread) {
  for (int round = 0; round < 20; ++round) {
    auto pool = IOServiceThreadpool::create(3);
    std::weak_ptr<IOServiceThreadpool> watch = pool;
    std::promise<void> outsideReleased;
    std::promise<bool> destroyed;
    // The handler waits until the test thread has released its own reference, so that `owner` is
    // the last one. The lambda is mutable because `reset` changes its captured copy.
    pool->post([owner = pool, released = outsideReleased.get_future(), &destroyed, watch]() mutable {
      released.wait_for(patience);
      owner.reset();  // the last reference: the destructor runs here
      // Reached only after the destructor has returned on this thread; a destructor that joined
      // its own thread would not get here.
      destroyed.set_value(watch.expired());
    });
    pool.reset();
    outsideReleased.set_value();
    auto destroyedFuture = destroyed.get_future();
    ASSERT_EQ(destroyedFuture.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(destroyedFuture.get());
  }
}

TEST(IOServiceThreadpool, DestructorJoinsWhenTheLastOwnerIsOutside) {
  std::atomic<bool> finished{false};
  {
    auto pool = IOServiceThreadpool::create(2);
    std::promise<void> entered;
    // Captures no owner of the pool, so the end of the enclosing scope drops the last reference on
    // the test thread. `finished` lives outside that scope and can be read afterwards.
    pool->post([&] {
      entered.set_value();
      std::this_thread::sleep_for(30ms);
      finished = true;
    });
    auto enteredFuture = entered.get_future();
    ASSERT_EQ(enteredFuture.wait_for(patience), std::future_status::ready);
  }
  EXPECT_TRUE(finished);
}

TEST(IOServiceThreadpoolDeathTest, StopFromAPoolThreadIsFatal) {
  // This style runs the test binary anew for the child process instead of continuing from a bare
  // fork, which matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The promise is never fulfilled: the wait only keeps the child alive while the pool thread
  // reaches `stop`. The last argument is a pattern that must match the child's error output.
  EXPECT_DEATH(
      {
        auto pool = IOServiceThreadpool::create(2);
        std::promise<void> never;
        pool->post([&] { pool->stop(); });
        never.get_future().wait_for(patience);
      },
      "runningInThisThread");
}

}  // namespace
