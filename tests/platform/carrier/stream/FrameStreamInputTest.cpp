// Input from the wire as a partner may send it: split into the smallest pieces, or hostile.
#include "platform/carrier/stream/FrameStream.hpp"

#include "FrameTestSupport.hpp"
#include "TestMedia.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace carrier_test;
namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::common::DomainType;
using foundation::vorant::common::TransportException;
using framing::FrameContext;
using std::chrono::seconds;

const FrameContext context{1, FrameHeader::defaultFixedHeaderSize(), true, true};

template <class Param>
class InputFixture : public ::testing::TestWithParam<Param> {
 protected:
  void open(Medium medium, const FrameContext& readContext) {
    auto [stream, peer] = makeStreamAndPeer(medium, pool_, peerContext_);
    stream_ = stream;
    peer_ = std::move(peer);
    stream_->setErrorHandler([this](const TransportException& e) {
      std::lock_guard lock(mutex_);
      reports_.push_back(e.errorID());
      reported_.notify_all();
    });
    frames_ = FrameStream::create(DomainType::Message, stream_, readContext, context);
  }

  void TearDown() override {
    if (frames_) {
      EXPECT_EQ(frames_->terminate().wait_for(seconds(20)), std::future_status::ready);
    }
    frames_.reset();
    pool_->stop();
  }

  std::vector<std::string> reportsAfterTheEnd() {
    // The connection is closed once the peer reads the end of the stream.
    EXPECT_EQ(peer_.readExactly(1), "");
    std::unique_lock lock(mutex_);
    reported_.wait_for(lock, seconds(10), [&] { return !reports_.empty(); });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second report would come now
    lock.lock();
    return reports_;
  }

  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
  boost::asio::io_context peerContext_;
  std::shared_ptr<StreamAPI> stream_;
  RawPeer peer_;
  std::shared_ptr<FrameStream> frames_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<std::string> reports_;
};

struct HostileCase {
  std::string name;
  std::string bytes;  // sent after one valid frame; the peer then closes when `closeAfter`
  bool closeAfter;
  std::string errorID;
  std::size_t maxDataSize = FrameContext::defaultMaxDataSize;
};

FrameHeader lengths(FrameHeader header, std::uint16_t label, std::uint32_t tag, std::uint32_t data) {
  header.labelLength = label;
  header.tagLength = tag;
  header.dataLength = data;
  return header;
}

std::vector<HostileCase> hostileCases() {
  return {
      {"UnknownFrameType", wireFrame(headerOf(99, 2, 1, 0, 1), "", "", "x"), false, "FrameStream::UnknownFrameType"},
      {"DomainZero", wireFrame(headerOf(26, 0, 1, 0, 1), "", "t", "x"), false, "FrameStream::UnknownDomain"},
      {"DataBeyondTheDefaultLimit", wireHeader(lengths(headerOf(26, 2, 1, 0, 1), 0, 1, 0xffffffffu)), false,
       "FrameStream::FrameTooLarge"},
      {"DataBeyondASmallLimit", wireFrame(headerOf(26, 2, 1, 0, 1), "", "", std::string(2048, 'd')), false,
       "FrameStream::FrameTooLarge", 1024},
      {"TagBeyondTheLimit", wireHeader(lengths(headerOf(26, 2, 1, 0, 1), 0, 0x7fffffffu, 0)), false,
       "FrameStream::FrameTooLarge"},
      {"StartFrameWithData", wireFrame(headerOf(1, 2, 1, 5, 0), "n", "", "data"), false,
       "FrameStream::MalformedHeader"},
      {"StartFrameWithIndex", wireFrame(headerOf(1, 2, 1, 5, 3), "n", "", ""), false, "FrameStream::MalformedHeader"},
      {"EndFrameWithTag", wireFrame(headerOf(2, 2, 1, 5, 3), "n", "tag", ""), false, "FrameStream::MalformedHeader"},
      {"CutInTheHeader", wireHeader(headerOf(26, 2, 1, 0, 1)).substr(0, 11), true, "FrameStream::TruncatedFrame"},
      {"CutInTheLabel", wireFrame(headerOf(26, 2, 1, 0, 1), "label", "", "").substr(0, 34), true,
       "FrameStream::TruncatedFrame"},
      {"CutInSmallData", wireFrame(headerOf(26, 2, 1, 0, 1), "", "", std::string(100, 'd')).substr(0, 60), true,
       "FrameStream::TruncatedFrame"},
      {"CutInLargeData", wireFrame(headerOf(26, 2, 1, 0, 1), "", "", std::string(300000, 'd')).substr(0, 200000),
       true, "FrameStream::TruncatedFrame"},
  };
}

class FrameStreamInputTest : public InputFixture<Medium> {
 protected:
  void open(const FrameContext& readContext = context) { InputFixture::open(GetParam(), readContext); }
};

class HostileInputTest : public InputFixture<std::tuple<Medium, HostileCase>> {};

struct LargeDataCase {
  std::string name;
  FrameCollector::Mode mode;
  bool pauseBehindLargeData;  // the small frames behind a large frame come in a later write
  std::size_t smallBehind;    // small frames behind each large frame
  std::size_t rounds = 1;     // times the sizes below follow each other on the wire
};

class LargeDataInputTest : public InputFixture<std::tuple<Medium, LargeDataCase>> {};

TEST_P(FrameStreamInputTest, FramesFedOneByteAtATimeAndSplitHeadersAreDecoded) {
  open();
  std::string wire = wireFrame(headerOf(1, 2, 1001, 7, 0), "Name", "Tag", "");
  wire += wireFrame(headerOf(26, 2, 1001, 7, 1), "", "s:Root", std::string(150, 'r'));
  wire += wireFrame(headerOf(26, 2, 1001, 7, 2), "", "", std::string(70 * 1024, 'L'));  // read straight in
  wire += wireFrame(headerOf(2, 2, 1001, 7, 3), "Name", "", "");
  auto collector = FrameCollector::start(frames_, FrameCollector::Mode::Continuous);
  for (char byte : wire) peer_.write(std::string_view(&byte, 1));
  // A header split across two reads, with a pause between its parts.
  const std::string split = wireFrame(headerOf(26, 2, 1002, 8, 1), "", "x", "split");
  peer_.write(std::string_view(split).substr(0, 13));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer_.write(std::string_view(split).substr(13));

  ASSERT_TRUE(collector->waitFor(5));
  auto frames = collector->frames();
  auto* start = dynamic_cast<framing::StartMessage*>(frames[0].get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->name(), "Name");
  EXPECT_EQ(start->tag(), "Tag");
  EXPECT_EQ(frames[1]->dataView(), std::string(150, 'r'));
  EXPECT_EQ(frames[2]->dataView(), std::string(70 * 1024, 'L'));
  EXPECT_EQ(frames[3]->type(), framing::FrameType::EndMessage);
  EXPECT_EQ(frames[4]->dataView(), "split");
  EXPECT_EQ(frames[4]->streamID(), 1002u);
  EXPECT_EQ(collector->faults(), 0);
}

TEST_P(FrameStreamInputTest, AFrameBegunInTheReadBuffersFirstPartIsCompletedInTheWholeBuffer) {
  open();
  // The first read takes a whole frame and the start of the next (less than the buffer's first
  // part); the rest comes later and needs the whole buffer, to which the bytes read so far move.
  const std::string first = wireFrame(headerOf(26, 2, 1001, 7, 1), "", "first", std::string(1000, 'a'));
  const std::string second = wireFrame(headerOf(26, 2, 1001, 7, 2), "", "second", std::string(9000, 'b'));
  const std::string third = wireFrame(headerOf(26, 2, 1001, 7, 3), "", "", std::string(200, 'c'));
  const std::string wire = first + second + third;
  const std::size_t cut = first.size() + 2000;
  auto collector = FrameCollector::start(frames_, FrameCollector::Mode::Continuous);
  peer_.write(std::string_view(wire).substr(0, cut));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer_.write(std::string_view(wire).substr(cut));

  ASSERT_TRUE(collector->waitFor(3));
  auto frames = collector->frames();
  EXPECT_EQ(frames[0]->dataView(), std::string(1000, 'a'));
  EXPECT_EQ(frames[1]->tagPart(), "second");
  EXPECT_EQ(frames[1]->dataView(), std::string(9000, 'b'));
  EXPECT_EQ(frames[2]->dataView(), std::string(200, 'c'));
  EXPECT_EQ(collector->faults(), 0);
}

// Large frames whose data is read straight into the frame, each with small frames behind it:
// those wait in the socket behind the large data, come in a later write (the read that ends the
// large data finds nothing behind it), or do not come at all before the next large frame, whose
// header then follows the data at once. With many rounds, reads go on while the handler takes
// the frames read before.
TEST_P(LargeDataInputTest, SmallFramesBehindLargeDataArriveWholeAndInOrder) {
  const LargeDataCase& c = std::get<1>(GetParam());
  open(std::get<0>(GetParam()), context);
  std::vector<std::string> expected;
  std::vector<std::string> pieces;  // written one after the other, with pauses when asked
  std::string wire;
  // Sizes around the read path's limits: at, under and over a MiB, and just past the threshold
  // for a straight read.
  const std::size_t sizes[] = {1 << 20, (1 << 20) - 3, 300001, 64 * 1024 + 1};
  for (std::size_t n = 0; n < c.rounds * std::size(sizes); ++n) {
    const std::size_t i = n % std::size(sizes);
    expected.push_back(std::string(sizes[i], static_cast<char>('A' + n % 26)));
    wire += wireFrame(headerOf(26, 2, 1001, 7, static_cast<std::uint32_t>(2 * n)), "", "", expected.back());
    if (c.pauseBehindLargeData) {
      pieces.push_back(std::move(wire));
      wire.clear();
    }
    for (std::size_t k = 0; k < c.smallBehind; ++k) {
      expected.push_back(std::string(10 + k, static_cast<char>('a' + i)));
      wire += wireFrame(headerOf(26, 2, 1001, 7, static_cast<std::uint32_t>(2 * n + 1)), "", "t", expected.back());
    }
  }
  pieces.push_back(std::move(wire));
  auto collector = FrameCollector::start(frames_, c.mode);
  std::thread writer([&] {
    try {
      for (const std::string& piece : pieces) {
        peer_.write(piece);
        if (c.pauseBehindLargeData) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } catch (const std::exception&) {
      // The stream was closed after a failed wait.
    }
  });
  const bool all = collector->waitFor(expected.size());
  if (!all) stream_->close();  // a writer blocked on a full socket then fails and ends
  writer.join();
  ASSERT_TRUE(all);
  auto frames = collector->frames();
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(frames[i]->dataView().size(), expected[i].size()) << "frame " << i;
    EXPECT_TRUE(frames[i]->dataView() == expected[i]) << "frame " << i;
  }
  EXPECT_EQ(collector->faults(), 0);
}

// Frames that arrive while no handler takes them wait in the inbox (and, past the read-ahead
// limit, in the socket); when a handler comes, every one of them arrives, in order, whatever their
// parts' sizes: the reads meanwhile join an inbox that holds frames already.
TEST_P(FrameStreamInputTest, FramesBeyondTheReadAheadLimitAllArriveInOrderOnceAHandlerTakesThem) {
  open();
  std::string wire;
  std::size_t count = 0;
  for (std::uint32_t i = 0; wire.size() < 3 * FrameStream::readAheadLimit; ++i, ++count) {
    const std::string label(i % 3 == 0 ? 12 : 0, 'n');
    const std::string tag(i % 5, 't');
    wire += wireFrame(headerOf(26, 2, 1001, 7, i), label, tag, std::string(i % 700, static_cast<char>('a' + i % 26)));
  }
  std::promise<std::uint64_t> first;
  frames_->readFrame([&first](std::unique_ptr<Frame>&& frame, bool) { first.set_value(frame ? frame->index() : 99); });
  std::thread writer([&] {
    try {
      peer_.write(wire);
    } catch (const std::exception&) {
      // The stream was closed after a failed wait.
    }
  });
  auto firstIndex = first.get_future();
  ASSERT_EQ(firstIndex.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(firstIndex.get(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the inbox fills meanwhile

  auto collector = FrameCollector::start(frames_, FrameCollector::Mode::Continuous);
  const bool all = collector->waitFor(count - 1);
  if (!all) stream_->close();
  writer.join();
  ASSERT_TRUE(all);
  const auto frames = collector->frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i]->index(), i + 1);
    ASSERT_EQ(frames[i]->dataLength(), (i + 1) % 700);
    ASSERT_EQ(frames[i]->tagPart().size(), (i + 1) % 5);
  }
  EXPECT_EQ(collector->faults(), 0);
}

TEST_P(FrameStreamInputTest, NonStrictContextDeliversUnknownTypesAsTaggedFrames) {
  FrameContext lenient = context;
  lenient.strictTypes = false;
  open(lenient);
  peer_.write(wireFrame(headerOf(99, 2, 1, 0, 1), "", "t", "x"));
  auto collector = FrameCollector::start(frames_, FrameCollector::Mode::Single);
  ASSERT_TRUE(collector->waitFor(1));
  EXPECT_NE(dynamic_cast<framing::TaggedFrame*>(collector->frames()[0].get()), nullptr);
}

TEST_P(HostileInputTest, IsReportedOnceAndEndsTheConnection) {
  const auto& [medium, hostile] = GetParam();
  FrameContext readContext = context;
  readContext.maxDataSize = hostile.maxDataSize;
  open(medium, readContext);
  auto collector = FrameCollector::start(frames_, FrameCollector::Mode::Single);
  peer_.write(wireFrame(headerOf(26, 2, 1, 0, 0), "", "ok", "good"));
  peer_.write(hostile.bytes);
  if (hostile.closeAfter) peer_.close();
  ASSERT_TRUE(collector->waitEnded());
  ASSERT_EQ(collector->count(), 1u);  // the good frame before the bad input is delivered
  if (!hostile.closeAfter) {
    EXPECT_EQ(reportsAfterTheEnd(), std::vector<std::string>{hostile.errorID});
  } else {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(reported_.wait_for(lock, seconds(10), [&] { return !reports_.empty(); }));
    EXPECT_EQ(reports_, std::vector<std::string>{hostile.errorID});
  }
  EXPECT_EQ(frames_->errorCount(), 1u);
  EXPECT_EQ(collector->endCalls(), 1);
  // The report goes out before the byte stream is closed, on another pool thread: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (stream_->isOpen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(stream_->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Media, FrameStreamInputTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

INSTANTIATE_TEST_SUITE_P(Cases, HostileInputTest,
                         ::testing::Combine(::testing::Values(Medium::Local, Medium::Tcp),
                                            ::testing::ValuesIn(hostileCases())),
                         [](const auto& info) {
                           return mediumName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeDataInputTest,
    ::testing::Combine(::testing::Values(Medium::Local, Medium::Tcp),
                       ::testing::Values(LargeDataCase{"ContinuousTogether", FrameCollector::Mode::Continuous, false, 3},
                                         LargeDataCase{"SingleTogether", FrameCollector::Mode::Single, false, 3},
                                         LargeDataCase{"ContinuousLater", FrameCollector::Mode::Continuous, true, 2},
                                         LargeDataCase{"SingleLater", FrameCollector::Mode::Single, true, 1},
                                         LargeDataCase{"LargeOnly", FrameCollector::Mode::Continuous, false, 0},
                                         LargeDataCase{"ContinuousManyRounds", FrameCollector::Mode::Continuous, false, 1, 8},
                                         LargeDataCase{"SingleManyRounds", FrameCollector::Mode::Single, false, 1, 8})),
    [](const auto& info) {
      return mediumName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
