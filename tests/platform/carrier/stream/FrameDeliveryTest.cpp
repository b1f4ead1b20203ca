// Delivery on the thread that read the frames: what a frame stream's handlers may rely on
// (never inside the call that gave them, one at a time, in order, a single read served first,
// the end once after every frame), fairness between connections on a small pool, and the ends
// of a connection that the read path meets while it reads on directly.
#include "platform/carrier/stream/FrameStream.hpp"

#include "FrameTestSupport.hpp"
#include "TestMedia.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace carrier_test;
namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::common::DomainType;
using foundation::vorant::common::TransportException;
using framing::DataBlock;
using framing::FrameContext;
using framing::FrameType;
using std::chrono::seconds;

const FrameContext context{1, FrameHeader::defaultFixedHeaderSize(), true, true};

std::unique_ptr<Frame> tagged(std::uint64_t index, std::string_view data = "x") {
  return std::make_unique<framing::TaggedFrame>(FrameType::Root, 1, "t", DataBlock::copyOf(data), index);
}

// Every delivery of a frame stream, in the order the handlers ran, and handler calls that
// overlapped or ran inside a readFrame/readAllFrames call of the same thread.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> indices;
  int ends = 0;
  std::atomic<bool> busy{false};
  std::atomic<int> faults{0};

  // Brackets a call of readFrame/readAllFrames made by this thread.
  static thread_local bool insideReadCall;

  void enter() {
    if (busy.exchange(true) || insideReadCall) faults.fetch_add(1);
  }
  void leave() { busy.store(false); }
  void record(const std::unique_ptr<Frame>& frame, bool error) {
    std::lock_guard lock(mutex);
    if (error) {
      ++ends;
    } else {
      indices.push_back(frame->index());
    }
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, seconds(20), [&] { return indices.size() >= count; });
  }
  bool waitEnded() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, seconds(20), [&] { return ends > 0; });
  }
  void expectInOrder(std::size_t count) {
    std::lock_guard lock(mutex);
    ASSERT_EQ(indices.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(indices[i], i) << "delivery " << i;
  }
};

thread_local bool Deliveries::insideReadCall = false;

class FrameDeliveryTest : public FrameStreamPairTest {
 protected:
  FrameDeliveryTest() : FrameStreamPairTest(2) {}
};

// Chained single reads made from the handlers (which now run on the thread that read the frames),
// then a switch to continuous reading from a handler: no handler runs inside the call.
TEST_P(FrameDeliveryTest, HandlersCalledFromTheReadingThreadNeverRunInsideTheReadCallTheyMake) {
  constexpr std::size_t count = 3000;
  constexpr std::size_t singles = 1000;
  auto seen = std::make_shared<Deliveries>();
  std::weak_ptr<FrameStream> weak = b_;
  auto continuous = [seen](std::unique_ptr<Frame>&& frame, bool error) {
    seen->enter();
    seen->record(frame, error);
    seen->leave();
  };
  std::function<void(std::unique_ptr<Frame>&&, bool)> single;
  single = [seen, weak, &single, continuous](std::unique_ptr<Frame>&& frame, bool error) {
    seen->enter();
    seen->record(frame, error);
    const bool switchOver = !error && frame->index() + 1 == singles;
    seen->leave();
    if (error) return;
    if (auto stream = weak.lock()) {
      Deliveries::insideReadCall = true;
      if (switchOver) {
        stream->readAllFrames(continuous);
      } else {
        auto next = single;
        stream->readFrame(std::move(next));
      }
      Deliveries::insideReadCall = false;
    }
  };
  {
    auto first = single;
    Deliveries::insideReadCall = true;
    b_->readFrame(std::move(first));
    Deliveries::insideReadCall = false;
  }
  for (std::size_t i = 0; i < count; ++i) a_->writeFrame(tagged(i));
  ASSERT_TRUE(seen->waitFor(count));
  ASSERT_EQ(a_->terminate().wait_for(seconds(20)), std::future_status::ready);
  ASSERT_TRUE(seen->waitEnded());
  seen->expectInOrder(count);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->ends, 1);
  EXPECT_EQ(seen->faults.load(), 0);
  // `single` must outlive every handler: the connection has ended, none is pending any more.
  b_->terminate().wait_for(seconds(20));
  b_.reset();
}

// Single reads made from another thread while the continuous handler is being fed: each frame
// reaches exactly one handler, in order, one handler at a time.
TEST_P(FrameDeliveryTest, SingleReadsFromAnotherThreadRacingContinuousDeliveryKeepTheOrder) {
  constexpr std::size_t count = 20000;
  auto seen = std::make_shared<Deliveries>();
  auto singlesServed = std::make_shared<std::atomic<int>>(0);
  b_->readAllFrames([seen](std::unique_ptr<Frame>&& frame, bool error) {
    seen->enter();
    seen->record(frame, error);
    seen->leave();
  });
  std::atomic<bool> stop{false};
  std::thread singleReader([&] {
    while (!stop.load()) {
      try {
        b_->readFrame([seen, singlesServed](std::unique_ptr<Frame>&& frame, bool error) {
          seen->enter();
          if (!error) {
            seen->record(frame, error);
            singlesServed->fetch_add(1);
          }
          seen->leave();
        });
      } catch (const std::logic_error&) {
        // One is pending still.
      }
      std::this_thread::yield();
    }
  });
  std::thread writer([&] {
    for (std::size_t i = 0; i < count; ++i) a_->writeFrame(tagged(i));
  });
  writer.join();
  const bool all = seen->waitFor(count);
  stop.store(true);
  singleReader.join();
  ASSERT_TRUE(all);
  seen->expectInOrder(count);
  EXPECT_GT(singlesServed->load(), 0);
  EXPECT_EQ(seen->faults.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Media, FrameDeliveryTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

// A connection whose partner never lets it run dry, on a pool of two threads, while another
// connection of the pool exchanges frames back and forth: the exchange goes on.
TEST(FrameDeliveryFairnessTest, AConnectionThatNeverRunsDryLetsOtherConnectionsProgress) {
  auto pool = IOServiceThreadpool::create(2);
  boost::asio::io_context peerContext;
  std::vector<std::shared_ptr<FrameStream>> flooded;
  std::vector<RawPeer> flooders;
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (Medium medium : {Medium::Local, Medium::Tcp}) {
    auto [stream, peer] = makeStreamAndPeer(medium, pool, peerContext);
    auto frames = FrameStream::create(DomainType::Message, stream, context, context);
    frames->readAllFrames([received](std::unique_ptr<Frame>&& frame, bool) {
      if (frame) received->fetch_add(1);
    });
    flooded.push_back(frames);
    flooders.push_back(std::move(peer));
  }
  std::string chunk;
  for (int i = 0; i < 600; ++i) chunk += wireFrame(headerOf(26, 2, 1, 0, i), "", "t", std::string(100, 'p'));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (auto& peer : flooders) {
    writers.emplace_back([&stop, &chunk, write = peer.write] {
      try {
        while (!stop.load()) write(chunk);
      } catch (const std::exception&) {
        // The connection was ended.
      }
    });
  }

  auto [x, y] = makeStreamPair(Medium::Local, pool);
  auto left = FrameStream::create(DomainType::Message, x, context, context);
  auto right = FrameStream::create(DomainType::Message, y, context, context);
  std::weak_ptr<FrameStream> weakRight = right;
  right->readAllFrames([weakRight](std::unique_ptr<Frame>&& frame, bool error) {
    if (error) return;
    if (auto stream = weakRight.lock()) stream->writeFrame(tagged(frame->index(), "echo"));
  });
  for (std::uint64_t round = 0; round < 50; ++round) {
    auto echo = std::make_shared<std::promise<std::uint64_t>>();
    left->readFrame([echo](std::unique_ptr<Frame>&& frame, bool error) {
      if (!error) echo->set_value(frame->index());
    });
    left->writeFrame(tagged(round, "ping"));
    auto future = echo->get_future();
    ASSERT_EQ(future.wait_for(seconds(20)), std::future_status::ready) << "round " << round;
    EXPECT_EQ(future.get(), round);
  }
  EXPECT_GT(received->load(), 0u);

  stop.store(true);
  // The writers leave once their write fails on the ended connection.
  for (auto& frames : flooded) EXPECT_EQ(frames->terminate().wait_for(seconds(20)), std::future_status::ready);
  for (auto& writer : writers) writer.join();
  for (auto& peer : flooders) peer.close();
  EXPECT_EQ(left->terminate().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(right->terminate().wait_for(seconds(20)), std::future_status::ready);
  flooded.clear();
  left.reset();
  right.reset();
  pool->stop();
}

// One read that brings frames of two domains: the handler of one may wait for the other's frame.
TEST(FrameDeliveryDomainsTest, AHandlerMayWaitForAFrameOfAnotherDomainThatCameInTheSameRead) {
  for (Medium medium : {Medium::Local, Medium::Tcp}) {
    auto pool = IOServiceThreadpool::create(2);
    boost::asio::io_context peerContext;
    auto [stream, peer] = makeStreamAndPeer(medium, pool, peerContext);
    auto messages = FrameStream::create(DomainType::Message, stream, context, context);
    auto other = FrameStream::clone(static_cast<DomainType>(5), messages);
    auto otherSeen = std::make_shared<std::promise<void>>();
    auto waited = std::make_shared<std::promise<bool>>();
    other->readFrame([otherSeen](std::unique_ptr<Frame>&& frame, bool error) {
      if (!error && frame) otherSeen->set_value();
    });
    messages->readFrame([otherSeen, waited](std::unique_ptr<Frame>&& frame, bool error) {
      if (error || !frame) return;
      waited->set_value(otherSeen->get_future().wait_for(seconds(10)) == std::future_status::ready);
    });
    peer.write(wireFrame(headerOf(26, 2, 1, 0, 0), "", "t", "first") +
               wireFrame(headerOf(26, 5, 1, 0, 0), "", "t", "second"));
    auto result = waited->get_future();
    ASSERT_EQ(result.wait_for(seconds(20)), std::future_status::ready) << mediumName(medium);
    EXPECT_TRUE(result.get()) << mediumName(medium);
    EXPECT_EQ(messages->terminate().wait_for(seconds(20)), std::future_status::ready);
    other.reset();
    messages.reset();
    peer.close();
    pool->stop();
  }
}

// How a connection ends while its frames are read directly: after every frame before it, with one
// end call, reported as it should be.
struct EndCase {
  std::string name;
  Medium medium;
  std::string tail;   // sent after the frames that are delivered
  bool reset;         // the partner resets the connection (TCP) instead of closing it
  std::string errorID;  // empty: no report
};

class FrameStreamEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(FrameStreamEndTest, ComesAfterEveryFrameOnceAndIsReportedAsItShouldBe) {
  const EndCase& end = GetParam();
  auto pool = IOServiceThreadpool::create(2);
  boost::asio::io_context peerContext;
  std::shared_ptr<StreamAPI> stream;
  std::shared_ptr<asio::ip::tcp::socket> tcpPeer;
  RawPeer peer;
  if (end.medium == Medium::Tcp) {
    auto [a, b] = connectedPair<asio::ip::tcp::socket>(pool->ioContext(), peerContext);
    stream = AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(std::move(a)), pool);
    tcpPeer = std::make_shared<asio::ip::tcp::socket>(std::move(b));
    peer = makeRawPeer(tcpPeer);
  } else {
    std::tie(stream, peer) = makeStreamAndPeer(end.medium, pool, peerContext);
  }
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<std::pair<std::string, std::string>> reports;
  stream->setErrorHandler([&](const TransportException& e) {
    std::lock_guard lock(mutex);
    reports.emplace_back(e.errorID(), e.what());
    reported.notify_all();
  });
  auto frames = FrameStream::create(DomainType::Message, stream, context, context);
  auto collector = FrameCollector::start(frames, FrameCollector::Mode::Continuous);
  std::string wire;
  for (int i = 0; i < 200; ++i) wire += wireFrame(headerOf(26, 2, 1, 0, i), "", "t", std::string(i * 50, 'd'));
  peer.write(wire);
  ASSERT_TRUE(collector->waitFor(200));
  peer.write(end.tail);
  if (end.reset) {
    // A partial frame is read (the read path then waits for its rest) before the reset comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Closed with no shutdown first (that would send the end of the stream before the reset).
    tcpPeer->set_option(asio::socket_base::linger(true, 0));
    tcpPeer->close();
  } else {
    peer.close();
  }
  ASSERT_TRUE(collector->waitEnded());
  auto got = collector->frames();
  ASSERT_EQ(got.size(), 200u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i]->index(), i);
    ASSERT_EQ(got[i]->dataLength(), i * 50);
  }
  EXPECT_EQ(collector->endCalls(), 1);
  EXPECT_EQ(collector->faults(), 0);
  std::unique_lock lock(mutex);
  if (end.errorID.empty()) {
    reported.wait_for(lock, std::chrono::milliseconds(100), [&] { return !reports.empty(); });
    EXPECT_TRUE(reports.empty());
  } else {
    ASSERT_TRUE(reported.wait_for(lock, seconds(10), [&] { return !reports.empty(); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, end.errorID);
    if (end.reset) {
      EXPECT_EQ(reports[0].second.rfind("Reading frames failed: ", 0), 0u) << reports[0].second;
    }
  }
  lock.unlock();
  EXPECT_EQ(frames->terminate().wait_for(seconds(20)), std::future_status::ready);
  frames.reset();
  pool->stop();
}

std::vector<EndCase> endCases() {
  const std::string largeHalf = wireFrame(headerOf(26, 2, 1, 0, 900), "", "t", std::string(400000, 'L')).substr(0, 200000);
  const std::string smallHalf = wireFrame(headerOf(26, 2, 1, 0, 900), "", "t", std::string(100, 's')).substr(0, 70);
  std::vector<EndCase> cases;
  for (Medium medium : {Medium::Local, Medium::Tcp}) {
    const std::string m = mediumName(medium);
    cases.push_back({m + "_AtAFrameBoundary", medium, "", false, ""});
    cases.push_back({m + "_InALargeFramesData", medium, largeHalf, false, "FrameStream::TruncatedFrame"});
    cases.push_back({m + "_InASmallFrame", medium, smallHalf, false, "FrameStream::TruncatedFrame"});
  }
  cases.push_back({"Tcp_ResetInALargeFramesData", Medium::Tcp, largeHalf, true, "FrameStream::ReadFailed"});
  cases.push_back({"Tcp_ResetAtAFrameBoundary", Medium::Tcp, "", true, "FrameStream::ReadFailed"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameStreamEndTest, ::testing::ValuesIn(endCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
