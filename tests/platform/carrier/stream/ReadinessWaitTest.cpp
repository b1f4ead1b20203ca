// The byte stream's queued reads and writes when the socket cannot serve them at once: they wait
// for readiness on the pool's reader threads, both directions at once on one socket, and end
// cleanly when the stream closes or the peer goes away while they wait.
#include "platform/carrier/stream/AsyncStream.hpp"

#include "TestMedia.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace carrier_test;
using std::chrono::seconds;

// More than the socket buffers of both ends take while the peer reads nothing.
constexpr std::size_t bigWrite = 32 * 1024 * 1024;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

struct Outcome {
  boost::system::error_code error;
  std::size_t bytes = 0;
};

// A handler that records its one outcome (a second call would throw from set_value).
struct Recorder {
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  StreamAPI::IoHandler handler() {
    return [promise = promise](const boost::system::error_code& error, std::size_t bytes) {
      promise->set_value({error, bytes});
    };
  }
  bool ready(seconds limit = seconds(30)) { return future.wait_for(limit) == std::future_status::ready; }
};

class ReadinessWaitTest : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    auto& io = pool_->ioContext();
    if (GetParam() == Medium::Local) {
      auto [a, b] = connectedPair<asio::local::stream_protocol::socket>(io, peerContext_);
      peerFd_ = b.release();
      stream_ = AsyncStream<LocalMedium>::create(std::make_shared<LocalMedium>(std::move(a)), pool_);
    } else {
      auto [a, b] = connectedPair<asio::ip::tcp::socket>(io, peerContext_);
      peerFd_ = b.release();
      stream_ = AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(std::move(a)), pool_);
    }
  }
  void TearDown() override {
    if (stream_) {
      EXPECT_EQ(stream_->close().wait_for(seconds(20)), std::future_status::ready);
    }
    closePeer();
    pool_->stop();
  }

  void closePeer() {
    if (peerFd_ >= 0) ::close(peerFd_);
    peerFd_ = -1;
  }

  // Blocking reads of the peer (bounded by its receive timeout) until `size` bytes or the end.
  std::vector<std::uint8_t> peerRead(std::size_t size) {
    timeval limit{30, 0};
    ::setsockopt(peerFd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(peerFd_, bytes.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  // Queues a write larger than the sockets take and then a read into `target` (all of it when
  // `full`); returns the bytes written (kept alive by the caller).
  std::vector<std::uint8_t> startWriteAndRead(Recorder& write, Recorder& read, std::string& target, bool full,
                                              std::uint8_t seed) {
    auto bytes = pattern(bigWrite, seed);
    stream_->writeAll({asio::buffer(bytes)}, write.handler());
    if (full) {
      stream_->readFull(asio::buffer(target), read.handler());
    } else {
      stream_->readSome(asio::buffer(target), read.handler());
    }
    return bytes;
  }

  void peerWrite(const std::string& text) {
    ASSERT_EQ(::send(peerFd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
  asio::io_context peerContext_;
  std::shared_ptr<StreamAPI> stream_;
  int peerFd_ = -1;
};

// A write larger than the sockets take goes on piece by piece as the peer reads, and the writes
// queued behind it follow it whole and in order; the same with the stream's direct reads begun
// (the socket then waits on the reader threads alone).
TEST_P(ReadinessWaitTest, AWriteTheSocketCannotTakeGoesOnAsThePeerReadsAndTheNextFollowIt) {
  for (const bool directReadsBegun : {false, true}) {
    std::vector<char> unused(16);
    Recorder directRead;
    if (directReadsBegun) stream_->readSomeLater(asio::buffer(unused), directRead.handler());
    const auto first = pattern(bigWrite, directReadsBegun ? 3 : 1);
    const auto second = pattern(1000, 2);
    Recorder firstDone;
    Recorder secondDone;
    stream_->writeAll({asio::buffer(first)}, firstDone.handler());
    stream_->writeAll({asio::buffer(second.data(), 400), asio::buffer(second.data() + 400, 600)}, secondDone.handler());
    EXPECT_EQ(peerRead(bigWrite), first);
    EXPECT_EQ(peerRead(second.size()), second);
    ASSERT_TRUE(firstDone.ready());
    ASSERT_TRUE(secondDone.ready());
    const auto a = firstDone.future.get();
    const auto b = secondDone.future.get();
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.bytes, bigWrite);
    EXPECT_FALSE(b.error);
    EXPECT_EQ(b.bytes, second.size());
    if (directReadsBegun) {
      peerWrite("x");
      ASSERT_TRUE(directRead.ready());
      EXPECT_EQ(directRead.future.get().bytes, 1u);
    }
  }
}

// A read and a write wait at once on the one socket: each ends when its own direction is ready,
// the read first (the peer writes but does not read yet), then the write.
TEST_P(ReadinessWaitTest, AReadAndAWriteWaitAtOnceAndEachEndsByItsOwnReadiness) {
  Recorder write;
  Recorder read;
  std::string target(11, '\0');
  const auto bytes = startWriteAndRead(write, read, target, true, 5);
  peerWrite("hello ");
  peerWrite("world");
  ASSERT_TRUE(read.ready());
  EXPECT_EQ(read.future.get().bytes, target.size());
  EXPECT_EQ(target, "hello world");
  EXPECT_NE(write.future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
      << "the peer has read nothing";
  EXPECT_EQ(peerRead(bigWrite), bytes);
  ASSERT_TRUE(write.ready());
  EXPECT_FALSE(write.future.get().error);
}

// A peer that ends the connection (TCP: with a reset) while a read and a write wait: both fail,
// neither hangs, and the stream still closes.
TEST_P(ReadinessWaitTest, APeerThatGoesAwayFailsTheWaitingReadAndWrite) {
  Recorder write;
  Recorder read;
  std::string target(8, '\0');
  const auto bytes = startWriteAndRead(write, read, target, false, 9);
  if (GetParam() == Medium::Tcp) {
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(peerFd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  closePeer();
  ASSERT_TRUE(read.ready());
  ASSERT_TRUE(write.ready());
  EXPECT_TRUE(read.future.get().error);
  EXPECT_TRUE(write.future.get().error);
}

INSTANTIATE_TEST_SUITE_P(Media, ReadinessWaitTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

// A close that comes while a read and a write wait, or as the peer makes them ready: each ends
// exactly once (aborted, or done when it won the race), and the close future waits for both.
TEST(ReadinessWaitCloseTest, CloseRacingAWaitingReadAndWriteEndsEachOnce) {
  auto pool = IOServiceThreadpool::create(2);
  asio::io_context peerContext;
  const auto bytes = pattern(bigWrite / 4, 11);
  for (int round = 0; round < 40; ++round) {
    auto [stream, peer] = makeStreamAndPeer(round % 2 == 0 ? Medium::Local : Medium::Tcp, pool, peerContext);
    auto target = std::make_shared<std::string>(4, '\0');
    Recorder write;
    Recorder read;
    std::atomic<int> calls{0};
    auto counted = [&calls](StreamAPI::IoHandler handler) {
      return [&calls, handler = std::move(handler)](const boost::system::error_code& error, std::size_t n) {
        calls.fetch_add(1);
        handler(error, n);
      };
    };
    stream->writeAll({asio::buffer(bytes)}, counted(write.handler()));
    stream->readSome(asio::buffer(*target), counted(read.handler()));
    // Odd rounds make both directions ready as the close comes.
    std::thread racer([&, round, peer = peer] {
      if (round % 2 == 0) return;
      try {
        peer.write("ping");
        peer.readExactly(64 * 1024);
      } catch (const std::exception&) {
        // The stream may be closed already.
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
    const auto closed = stream->close();
    ASSERT_EQ(closed.wait_for(seconds(20)), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(read.ready()) << "round " << round;
    ASSERT_TRUE(write.ready()) << "round " << round;
    const auto w = write.future.get();
    const auto r = read.future.get();
    EXPECT_TRUE(w.error == asio::error::operation_aborted) << w.error.message() << " round " << round;
    EXPECT_TRUE(!r.error || r.error == asio::error::operation_aborted) << r.error.message() << " round " << round;
    racer.join();
    peer.close();
    EXPECT_EQ(calls.load(), 2) << "round " << round;
  }
  pool->stop();
}

// The pool's stop drops a waiting write unrun and releases the stream it held.
TEST(ReadinessWaitStopTest, StopDropsAWaitingWriteAndReleasesTheStream) {
  auto pool = IOServiceThreadpool::create(2);
  asio::io_context peerContext;
  auto [stream, peer] = makeStreamAndPeer(Medium::Local, pool, peerContext);
  const auto bytes = pattern(bigWrite, 13);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  stream->writeAll({asio::buffer(bytes)}, [ran](const boost::system::error_code&, std::size_t) { ran->store(true); });
  // Long enough for the write to be waiting on the reader threads (not needed for the outcome).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::weak_ptr<StreamAPI> weak = stream;
  stream.reset();
  pool->stop();
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(weak.expired());
  peer.close();
}

}  // namespace
