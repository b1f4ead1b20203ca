// Stream-ID abuse against the message stream: frames on streams that never started, a great many
// streams started and never ended, and messages that are never closed but keep growing. The
// partner may end its own connection; memory stays bounded either way.
#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"

#include "tests/hardening/HardeningSupport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace hardening {
namespace {

namespace message = foundation::msg_svc::transport::layers::message;
namespace framing = foundation::vorant::carrier::framing;
namespace common = foundation::vorant::common;
using message::AsyncMessageStream;

// What the reading side saw.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> messages;  // stream IDs of delivered messages
  int ends = 0;
  std::vector<std::string> errorIDs;

  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, waitLimit, predicate);
  }
};

class StreamAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::create(4);
    auto bytes = byteStreamOver(pool_, peer_.releaseOther());
    bytes->setErrorHandler([this](const common::TransportException& e) {
      std::lock_guard lock(seen_.mutex);
      seen_.errorIDs.push_back(e.errorID());
      seen_.changed.notify_all();
    });
    const framing::FrameContext context(1, FrameHeader::defaultFixedHeaderSize(), true, true);
    stream_ = AsyncMessageStream::create(bytes, context, context);
    stream_->readAllMessages([this](std::unique_ptr<message::Message>&& m, bool error) {
      std::lock_guard lock(seen_.mutex);
      if (error) {
        ++seen_.ends;
      } else {
        seen_.messages.push_back(m->streamID());
      }
      seen_.changed.notify_all();
    });
  }
  void TearDown() override {
    settleWithin(stream_->terminate());
    stream_.reset();
    pool_->stop();
  }

  // Sends batches of frames until `count` are sent or the connection is gone; answers how many
  // went out.
  std::size_t sendAll(std::size_t count, const std::function<std::string(std::size_t)>& frameAt) {
    std::string batch;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
      batch += frameAt(i);
      if (batch.size() >= 256 * 1024 || i + 1 == count) {
        if (!peer_.send(batch)) return sent;
        sent = i + 1;
        batch.clear();
      }
    }
    return sent;
  }

  // A complete message on `sID` is still delivered: the connection is alive.
  void expectStillReading(std::uint32_t sID) {
    ASSERT_TRUE(peer_.send(startFrame(sID, 7) + rootFrame(sID, 1, "t", "{}") + endFrame(sID, 2)));
    ASSERT_TRUE(seen_.waitFor([&] { return !seen_.messages.empty(); }));
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.messages, std::vector<std::uint32_t>{sID});
    EXPECT_EQ(seen_.ends, 0);
  }

  // The connection ended once, with one report naming `errorID`.
  void expectEndedWith(const std::string& errorID) {
    ASSERT_TRUE(seen_.waitFor([&] { return seen_.ends == 1 && !seen_.errorIDs.empty(); }));
    EXPECT_TRUE(peer_.closedWithin(waitLimit));
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.errorIDs, std::vector<std::string>{errorID});
    EXPECT_TRUE(seen_.messages.empty());
  }

  std::shared_ptr<Pool> pool_;
  RawPeer peer_;
  Seen seen_;
  std::shared_ptr<AsyncMessageStream> stream_;
};

TEST_F(StreamAbuseTest, FramesOnStreamsNeverStartedAreDroppedAndReadingGoesOn) {
  const long before = memoryInUseKiB();
  std::mt19937 random(12345);
  const std::size_t sent = sendAll(200000, [&](std::size_t i) {
    const std::uint32_t sID = 1001 + random() % 1000000;
    return i % 2 ? endFrame(sID, i) : rootFrame(sID, 1 + i, "t", "orphan data");
  });
  EXPECT_EQ(sent, 200000u);
  expectStillReading(5);
  std::cout << "[ figures ] 200,000 orphan frames: memory in use grew by " << memoryInUseKiB() - before << " KiB\n";
  EXPECT_LT(memoryInUseKiB() - before, 32 * 1024);
}

TEST_F(StreamAbuseTest, RestartingOneStreamAMillionTimesHoldsOneMessage) {
  const long before = memoryInUseKiB();
  const std::size_t sent = sendAll(1000000, [](std::size_t i) { return startFrame(4242, i); });
  EXPECT_EQ(sent, 1000000u);
  expectStillReading(4242);
  std::cout << "[ figures ] 1,000,000 restarts of one stream: resident memory grew by "
            << memoryInUseKiB() - before << " KiB\n";
  EXPECT_LT(memoryInUseKiB() - before, 32 * 1024);
}

TEST_F(StreamAbuseTest, AMillionStreamsStartedAndNeverEndedEndTheConnectionAtTheBound) {
  const long before = memoryInUseKiB();
  const std::size_t sent = sendAll(1000000, [](std::size_t i) {
    return startFrame(static_cast<std::uint32_t>(1001 + i), i + 1, "a-name-of-some-length", "a-tag");
  });
  expectEndedWith(AsyncMessageStream::tooManyPendingMessagesErrorID);
  const long grownKiB = memoryInUseKiB() - before;
  std::cout << "[ figures ] streams started and never ended: connection ended after " << sent
            << " of 1,000,000 start frames were taken; memory in use grew by " << grownKiB << " KiB\n";
  EXPECT_LT(sent, 1000000u);
  EXPECT_LT(grownKiB, 64 * 1024);
}

struct GrowthCase {
  const char* name;
  std::uint32_t streams;  // open messages the data is spread over
};

class OpenMessageGrowthTest : public StreamAbuseTest, public ::testing::WithParamInterface<GrowthCase> {};

// Data frames of 1 MiB into messages that never end: the bytes held for unfinished messages are
// bounded, beyond it the connection ends.
TEST_P(OpenMessageGrowthTest, DataOfMessagesThatNeverEndIsBounded) {
  const GrowthCase c = GetParam();
  const long before = residentKiB();
  std::string opening;
  for (std::uint32_t s = 0; s < c.streams; ++s) opening += startFrame(1001 + s, 1 + s);
  ASSERT_TRUE(peer_.send(opening));
  const std::string data(1024 * 1024, 'd');
  constexpr std::size_t maxFrames = 1024;  // 1 GiB, four times the bound
  const std::size_t sent = sendAll(maxFrames, [&](std::size_t i) {
    return rootFrame(1001 + static_cast<std::uint32_t>(i % c.streams), 1 + i / c.streams, "t", data);
  });
  expectEndedWith(AsyncMessageStream::tooManyPendingBytesErrorID);
  const long grownKiB = peakResidentKiB() - before;
  std::cout << "[ figures ] data into " << c.streams << " open message(s): connection ended after " << sent
            << " MiB were taken; peak resident memory " << grownKiB << " KiB above the start (bound "
            << AsyncMessageStream::maxPendingBytes / 1024 << " KiB)\n";
  EXPECT_LT(sent, maxFrames);
  EXPECT_LT(grownKiB, (static_cast<long>(AsyncMessageStream::maxPendingBytes / 1024) + 160 * 1024) * shadowFactor() +
                         sanitizerSlackKiB());
}

INSTANTIATE_TEST_SUITE_P(Spread, OpenMessageGrowthTest,
                         ::testing::Values(GrowthCase{"oneMessage", 1}, GrowthCase{"manyMessages", 64}),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hardening
