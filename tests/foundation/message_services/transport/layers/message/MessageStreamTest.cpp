/*
 * Checks how a MessageStream hands out its IDs and how start and end frames carry them. Stream IDs
 * come from one counter per stream, which both allocStreamID and each thread's first
 * threadStreamID call advance. Message IDs have a counter of their own, and a thread that has
 * begun a message keeps writing under that message's ID until it ends it. IdentityStream stubs the
 * transport and records frames in two places: sendMessageStart and sendMessageEnd write to its
 * frame stream, while writeFrameParts arrives at its own writeFrame.
 */
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"

#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/StringFrame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::message;
namespace framing = foundation::vorant::carrier::framing;
namespace stream = foundation::vorant::carrier::stream;
namespace common = foundation::vorant::common;

// A frame stream that keeps what is written to it.
class RecordingFrameStream : public stream::FrameStream {
 public:
  RecordingFrameStream() : FrameStream(common::DomainType::Message) {}
  // Takes ownership of the frame. The lock is there for the test with several writer threads; the
  // tests read the vector without it, after the writers are joined.
  void writeFrame(std::unique_ptr<framing::Frame>&& frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
  }
  std::mutex mutex;
  std::vector<std::unique_ptr<framing::Frame>> frames;
};

// The identities and the start/end functions need only the frame stream of a message stream.
class IdentityStream : public MessageStream {
 public:
  // Both members point to one recorder: the tests look into it through the concrete type, the code
  // under test sees only the FrameStream. frames is declared before frameStream_ and so is
  // initialised first, which the copy relies on.
  IdentityStream()
      : frames(std::shared_ptr<RecordingFrameStream>(new RecordingFrameStream())), frameStream_(frames) {}
  void reportError(const TransportException&) override {}
  // Has no lock, unlike the recorder, so it suits only tests that write from a single thread.
  void writeFrame(FramePtr&& frame) override { written.push_back(std::move(frame)); }
  void writeMessage(MessagePtr&&) override {}
  // A default-constructed future has no shared state, so a test must not wait on it or call get().
  // The same holds for flush() and terminate().
  std::future<MessagePtr> readMessage() override { return {}; }
  void readMessageAsync(ReadHandler&&) override {}
  void readAllMessages(ReadHandler&&) override {}
  std::future<bool> flush() override { return {}; }
  std::shared_future<void> terminate() override { return {}; }
  std::uint64_t errorCount() const override { return 0; }
  const std::shared_ptr<FrameStream>& frameStream() const override { return frameStream_; }

  std::shared_ptr<RecordingFrameStream> frames;
  std::vector<FramePtr> written;  // through this stream's own writeFrame

 private:
  // Held as the base pointer type because frameStream() returns a reference; converting frames
  // there would refer to a temporary.
  std::shared_ptr<FrameStream> frameStream_;
};

TEST(MessageStream, ReservedStreamIDs) {
  EXPECT_EQ(MessageStream::handshakeStreamID, 1u);
  EXPECT_EQ(MessageStream::errorStreamID, 2u);
  EXPECT_EQ(MessageStream::maxReservedStreamID, 1000u);
}

// The first ID handed out is one above maxReservedStreamID: 1000 + 1.
TEST(MessageStream, StreamIDsStartAboveTheReservedRange) {
  IdentityStream s;
  EXPECT_EQ(s.allocStreamID(), 1001u);
  EXPECT_EQ(s.allocStreamID(), 1002u);
}

// A thread draws an ID on its first call and gets the same one afterwards. Here this thread takes
// 1001, the other 1002 and allocStreamID 1003, and this thread still reads 1001.
TEST(MessageStream, ThreadStreamIDsComeFromTheSameCounterAndStay) {
  IdentityStream s;
  EXPECT_EQ(s.threadStreamID(), 1001u);
  EXPECT_EQ(s.threadStreamID(), 1001u);
  unsigned int other = 0;
  std::thread([&s, &other] { other = s.threadStreamID(); }).join();
  EXPECT_EQ(other, 1002u);
  EXPECT_EQ(s.allocStreamID(), 1003u);
  EXPECT_EQ(s.threadStreamID(), 1001u);
}

// A thread that writes on several streams, one after the other, gets each stream's own ID, and a
// stream made where a destroyed one lived starts afresh.
TEST(MessageStream, ThreadStreamIDsBelongToTheirStream) {
  IdentityStream a;
  IdentityStream b;
  // Moves b's counter on by one, so this thread's ID is 1001 on a but 1002 on b. With equal
  // numbers, a mix-up between the two streams would go unnoticed.
  b.allocStreamID();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(a.threadStreamID(), 1001u);
    EXPECT_EQ(b.threadStreamID(), 1002u);
  }
  for (int round = 0; round < 3; ++round) {
    auto fresh = std::make_unique<IdentityStream>();
    fresh->allocStreamID();
    fresh->allocStreamID();
    EXPECT_EQ(fresh->threadStreamID(), 1003u) << "round " << round;
  }
  EXPECT_EQ(a.threadStreamID(), 1001u);
}

// Each of the 16 threads takes two IDs, one as its own and one by allocation, while the others do
// the same.
TEST(MessageStream, ConcurrentFirstCallsEachGetTheirOwnStreamID) {
  IdentityStream s;
  constexpr int threadCount = 16;
  std::vector<unsigned int> firsts(threadCount);
  std::vector<unsigned int> allocated(threadCount);
  std::vector<bool> stable(threadCount, true);
  // Holds the threads back until all have been created, so that their first calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      firsts[t] = s.threadStreamID();
      allocated[t] = s.allocStreamID();
      for (int i = 0; i < 100; ++i) {
        if (s.threadStreamID() != firsts[t]) stable[t] = false;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  std::set<unsigned int> all(firsts.begin(), firsts.end());
  all.insert(allocated.begin(), allocated.end());
  // The set drops duplicates, so 32 entries mean 32 different IDs. With 1001 as the smallest and
  // 1032 as the largest, there is no gap either.
  EXPECT_EQ(all.size(), 2u * threadCount);
  EXPECT_EQ(*all.begin(), 1001u);
  EXPECT_EQ(*all.rbegin(), 1000u + 2 * threadCount);
  for (int t = 0; t < threadCount; ++t) EXPECT_TRUE(stable[t]) << "thread " << t;
}

// messageID() reports the latest ID without advancing the counter. It reads 1 before anything is
// allocated, so the first message gets 2.
TEST(MessageStream, MessageIDsStartAtTwo) {
  IdentityStream s;
  EXPECT_EQ(s.messageID(), 1u);
  EXPECT_EQ(s.allocMessageID(), 2u);
  EXPECT_EQ(s.messageID(), 2u);
  EXPECT_EQ(s.allocMessageID(), 3u);
}

TEST(MessageStartEnd, StartAllocatesAMessageIDAndWritesTheStartFrame) {
  auto s = std::make_shared<IdentityStream>();
  EXPECT_EQ(sendMessageStart(s, 1001, "name", "tag"), 2u);
  EXPECT_EQ(s->messageID(), 2u);
  ASSERT_EQ(s->frames->frames.size(), 1u);
  const auto* start = dynamic_cast<const framing::StartMessage*>(s->frames->frames[0].get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->streamID(), 1001u);
  EXPECT_EQ(start->name(), "name");
  EXPECT_EQ(start->tag(), "tag");
  EXPECT_EQ(start->messageID(), 2u);
  EXPECT_EQ(start->index(), 0u);
}

TEST(MessageStartEnd, EndCarriesTheCurrentMessageIDAndTheNameOnRequest) {
  auto s = std::make_shared<IdentityStream>();
  // These allocations take the IDs 2, 3 and 4, which leaves 5 for the message started next.
  for (int i = 0; i < 3; ++i) s->allocMessageID();
  EXPECT_EQ(sendMessageStart(s, 1001, "name", ""), 5u);
  // The caller supplies the end frame's index, and the last argument decides whether the name is
  // sent along; without it the frame's name is empty.
  sendMessageEnd(s, 1001, 3, "name", true);
  sendMessageEnd(s, 1001, 4, "name", false);
  ASSERT_EQ(s->frames->frames.size(), 3u);
  const auto* named = dynamic_cast<const framing::EndMessage*>(s->frames->frames[1].get());
  const auto* unnamed = dynamic_cast<const framing::EndMessage*>(s->frames->frames[2].get());
  ASSERT_NE(named, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(named->type(), framing::FrameType::EndMessage);
  EXPECT_EQ(named->index(), 3u);
  EXPECT_EQ(named->messageID(), 5u);
  EXPECT_EQ(named->streamID(), 1001u);
  EXPECT_EQ(named->name(), "name");
  EXPECT_EQ(unnamed->index(), 4u);
  EXPECT_EQ(unnamed->name(), "");
}

TEST(MessageStartEnd, EachThreadsMessageKeepsItsIDWhileOthersStartTheirs) {
  // Writers start and end messages at the same time on one stream: the frames a thread writes
  // in between, and its end frame, carry its own message's ID, not the stream's latest.
  auto s = std::make_shared<IdentityStream>();
  constexpr int writers = 4;
  constexpr int messages = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      // A stream ID per writer, 1001 to 1004, lets the check below separate the writers again,
      // since their frames interleave in the recorder.
      const std::uint32_t streamID = 1001 + static_cast<std::uint32_t>(w);
      for (int n = 0; n < messages; ++n) {
        const std::uint64_t id = sendMessageStart(s, streamID, "name", "");
        // Gives other writers a chance to start messages here, so that the stream's latest ID
        // moves past this thread's.
        std::this_thread::yield();
        if (s->writingMessageID() != id) ++wrong;
        sendMessageEnd(s, streamID, 1, "name", false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Per stream ID: start, end, start, end, ... with the start's ID on its end.
  std::map<std::uint32_t, std::uint64_t> open;
  // Two frames for each message: 2 * 4 * 500 = 4000.
  ASSERT_EQ(s->frames->frames.size(), std::size_t{2 * writers * messages});
  for (const auto& frame : s->frames->frames) {
    if (frame->type() == framing::FrameType::StartMessage) {
      EXPECT_EQ(open.count(frame->streamID()), 0u);
      open[frame->streamID()] = frame->messageID();
    } else {
      // Stops the test on an end without a start, before open[] below would insert an entry with
      // ID 0.
      ASSERT_EQ(open.count(frame->streamID()), 1u);
      EXPECT_EQ(frame->messageID(), open[frame->streamID()]);
      open.erase(frame->streamID());
    }
  }
  // Outside a message, and on another stream, a thread's frames carry the stream's latest ID.
  EXPECT_EQ(s->writingMessageID(), s->messageID());
  auto other = std::make_shared<IdentityStream>();
  // The writers used up the IDs 2 to 2001, so this message gets 2002, while the new stream's
  // latest ID is 2. An ID remembered for the thread alone would show up as 2002 on both.
  const std::uint64_t id = sendMessageStart(s, 1001, "name", "");
  other->allocMessageID();
  EXPECT_EQ(s->writingMessageID(), id);
  EXPECT_EQ(other->writingMessageID(), other->messageID());
  // No end frame is sent for this message, so the thread's hold on its ID is released directly.
  s->endMessageWrite();
  EXPECT_EQ(s->writingMessageID(), s->messageID());
}

// A stream without a writeFrameParts of its own gets the frame object of the parts, of the kind
// its type names, through its writeFrame.
TEST(MessageStream, FramePartsReachWriteFrameAsTheFrameOfTheirKind) {
  auto s = std::make_shared<IdentityStream>();
  // writeFrameParts takes no message ID, so the frames get the one this thread is writing under.
  s->beginMessageWrite(42);
  struct Case {
    framing::FrameType type;
    // A type_info can't be copied, but the object typeid refers to lives until the program ends,
    // so a reference is enough.
    const std::type_info& kind;
    std::string label, tag, data;
  };
  const std::vector<Case> cases{
      {framing::FrameType::StartMessage, typeid(framing::StartMessage), "name", "tag", ""},
      {framing::FrameType::Routing, typeid(framing::StringFrame), "", "", R"({"id":"0x1 0"})"},
      {framing::FrameType::Root, typeid(framing::TaggedFrame), "", "Payload", std::string("d\0ta", 4)},
      {framing::FrameType::EndMessage, typeid(framing::EndMessage), "name", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    s->writeFrameParts(c.type, 1001, i, c.label, c.tag, c.data);
    ASSERT_EQ(s->written.size(), i + 1);
    const framing::Frame& frame = *s->written[i];
    // Applied to a reference to a polymorphic type, typeid gives the object's actual class. The
    // match is exact, where a dynamic_cast would also accept a derived class.
    EXPECT_EQ(typeid(frame), c.kind);
    EXPECT_EQ(frame.type(), c.type);
    EXPECT_EQ(frame.streamID(), 1001u);
    EXPECT_EQ(frame.messageID(), 42u);
    EXPECT_EQ(frame.index(), i);
    EXPECT_EQ(frame.label(), c.label);
    EXPECT_EQ(frame.tagPart(), c.tag);
    // The Root row has a zero byte inside its data and is built with an explicit length of 4, so
    // this also shows that the data isn't cut at the zero.
    EXPECT_EQ(frame.dataView(), c.data);
  }
  s->endMessageWrite();
}

}  // namespace
