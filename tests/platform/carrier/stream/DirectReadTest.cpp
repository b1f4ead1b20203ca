// The byte stream's direct reads: readSomeNow on the caller's thread, readSomeLater off the
// strand, and both against a close that comes at any moment.
#include "platform/carrier/stream/AsyncStream.hpp"

#include "TestMedia.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace carrier_test;
using std::chrono::seconds;

class DirectReadTest : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    auto [stream, peer] = makeStreamAndPeer(GetParam(), pool_, peerContext_);
    stream_ = stream;
    peer_ = std::move(peer);
  }
  void TearDown() override {
    if (stream_) {
      EXPECT_EQ(stream_->close().wait_for(seconds(20)), std::future_status::ready);
    }
    pool_->stop();
  }

  // readSomeNow until it is done (bounded).
  bool readNowWhenThere(boost::asio::mutable_buffer target, std::size_t& bytes, boost::system::error_code& error) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (stream_->readSomeNow(target, bytes, error)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
  boost::asio::io_context peerContext_;
  std::shared_ptr<StreamAPI> stream_;
  RawPeer peer_;
};

TEST_P(DirectReadTest, ReadNowTakesWhatIsThereAndTellsNothingTheEndAndTheClose) {
  std::array<char, 16> buffer{};
  std::size_t bytes = 99;
  boost::system::error_code error = boost::asio::error::fault;
  EXPECT_FALSE(stream_->readSomeNow(boost::asio::buffer(buffer), bytes, error)) << "nothing was sent";
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(error);

  peer_.write("0123456789abcdefXYZ");
  std::string got;
  while (got.size() < 19) {
    ASSERT_TRUE(readNowWhenThere(boost::asio::buffer(buffer), bytes, error));
    ASSERT_FALSE(error) << error.message();
    ASSERT_GT(bytes, 0u);
    ASSERT_LE(bytes, buffer.size());
    got.append(buffer.data(), bytes);
  }
  EXPECT_EQ(got, "0123456789abcdefXYZ");

  peer_.close();
  ASSERT_TRUE(readNowWhenThere(boost::asio::buffer(buffer), bytes, error));
  EXPECT_EQ(error, boost::asio::error::eof);
  EXPECT_EQ(bytes, 0u);

  ASSERT_EQ(stream_->close().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(stream_->readSomeNow(boost::asio::buffer(buffer), bytes, error));
  EXPECT_EQ(error, boost::asio::error::operation_aborted);
}

TEST_P(DirectReadTest, ReadLaterRunsItsHandlerOnAPoolThreadOutsideTheCallAndCloseFailsIt) {
  std::array<char, 64> buffer{};
  const auto caller = std::this_thread::get_id();
  auto first = std::make_shared<std::promise<std::pair<std::string, bool>>>();
  stream_->readSomeLater(boost::asio::buffer(buffer), [&, first](const boost::system::error_code& error,
                                                                 std::size_t bytes) {
    first->set_value({std::string(buffer.data(), bytes), std::this_thread::get_id() != caller && !error});
  });
  peer_.write("hello");
  auto firstResult = first->get_future();
  ASSERT_EQ(firstResult.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(firstResult.get(), std::make_pair(std::string("hello"), true));

  // A read that waits when the stream closes fails, and the close is complete only after it ran.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::promise<boost::system::error_code>>();
  stream_->readSomeLater(boost::asio::buffer(buffer), [ran, second](const boost::system::error_code& error, std::size_t) {
    ran->store(true);
    second->set_value(error);
  });
  ASSERT_EQ(stream_->close().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(ran->load());
  auto secondResult = second->get_future();
  ASSERT_EQ(secondResult.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(secondResult.get(), boost::asio::error::operation_aborted);

  // After the close: failed, never inline.
  auto third = std::make_shared<std::promise<bool>>();
  stream_->readSomeLater(boost::asio::buffer(buffer), [caller, third](const boost::system::error_code& error, std::size_t) {
    third->set_value(error == boost::asio::error::operation_aborted && std::this_thread::get_id() != caller);
  });
  auto thirdResult = third->get_future();
  ASSERT_EQ(thirdResult.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(thirdResult.get());
}

INSTANTIATE_TEST_SUITE_P(Media, DirectReadTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

// A close that comes while another thread reads directly: no direct read touches the descriptor
// after the close, not even when the system gives its number to a new socket at once.
TEST(DirectReadCloseTest, CloseRacingDirectReadsNeverReachesTheNextOwnerOfTheDescriptor) {
  auto pool = IOServiceThreadpool::create(2);
  boost::asio::io_context peerContext;
  for (int round = 0; round < 60; ++round) {
    auto [stream, peer] = makeStreamAndPeer(round % 2 == 0 ? Medium::Local : Medium::Tcp, pool, peerContext);
    std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::atomic<int> bytesAfterClose{0};
    std::atomic<int> readsAfterClose{0};
    // One reader at a time: the direct reads now, then, once in a while, one that waits.
    std::thread reader([&, stream = stream] {
      std::array<char, 256> buffer{};
      while (!stop.load()) {
        const bool wasClosed = closed.load();
        std::size_t bytes = 0;
        boost::system::error_code error;
        if (stream->readSomeNow(boost::asio::buffer(buffer), bytes, error)) {
          if (wasClosed && bytes > 0) bytesAfterClose.fetch_add(1);
          if (wasClosed) readsAfterClose.fetch_add(1);
        } else if (!wasClosed && round % 3 == 0) {
          std::promise<void> done;
          stream->readSomeLater(boost::asio::buffer(buffer), [&](const boost::system::error_code& e, std::size_t n) {
            if (closed.load() && n > 0 && !e) bytesAfterClose.fetch_add(1);
            done.set_value();
          });
          EXPECT_EQ(done.get_future().wait_for(seconds(20)), std::future_status::ready);
        }
      }
    });
    std::thread writer([&, write = peer.write] {
      try {
        for (int i = 0; i < 200 && !closed.load(); ++i) write("some bytes for the reader");
      } catch (const std::exception&) {
        // The far end may be gone: the stream was closed.
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
    ASSERT_EQ(stream->close().wait_for(seconds(20)), std::future_status::ready);
    closed.store(true);
    // A fresh socket pair most likely takes the closed descriptor's number.
    int fresh[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
    ASSERT_EQ(::write(fresh[1], "fresh", 5), 5);
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (readsAfterClose.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop.store(true);
    reader.join();
    writer.join();
    peer.close();
    char got[8] = {};
    EXPECT_EQ(::recv(fresh[0], got, sizeof got, MSG_DONTWAIT), 5) << "round " << round;
    EXPECT_EQ(std::string(got, 5), "fresh");
    EXPECT_EQ(bytesAfterClose.load(), 0) << "round " << round;
    ::close(fresh[0]);
    ::close(fresh[1]);
  }
  pool->stop();
}

// A completion of readSomeLater may take long or wait for another completion (frame handlers of
// two domains may wait for each other): the next read of the same stream and the reads of other
// streams still complete meanwhile, on other threads.
TEST(DirectReadWaitTest, ACompletionThatWaitsDoesNotHoldBackTheNextReadNorOtherStreams) {
  auto pool = IOServiceThreadpool::create(3);
  boost::asio::io_context peerContext;
  auto [first, firstPeer] = makeStreamAndPeer(Medium::Local, pool, peerContext);
  auto [second, secondPeer] = makeStreamAndPeer(Medium::Tcp, pool, peerContext);
  std::array<char, 8> firstBuffer{};
  std::array<char, 8> nextBuffer{};
  std::array<char, 8> secondBuffer{};
  std::promise<void> nextDone;
  std::promise<void> secondDone;
  std::promise<bool> firstDone;
  auto nextFuture = nextDone.get_future().share();
  auto secondFuture = secondDone.get_future().share();
  // The peers are named again for the handler: a lambda may not capture a structured binding in
  // every compiler this builds with.
  first->readSomeLater(boost::asio::buffer(firstBuffer),
                       [&, &firstPeer = firstPeer, &secondPeer = secondPeer, stream = first](
                           const boost::system::error_code& e, std::size_t) {
    EXPECT_FALSE(e);
    // The next read of this stream, then a wait for it and for the other stream's read.
    stream->readSomeLater(boost::asio::buffer(nextBuffer),
                          [&](const boost::system::error_code&, std::size_t) { nextDone.set_value(); });
    firstPeer.write("b");
    secondPeer.write("c");
    firstDone.set_value(nextFuture.wait_for(seconds(20)) == std::future_status::ready &&
                        secondFuture.wait_for(seconds(20)) == std::future_status::ready);
  });
  second->readSomeLater(boost::asio::buffer(secondBuffer),
                        [&](const boost::system::error_code&, std::size_t) { secondDone.set_value(); });
  firstPeer.write("a");
  auto result = firstDone.get_future();
  ASSERT_EQ(result.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(nextBuffer[0], 'b');
  EXPECT_EQ(secondBuffer[0], 'c');
  EXPECT_EQ(first->close().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(second->close().wait_for(seconds(20)), std::future_status::ready);
  pool->stop();
}

// A close that comes as the socket becomes readable under a waiting readSomeLater: the wait ends
// exactly once (with the bytes, or aborted), and the close completes.
TEST(DirectReadWaitTest, CloseRacingReadinessEndsTheWaitOnce) {
  auto pool = IOServiceThreadpool::create(3);
  boost::asio::io_context peerContext;
  for (int round = 0; round < 200; ++round) {
    auto [stream, peer] = makeStreamAndPeer(round % 2 == 0 ? Medium::Local : Medium::Tcp, pool, peerContext);
    auto buffer = std::make_shared<std::array<char, 8>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto outcome = std::make_shared<std::promise<bool>>();
    stream->readSomeLater(boost::asio::buffer(*buffer), [buffer, calls, outcome](const boost::system::error_code& e,
                                                                                  std::size_t n) {
      if (calls->fetch_add(1) == 0) outcome->set_value((!e && n == 1) || e == boost::asio::error::operation_aborted);
    });
    std::thread writer([write = peer.write] {
      try {
        write("x");
      } catch (const std::exception&) {
        // The stream may be closed already.
      }
    });
    if (round % 4 < 2) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    auto closed = stream->close();
    writer.join();
    auto result = outcome->get_future();
    ASSERT_EQ(result.wait_for(seconds(20)), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(result.get()) << "round " << round;
    ASSERT_EQ(closed.wait_for(seconds(20)), std::future_status::ready) << "round " << round;
    EXPECT_EQ(calls->load(), 1) << "round " << round;
    peer.close();
  }
  pool->stop();
}

// The pool's stop drops a waiting readSomeLater without running it (its handler and what it holds
// are released), and one started after the stop is dropped too.
TEST(DirectReadWaitTest, StopDropsWaitingReadsUnrun) {
  auto pool = IOServiceThreadpool::create(2);
  boost::asio::io_context peerContext;
  auto [stream, peer] = makeStreamAndPeer(Medium::Tcp, pool, peerContext);
  std::array<char, 8> buffer{};
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watched = held;
  stream->readSomeLater(boost::asio::buffer(buffer),
                        [&ran, held](const boost::system::error_code&, std::size_t) { ran.fetch_add(1); });
  held.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool->stop();
  EXPECT_TRUE(watched.expired()) << "the pending handler was not released";
  auto later = std::make_shared<int>(2);
  std::weak_ptr<int> watchedLater = later;
  stream->readSomeLater(boost::asio::buffer(buffer),
                        [&ran, later](const boost::system::error_code&, std::size_t) { ran.fetch_add(1); });
  later.reset();
  EXPECT_TRUE(watchedLater.expired());
  peer.write("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 0);
  stream->close();
  peer.close();
}

// The last owner of the pool may go away in a read's completion, on a reader thread: the pool
// stops there, detaching that one thread instead of joining it.
TEST(DirectReadWaitTest, ThePoolMayGoAwayInAReadsCompletion) {
  auto pool = IOServiceThreadpool::create(2);
  std::weak_ptr<IOServiceThreadpool> watched = pool;
  boost::asio::io_context peerContext;
  auto [stream, peer] = makeStreamAndPeer(Medium::Local, pool, peerContext);
  pool.reset();
  auto buffer = std::make_shared<std::array<char, 8>>();
  auto ran = std::make_shared<std::promise<bool>>();
  auto ranFuture = ran->get_future();
  stream->readSomeLater(boost::asio::buffer(*buffer), [buffer, ran](const boost::system::error_code& e, std::size_t) {
    ran->set_value(!e);
  });
  stream.reset();  // the waiting read holds the stream, the stream the pool
  peer.write("x");
  ASSERT_EQ(ranFuture.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(ranFuture.get());
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watched.expired());
  peer.close();
}

}  // namespace
