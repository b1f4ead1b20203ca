// A hostile partner at the frame level: announced data lengths at and beyond the read limit,
// a header that announces a large frame and then trickles, and a partner that stops reading while
// this side keeps writing. Each runs on a local socket pair beside a second, well-behaved
// connection that must stay untouched.
#include "platform/carrier/stream/FrameStream.hpp"

#include "platform/carrier/framing/FrameContext.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "tests/hardening/HardeningSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace hardening {
namespace {

namespace framing = foundation::vorant::carrier::framing;
namespace common = foundation::vorant::common;
using foundation::vorant::carrier::stream::FrameStream;

constexpr std::uint32_t limit = static_cast<std::uint32_t>(framing::FrameContext::defaultMaxDataSize);

// What one frame stream saw: frames, the end of reading and the errors reported on its connection.
// Its handlers keep it alive: a delivery may still be running when the connection is dropped.
class Observed : public std::enable_shared_from_this<Observed> {
 public:
  FrameStream::FrameHandler handler() {
    return [self = shared_from_this()](std::unique_ptr<framing::Frame>&& frame, bool error) {
      self->record(std::move(frame), error);
    };
  }
  void record(std::unique_ptr<framing::Frame>&& frame, bool error) {
    {
      std::lock_guard lock(mutex_);
      if (error) {
        ++ends_;
      } else {
        lengths_.push_back(frame->dataLength());
      }
      changed_.notify_all();
    }
  }
  StreamAPI::ErrorHandler errorHandler() {
    return [self = shared_from_this()](const common::TransportException& e) {
      std::lock_guard lock(self->mutex_);
      self->errorIDs_.push_back(e.errorID());
      self->changed_.notify_all();
    };
  }
  bool waitFor(const std::function<bool(const Observed&)>& predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, waitLimit, [&] { return predicate(*this); });
  }
  std::vector<std::size_t> lengths() const {
    std::lock_guard lock(mutex_);
    return lengths_;
  }
  int ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::vector<std::string> errorIDs() const {
    std::lock_guard lock(mutex_);
    return errorIDs_;
  }

  // Read by waitFor's predicate, under the lock.
  std::vector<std::size_t> lengths_;
  int ends_ = 0;
  std::vector<std::string> errorIDs_;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

// One connection: a raw partner on one end, a frame stream (domain 2) reading on the other.
struct Connection {
  Connection(const std::shared_ptr<Pool>& pool, const framing::FrameContext& read = {},
             const framing::FrameContext& write = {}) {
    auto bytes = byteStreamOver(pool, peer.releaseOther());
    bytes->setErrorHandler(observed.errorHandler());
    frames = FrameStream::create(common::DomainType::Message, bytes, read, write);
  }
  ~Connection() {
    if (frames) settleWithin(frames->terminate());
  }
  RawPeer peer;
  std::shared_ptr<Observed> observedBlock = std::make_shared<Observed>();
  Observed& observed = *observedBlock;
  std::shared_ptr<FrameStream> frames;
};

class FrameLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = Pool::create(4); }
  void TearDown() override {
    bystander_.reset();
    pool_->stop();
  }

  // The second connection still carries a frame both ways.
  void expectBystanderUntouched() {
    const std::size_t before = bystander_->observed.lengths().size();
    ASSERT_TRUE(bystander_->peer.send(rootFrame(1001, 1, "t", "still here")));
    ASSERT_TRUE(bystander_->observed.waitFor([&](const Observed& o) { return o.lengths_.size() == before + 1; }));
    EXPECT_EQ(bystander_->observed.lengths(), std::vector<std::size_t>(before + 1, 10));
    EXPECT_EQ(bystander_->observed.ends(), 0);
    EXPECT_TRUE(bystander_->observed.errorIDs().empty());
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> bystander_;
};

// ---------------------------------------------------------------------------------------------

struct LengthCase {
  const char* name;
  std::uint64_t announced;  // data length in the header
  bool accepted;
};

class AnnouncedLengthTest : public FrameLimitsTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(AnnouncedLengthTest, WithinTheLimitArrivesBeyondItEndsOnlyThatConnectionWithoutAllocating) {
  const LengthCase c = GetParam();
  bystander_ = std::make_unique<Connection>(pool_);
  bystander_->frames->readAllFrames(bystander_->observed.handler());
  Connection victim(pool_);
  victim.frames->readAllFrames(victim.observed.handler());

  const long rssBefore = residentKiB();
  const auto announced = static_cast<std::uint32_t>(c.announced);
  if (c.accepted) {
    std::string data(announced, 'x');
    ASSERT_TRUE(victim.peer.send(encodeFrame(26, 1001, 1, 1, "", "t", data)));
    ASSERT_TRUE(victim.observed.waitFor([](const Observed& o) { return !o.lengths_.empty(); }));
    EXPECT_EQ(victim.observed.lengths(), std::vector<std::size_t>{announced});
    EXPECT_EQ(victim.observed.ends(), 0);
    EXPECT_TRUE(victim.observed.errorIDs().empty());
  } else {
    // The header and a little data: the rest would never come.
    ASSERT_TRUE(victim.peer.send(encodeFrame(26, 1001, 1, 1, "", "t", std::string(4096, 'x'), announced)));
    ASSERT_TRUE(victim.observed.waitFor([](const Observed& o) { return o.ends_ == 1 && !o.errorIDs_.empty(); }));
    EXPECT_TRUE(victim.observed.lengths().empty());
    EXPECT_EQ(victim.observed.errorIDs(), std::vector<std::string>{"FrameStream::FrameTooLarge"});
    EXPECT_EQ(victim.frames->errorCount(), 1u);
    EXPECT_TRUE(victim.peer.closedWithin(waitLimit));
    const long grownKiB = residentKiB() - rssBefore;
    std::cout << "[ figures ] announced " << c.announced << " bytes: resident memory grew by " << grownKiB
              << " KiB\n";
    EXPECT_LT(grownKiB, 16 * 1024) << "memory of the announced size was taken";
  }
  expectBystanderUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, AnnouncedLengthTest,
    ::testing::Values(LengthCase{"zero", 0, true}, LengthCase{"one", 1, true}, LengthCase{"limit", limit, true},
                      LengthCase{"limitPlusOne", std::uint64_t{limit} + 1, false},
                      LengthCase{"twoToThe31", std::uint64_t{1} << 31, false},
                      LengthCase{"twoToThe32MinusOne", (std::uint64_t{1} << 32) - 1, false}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

struct TrickleCase {
  const char* name;
  std::uint64_t announced;
  bool headerTrickles;  // true: the header itself comes a byte at a time
};

class TrickleTest : public FrameLimitsTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(TrickleTest, ATricklingPartnerHoldsNoMemoryOfTheAnnouncedSizeAndEndsOnlyItsOwnConnection) {
  const TrickleCase c = GetParam();
  bystander_ = std::make_unique<Connection>(pool_);
  bystander_->frames->readAllFrames(bystander_->observed.handler());
  Connection victim(pool_);
  victim.frames->readAllFrames(victim.observed.handler());

  const long rssBefore = residentKiB();
  const std::string header = encodeFrame(26, 1001, 1, 1, "", "t", "", static_cast<std::uint32_t>(c.announced));
  const bool withinLimit = c.announced <= limit;
  if (c.headerTrickles) {
    // The fixed header a byte at a time; its tag follows only once the header was accepted.
    for (std::size_t i = 0; i < FrameHeader::defaultFixedHeaderSize(); ++i) {
      ASSERT_TRUE(victim.peer.send(header.substr(i, 1)));
      std::this_thread::sleep_for(2ms);
    }
    if (withinLimit) {
      ASSERT_TRUE(victim.peer.send(header.substr(FrameHeader::defaultFixedHeaderSize())));
    }
  } else {
    ASSERT_TRUE(victim.peer.send(header));
  }
  if (withinLimit) {
    // Data a little at a time, for about a second: each piece is taken in, nothing more.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(victim.peer.send(std::string(1024, 'x')));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(victim.observed.ends(), 0);
    const long grownKiB = residentKiB() - rssBefore;
    std::cout << "[ figures ] trickle of " << c.announced << " announced bytes: resident memory grew by "
              << grownKiB << " KiB after 100 KiB of data\n";
    EXPECT_LT(grownKiB, 16 * 1024);
    expectBystanderUntouched();
    // The partner goes away in the middle of its frame.
    victim.peer.close();
    ASSERT_TRUE(victim.observed.waitFor([](const Observed& o) { return o.ends_ == 1 && !o.errorIDs_.empty(); }));
    EXPECT_EQ(victim.observed.errorIDs(), std::vector<std::string>{"FrameStream::TruncatedFrame"});
  } else {
    ASSERT_TRUE(victim.observed.waitFor([](const Observed& o) { return o.ends_ == 1 && !o.errorIDs_.empty(); }));
    EXPECT_EQ(victim.observed.errorIDs(), std::vector<std::string>{"FrameStream::FrameTooLarge"});
    EXPECT_TRUE(victim.peer.closedWithin(waitLimit));
    EXPECT_LT(residentKiB() - rssBefore, 16 * 1024);
  }
  EXPECT_TRUE(victim.observed.lengths().empty());
  expectBystanderUntouched();
}

INSTANTIATE_TEST_SUITE_P(Trickles, TrickleTest,
                         ::testing::Values(TrickleCase{"dataOfAFrameAtTheLimit", limit, false},
                                           TrickleCase{"headerAndDataAtTheLimit", limit, true},
                                           TrickleCase{"headerBeyondTheLimit", std::uint64_t{limit} + 1, true}),
                         [](const ::testing::TestParamInfo<TrickleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

// The partner reads nothing; this side writes 1 MiB frames. The output that waits for the
// socket is bounded by the write context: beyond it the connection ends with one report, and
// the writer's memory stays near that bound.
TEST_F(FrameLimitsTest, APartnerThatStopsReadingCannotGrowTheSendersMemoryBeyondTheOutputBound) {
  bystander_ = std::make_unique<Connection>(pool_);
  bystander_->frames->readAllFrames(bystander_->observed.handler());
  framing::FrameContext write;
  write.maxPendingOutput = 16u * 1024u * 1024u;
  Connection victim(pool_, framing::FrameContext{}, write);

  constexpr std::size_t frameSize = 1024 * 1024;
  constexpr int maxFrames = 256;  // 256 MiB, sixteen times the bound
  const long rssBefore = residentKiB();
  int written = 0;
  for (; written < maxFrames && victim.observed.errorIDs().empty(); ++written) {
    auto data = framing::DataBlock::allocate(frameSize);
    std::memset(data.buffer.get(), 'x', frameSize);
    victim.frames->writeFrame(
        std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 1001, "t", std::move(data), 1));
  }
  ASSERT_TRUE(victim.observed.waitFor([](const Observed& o) { return !o.errorIDs_.empty(); }))
      << "the output grew past its bound without an end";
  const long grownKiB = peakResidentKiB() - rssBefore;
  std::cout << "[ figures ] partner not reading: connection ended after " << written
            << " frames of 1 MiB; peak resident memory " << grownKiB << " KiB above the start (bound 16 MiB)\n";
  EXPECT_EQ(victim.observed.errorIDs(), std::vector<std::string>{"FrameStream::OutputOverflow"});
  EXPECT_EQ(victim.frames->errorCount(), 1u);
  EXPECT_LT(written, maxFrames);
  EXPECT_LT(grownKiB, 64 * 1024 * shadowFactor() + sanitizerSlackKiB());
  // Later writes are dropped, flush says the connection is gone.
  victim.frames->writeFrame(
      std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 1001, "t", framing::DataBlock::copyOf("x"), 1));
  auto flushed = victim.frames->flush();
  ASSERT_EQ(flushed.wait_for(waitLimit), std::future_status::ready);
  EXPECT_FALSE(flushed.get());
  expectBystanderUntouched();
}

// A slow reader that does read is not a hostile one: output beyond nothing but the socket's own
// buffers leaves as the partner takes it, without an end.
TEST_F(FrameLimitsTest, ASlowReaderThatKeepsReadingGetsEverything) {
  framing::FrameContext write;
  write.maxPendingOutput = 4u * 1024u * 1024u;
  Connection sender(pool_, framing::FrameContext{}, write);
  constexpr std::size_t frameSize = 256 * 1024;
  constexpr int frames = 64;  // 16 MiB in all, four times the bound, written in steps it can take
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    char buffer[65536];
    while (reading) {
      pollfd p{sender.peer.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::recv(sender.peer.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < frames; ++i) {
    auto data = framing::DataBlock::allocate(frameSize);
    std::memset(data.buffer.get(), 'y', frameSize);
    sender.frames->writeFrame(
        std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 1001, "t", std::move(data), 1));
    // A writer that waits for its output now and then, as the layers above do with flush.
    if (i % 8 == 7) {
      auto flushed = sender.frames->flush();
      ASSERT_EQ(flushed.wait_for(waitLimit), std::future_status::ready);
      ASSERT_TRUE(flushed.get());
    }
  }
  const std::size_t expected = frames * (frameSize + FrameHeader::defaultFixedHeaderSize() + 1);
  EXPECT_TRUE(eventually([&] { return received.load() >= expected; }));
  reading = false;
  reader.join();
  EXPECT_EQ(received.load(), expected);
  EXPECT_TRUE(sender.observed.errorIDs().empty());
}

}  // namespace
}  // namespace hardening
