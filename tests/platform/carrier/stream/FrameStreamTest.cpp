/*
 * Exercises a pair of connected frame streams, a_ and b_, by writing frames on one end and
 * checking what reaches the other. Frames are built as framing objects or through tagged(), go out
 * with writeFrame, and come back either through a FrameCollector or through handlers that a test
 * installs itself. pattern() makes payloads that the receiving side can compute again from length
 * and seed, so contents are checked without keeping the sent bytes. Handlers run apart from the
 * test body, so results cross over through promises, atomics or a mutex, and a test waits with a
 * time limit before it looks at them.
 */
#include "platform/carrier/stream/FrameStream.hpp"

#include "FrameTestSupport.hpp"
#include "TestMedia.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace carrier_test;
namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::common::DomainType;
using foundation::vorant::common::Severity;
using foundation::vorant::common::TransportException;
using framing::DataBlock;
using framing::FrameContext;
using framing::FrameType;
using std::chrono::seconds;

// The misuse test takes its size limit from this context, and replaces the first two values with 2
// and 32 to get one that create rejects.
const FrameContext context{1, FrameHeader::defaultFixedHeaderSize(), true, true};
constexpr auto messageDomain = DomainType::Message;
const auto otherDomain = static_cast<DomainType>(5);

// Byte i is the low eight bits of i * 31 + seed * 7, so length 3 with seed 1 gives 7, 38, 69. As
// 31 is odd, a value comes back only after 256 bytes, which makes lost or shifted bytes visible.
// Seeds that are 256 apart give the same bytes.
std::string pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
  return bytes;
}

// Callers pass temporaries such as pattern(...) as data. The view is valid only during the call
// expression, while the frame may be sent later, so the frame gets its own block through copyOf.
std::unique_ptr<Frame> tagged(std::uint32_t streamID, std::uint64_t index, std::string_view data,
                              FrameType type = FrameType::Root, std::string tag = "t") {
  return std::make_unique<framing::TaggedFrame>(type, streamID, std::move(tag), DataBlock::copyOf(data), index);
}

class FrameStreamTest : public FrameStreamPairTest {
 protected:
  FrameStreamTest() : FrameStreamPairTest(4) {}
};

TEST_P(FrameStreamTest, FramesRoundTripWithEveryHeaderFieldAndTheirKind) {
  // At 3145745 bytes this frame cannot arrive in one piece of the read buffer, so it has to be put
  // together from several reads.
  const std::string big = pattern(3 * 1024 * 1024 + 17, 3);  // beyond the read buffer
  const std::string medium = pattern(40 * 1024, 4);          // written without a copy
  a_->writeFrame(std::make_unique<framing::StartMessage>(1001, "Hello", 42, "s:Tag"));
  auto routing = std::make_unique<framing::StringFrame>(FrameType::Routing, 1001, "", "{\"r\":1}", 1);
  // The message ID is set on its own here, unlike for the StartMessage above, which takes 42 in
  // its constructor. Both must come back as 42.
  routing->setMessageID(42);
  a_->writeFrame(std::move(routing));
  auto root = tagged(1001, 2, big, FrameType::Root, "s:HelloMessage");
  // All eight bytes of this ID differ, so a truncated field or a wrong byte order changes the
  // value.
  root->setMessageID(0xfedcba9876543210ull);
  a_->writeFrame(std::move(root));
  // Large header values together: a stream ID with all 32 bits set, an index with 48 bits set, and
  // a tag of 300 characters, more than a one-byte length could express.
  a_->writeFrame(tagged(0xffffffffu, 0xffffffffffffull, medium, FrameType::RootAlternate, std::string(300, 'g')));
  // The opposite extreme: neither tag nor data. It must still arrive as a frame of its own and not
  // vanish between its neighbours.
  a_->writeFrame(tagged(7, 4, "", FrameType::Root, ""));
  a_->writeFrame(std::make_unique<framing::EndMessage>(1001, 5, "Hello"));

  auto collector = FrameCollector::start(b_, FrameCollector::Mode::Single);
  ASSERT_TRUE(collector->waitFor(6));
  auto frames = collector->frames();
  // Fatal on purpose, as the checks below index frames[0] to frames[5].
  ASSERT_EQ(frames.size(), 6u);
  for (const auto& frame : frames) EXPECT_EQ(frame->domain(), messageDomain) << *frame;

  auto* start = dynamic_cast<framing::StartMessage*>(frames[0].get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->type(), FrameType::StartMessage);
  EXPECT_EQ(start->streamID(), 1001u);
  EXPECT_EQ(start->name(), "Hello");
  EXPECT_EQ(start->messageID(), 42u);
  EXPECT_EQ(start->tag(), "s:Tag");
  EXPECT_EQ(start->index(), 0u);

  auto* text = dynamic_cast<framing::StringFrame*>(frames[1].get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->type(), FrameType::Routing);
  EXPECT_EQ(text->dataString(), "{\"r\":1}");
  EXPECT_EQ(text->index(), 1u);
  EXPECT_EQ(text->messageID(), 42u);
  EXPECT_EQ(text->label(), "");

  auto* data = dynamic_cast<framing::TaggedFrame*>(frames[2].get());
  ASSERT_NE(data, nullptr);
  // The class must survive the trip as well as the bytes: the Routing frame above came back as a
  // StringFrame, while this Root frame must not.
  EXPECT_EQ(dynamic_cast<framing::StringFrame*>(frames[2].get()), nullptr);
  EXPECT_EQ(data->tag(), "s:HelloMessage");
  EXPECT_EQ(data->messageID(), 0xfedcba9876543210ull);
  EXPECT_EQ(data->index(), 2u);
  // The frame length counts header, tag and data; 14 is the length of "s:HelloMessage". A changed
  // tag needs a changed number here.
  EXPECT_EQ(data->frameLength(), FrameHeader::defaultFixedHeaderSize() + 14 + big.size());
  auto [buffer, length] = data->dataBlock();
  ASSERT_EQ(length, big.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data as
  // EXPECT_EQ would.
  EXPECT_TRUE(std::string_view(buffer.get(), length) == big);

  auto* alternate = dynamic_cast<framing::TaggedFrame*>(frames[3].get());
  ASSERT_NE(alternate, nullptr);
  EXPECT_EQ(alternate->type(), FrameType::RootAlternate);
  EXPECT_EQ(alternate->streamID(), 0xffffffffu);
  EXPECT_EQ(alternate->index(), 0xffffffffffffull);
  EXPECT_EQ(alternate->tag(), std::string(300, 'g'));
  EXPECT_TRUE(alternate->dataView() == medium);

  EXPECT_EQ(frames[4]->dataLength(), 0u);
  EXPECT_EQ(frames[4]->streamID(), 7u);

  auto* end = dynamic_cast<framing::EndMessage*>(frames[5].get());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->index(), 5u);
  EXPECT_EQ(end->name(), "Hello");
  EXPECT_EQ(collector->faults(), 0);
}

TEST_P(FrameStreamTest, FramesFromSeveralThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr unsigned threads = 4;
  constexpr unsigned perThread = 400;
  auto collector = FrameCollector::start(b_, FrameCollector::Mode::Continuous);
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (unsigned i = 0; i < perThread; ++i) {
        // Mostly small frames, now and then one that leaves from its own buffer.
        const std::size_t size = (i % 50 == 7) ? 70 * 1024 + i : (i * 13) % 300;
        // The thread number serves as stream ID and the loop counter as index, so the reader can
        // tell from a frame alone who wrote it and what it must contain. Sizes run from 0 to 299
        // bytes, except for i = 7, 57, ... 357, which give eight large frames per thread, the
        // first of 71687 bytes.
        a_->writeFrame(tagged(t, i, pattern(size, t * 1000 + i)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Called after the joins, so the flush covers all 1600 frames.
  auto flushed = a_->flush();
  ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  ASSERT_TRUE(collector->waitFor(threads * perThread));

  // Holds the next index expected per stream. A missing entry starts at 0, which is also the first
  // index each thread writes. Streams may interleave freely; only the order within one is checked.
  std::map<std::uint32_t, std::uint64_t> next;
  for (const auto& frame : collector->frames()) {
    const auto t = frame->streamID();
    const auto i = frame->index();
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    // Must stay the same formula as in the writer above, or the contents will not match.
    const std::size_t size = (i % 50 == 7) ? 70 * 1024 + i : (i * 13) % 300;
    ASSERT_TRUE(frame->dataView() == pattern(size, static_cast<unsigned>(t * 1000 + i))) << *frame;
  }
  for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread);
  EXPECT_EQ(collector->faults(), 0);
}

TEST_P(FrameStreamTest, TwoDomainsShareOneByteStreamAndUnregisteredDomainsAreDroppedAndCounted) {
  auto a5 = FrameStream::clone(otherDomain, a_);
  auto b5 = FrameStream::clone(otherDomain, b_);
  auto a9 = FrameStream::clone(static_cast<DomainType>(9), a_);  // nobody reads domain 9 on b
  // A domain can be cloned only once on a connection while b5 holds it.
  EXPECT_THROW(FrameStream::clone(otherDomain, b_), std::logic_error);
  EXPECT_EQ(b5->streamAPI(), b_->streamAPI());

  auto on2 = FrameCollector::start(b_, FrameCollector::Mode::Single);
  auto on5 = FrameCollector::start(b5, FrameCollector::Mode::Continuous);
  for (unsigned i = 0; i < 100; ++i) {
    a_->writeFrame(tagged(2, i, "two"));
    // Written before the domain 5 frame of the same round. Once b5 has its hundredth frame, all
    // hundred frames for domain 9 have therefore passed b, and the dropped count below is final
    // without another wait.
    a9->writeFrame(tagged(9, i, "nine"));
    a5->writeFrame(tagged(5, i, "five"));
  }
  ASSERT_TRUE(on2->waitFor(100));
  ASSERT_TRUE(on5->waitFor(100));
  std::uint64_t i = 0;
  for (const auto& frame : on2->frames()) {
    EXPECT_EQ(frame->domain(), messageDomain);
    EXPECT_EQ(frame->index(), i++);
  }
  i = 0;
  for (const auto& frame : on5->frames()) {
    EXPECT_EQ(frame->domain(), otherDomain);
    EXPECT_EQ(frame->index(), i++);
  }
  EXPECT_EQ(b_->droppedFrameCount(), 100u);
  // Both streams report the same 100, as the count belongs to the connection they share and not to
  // one domain.
  EXPECT_EQ(b5->droppedFrameCount(), 100u);

  // Ending a clone ends its domain only.
  auto cloneEnd = b5->terminate();
  ASSERT_EQ(cloneEnd.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(on5->waitEnded());
  a5->writeFrame(tagged(5, 100, "late"));
  a_->writeFrame(tagged(2, 100, "still"));
  ASSERT_TRUE(on2->waitFor(1));
  // The frames() call above already took the first hundred frames out of the collector, so index
  // 100 is now at the front.
  EXPECT_EQ(on2->frames()[0]->index(), 100u);
  EXPECT_FALSE(on2->ended());
}

TEST_P(FrameStreamTest, FlushIsReadyWhenEverythingWrittenBeforeIsOnTheSocket) {
  EXPECT_TRUE(a_->flush().get());  // nothing written: ready at once
  // The reader runs, or a large frame could not leave through the socket's buffers.
  auto collector = FrameCollector::start(b_, FrameCollector::Mode::Single);
  for (unsigned i = 0; i < 1000; ++i) a_->writeFrame(tagged(1, i, pattern(100, i)));
  a_->writeFrame(tagged(1, 1000, pattern(2 * 1024 * 1024, 1)));
  // Requested right behind the 2 MB frame, so the future must cover that frame too and not just
  // the small ones.
  auto flushed = a_->flush();
  ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  ASSERT_TRUE(collector->waitFor(1001));
}

TEST_P(FrameStreamTest, TerminateSendsWhatWasWrittenThenEndsBothSides) {
  auto local = FrameCollector::start(a_, FrameCollector::Mode::Single);
  auto remote = FrameCollector::start(b_, FrameCollector::Mode::Continuous);
  EXPECT_TRUE(b_->isReadingContinuously());
  for (unsigned i = 0; i < 200; ++i) a_->writeFrame(tagged(1, i, pattern(5000, i)));
  auto ended = a_->terminate();
  ASSERT_EQ(ended.wait_for(seconds(20)), std::future_status::ready);
  // A second terminate is allowed, and its future is ready without waiting because the connection
  // has already ended.
  EXPECT_EQ(a_->terminate().wait_for(seconds(0)), std::future_status::ready);
  EXPECT_FALSE(streamA_->isOpen());
  ASSERT_TRUE(local->waitEnded());
  ASSERT_TRUE(remote->waitEnded());
  // All 200 frames, a million bytes of data, were written before terminate and must arrive ahead
  // of the end.
  EXPECT_EQ(remote->count(), 200u);
  EXPECT_EQ(local->endCalls(), 1);
  EXPECT_EQ(remote->endCalls(), 1);
  EXPECT_FALSE(b_->isReadingContinuously());
  // The end between two frames is no error.
  EXPECT_EQ(a_->errorCount(), 0u);
  EXPECT_EQ(b_->errorCount(), 0u);

  // After the end: writes are dropped, flush yields false, reads end at once.
  a_->writeFrame(tagged(1, 0, "x"));
  EXPECT_FALSE(a_->flush().get());
  auto late = FrameCollector::start(a_, FrameCollector::Mode::Single);
  ASSERT_TRUE(late->waitEnded());
  EXPECT_EQ(late->faults(), 0);
}

TEST_P(FrameStreamTest, NoByteIsReadBeforeAFrameIsAskedFor) {
  // The session writes and reads a transport type byte over the byte stream before frames flow.
  streamB_->write([] {
    StreamAPI::BufferList list;
    list.push_back(DataBlock::copyOf("\x03"));
    return list;
  }());
  b_->writeFrame(tagged(1, 0, "after the byte"));
  std::promise<std::string> byte;
  StreamAPI::BufferList one;
  one.push_back(DataBlock::allocate(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give a wrongly early read its chance
  // Asks for exactly one byte. Had a_ read ahead on its own, the byte would sit in its buffer and
  // this read would get something else or nothing. The callback refers to the local promise, which
  // the wait below keeps alive until it has run.
  streamA_->read(std::move(one), [&](StreamAPI::BufferList&& buffers, bool) { byte.set_value(std::string(buffers[0].view())); });
  auto future = byte.get_future();
  ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "\x03");
  // Frame reading starts only here and must begin exactly behind the single byte.
  auto collector = FrameCollector::start(a_, FrameCollector::Mode::Single);
  ASSERT_TRUE(collector->waitFor(1));
  EXPECT_EQ(collector->frames()[0]->dataView(), "after the byte");
}

TEST_P(FrameStreamTest, MisuseThrowsFixedTexts) {
  // Fails both when nothing is thrown and when the text differs. Comparing with a std::string
  // compares characters, not pointers.
  auto expectThrow = [](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), text);
    }
  };
  auto handler = [](std::unique_ptr<Frame>&&, bool) {};
  expectThrow([&] { a_->writeFrame(nullptr); }, "Null frame");
  expectThrow([&] { a_->readFrame({}); }, "Empty FrameHandler");
  expectThrow([&] { a_->readAllFrames({}); }, "Empty FrameHandler");
  // b_ sends nothing in this test, so this read stays pending and the next one collides with it.
  a_->readFrame(handler);
  expectThrow([&] { a_->readFrame(handler); }, "readFrame is already pending");
  // Accepted although a single read is still pending; the two kinds of read exclude only their own
  // kind.
  a_->readAllFrames(handler);
  expectThrow([&] { a_->readAllFrames(handler); }, "readAllFrames is already active");
  // One byte more than the limit, the smallest size that must be refused.
  expectThrow([&] { a_->writeFrame(tagged(1, 0, std::string(context.maxDataSize + 1, 'x'))); },
              "Frame exceeds the write context's limits");
  expectThrow([&] { FrameStream::create(DomainType::None, streamA_, context, context); },
              "FrameStream needs a domain");
  expectThrow([&] { FrameStream::create(messageDomain, streamA_, FrameContext{2, 32, true, true}, context); },
              "Unsupported frame context");
}

TEST_P(FrameStreamTest, ReportedErrorsAreCountedAndReachTheByteStreamsErrorHandler) {
  std::promise<std::string> reported;
  // A promise takes one value only, so this handler counts on a single report.
  streamA_->setErrorHandler([&](const TransportException& e) { reported.set_value(e.errorID()); });
  a_->reportError({"failed", Severity::Error, "Layer::Failed", 3});
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "Layer::Failed");
  EXPECT_EQ(a_->errorCount(), 1u);
  // Reporting does not end the connection.
  a_->writeFrame(tagged(1, 0, "on"));
  auto collector = FrameCollector::start(b_, FrameCollector::Mode::Single);
  EXPECT_TRUE(collector->waitFor(1));
}

// The continuous handler takes the frames that wait in one go; what happens meanwhile must still
// take effect before its next frame.
TEST_P(FrameStreamTest, SingleReadFromTheContinuousHandlerTakesTheVeryNextFrame) {
  constexpr unsigned count = 2000;
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<char, std::uint64_t>> order;  // ('c' continuous | 's' single, index)
  };
  auto seen = std::make_shared<Seen>();
  auto done = std::make_shared<std::promise<void>>();
  // The handler is stored in the stream, so a shared_ptr captured in it would keep the stream
  // alive through itself.
  std::weak_ptr<FrameStream> weak = b_;
  b_->readAllFrames([seen, weak, done](std::unique_ptr<Frame>&& frame, bool error) {
    if (error || !frame) return;
    std::lock_guard lock(seen->mutex);
    seen->order.emplace_back('c', frame->index());
    // The frame that completes the count has index 1999 and comes through this handler, not the
    // single one, so it is enough to signal here.
    if (seen->order.size() == count) done->set_value();
    if (frame->index() % 100 == 10) {
      if (auto stream = weak.lock()) {
        // Called while the mutex is held, and the inner handler locks the same mutex. This works
        // only as long as readFrame does not run the handler before it returns.
        stream->readFrame([seen, done](std::unique_ptr<Frame>&& f, bool e) {
          if (e || !f) return;
          std::lock_guard lock(seen->mutex);
          seen->order.emplace_back('s', f->index());
        });
      }
    }
  });
  for (unsigned i = 0; i < count; ++i) a_->writeFrame(tagged(1, i, "x"));
  ASSERT_EQ(done->get_future().wait_for(seconds(20)), std::future_status::ready);
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->order.size(), count);
  for (std::uint64_t i = 0; i < seen->order.size(); ++i) {
    EXPECT_EQ(seen->order[i].second, i);
    // For example, frame 10 arrives as 'c' and asks for a single read, frame 11 comes as 's', and
    // frame 12 is 'c' again.
    EXPECT_EQ(seen->order[i].first, i % 100 == 11 ? 's' : 'c') << "frame " << i;
  }
}

// With readAllFramesBatched the continuous handler is told where each run of frames ends: after
// a run's last frame, before a single read that cuts in is served, never for an empty run, never
// after the end; the last frame is followed by a run's end without any later frame.
TEST_P(FrameStreamTest, ContinuousHandlerIsToldWhereEachRunEnds) {
  constexpr unsigned count = 2000;
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::string events;  // 'c' continuous frame, 's' single frame, '|' run end, 'e' end
    std::uint64_t next = 0;
    bool outOfOrder = false;
  };
  auto seen = std::make_shared<Seen>();
  const auto note = [seen](char event) {
    std::lock_guard lock(seen->mutex);
    seen->events.push_back(event);
    seen->changed.notify_all();
  };
  std::weak_ptr<FrameStream> weak = b_;
  b_->readAllFramesBatched(
      [seen, weak, note](std::unique_ptr<Frame>&& frame, bool error) {
        if (error || !frame) {
          note('e');
          return;
        }
        {
          std::lock_guard lock(seen->mutex);
          // Both handlers advance the same counter, so order is checked across continuous and
          // single frames together.
          if (frame->index() != seen->next++) seen->outOfOrder = true;
        }
        // note() locks the mutex itself, so the block above has to release it first.
        note('c');
        if (frame->index() % 100 == 10) {
          if (auto stream = weak.lock()) {
            stream->readFrame([seen, note](std::unique_ptr<Frame>&& f, bool e) {
              if (e || !f) return;
              {
                std::lock_guard lock(seen->mutex);
                if (f->index() != seen->next++) seen->outOfOrder = true;
              }
              note('s');
            });
          }
        }
      },
      [note] { note('|'); });
  for (unsigned i = 0; i < count; ++i) a_->writeFrame(tagged(1, i, "x"));
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, seconds(20), [&] {
      return seen->next == count && !seen->events.empty() && seen->events.back() == '|';
    })) << seen->events.size();
  }
  ASSERT_EQ(a_->terminate().wait_for(seconds(20)), std::future_status::ready);
  {
    std::unique_lock lock(seen->mutex);
    // Calling back() is fine here, as the wait above has already required a non-empty string.
    ASSERT_TRUE(seen->changed.wait_for(lock, seconds(20), [&] { return seen->events.back() == 'e'; }));
    const std::string& events = seen->events;
    EXPECT_FALSE(seen->outOfOrder);
    EXPECT_EQ(events.find("||"), std::string::npos);
    // In "ccc|s" both searches give 3. A run end before the first frame, or a different event
    // ahead of the first run end, makes them differ.
    EXPECT_EQ(events.find('|'), events.find_first_not_of('c'));  // no run end before a frame
    EXPECT_EQ(events.find("cs"), std::string::npos);           // a cut-in waits for the run's end
    // One single read per hundred frames, at indexes 11, 111, up to 1911, makes 20.
    EXPECT_EQ(std::count(events.begin(), events.end(), 's'), static_cast<long>(count / 100));
    EXPECT_EQ(events.find('e'), events.size() - 1);
    EXPECT_EQ(events[events.size() - 2], '|');
  }
}

TEST_P(FrameStreamTest, TerminatingACloneDuringDeliveryDropsTheFramesItsHandlerHasNotSeen) {
  auto a5 = FrameStream::clone(otherDomain, a_);
  auto b5 = FrameStream::clone(otherDomain, b_);
  auto first = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  // Lets the test hold the handler inside its first frame until release is set, so that terminate
  // happens in the middle of delivery.
  std::shared_future<void> released = release.get_future().share();
  auto frames = std::make_shared<std::atomic<int>>(0);
  auto ends = std::make_shared<std::atomic<int>>(0);
  b5->readAllFrames([first, ended, frames, ends, released](std::unique_ptr<Frame>&&, bool error) {
    if (error) {
      ends->fetch_add(1);
      ended->set_value();
      return;
    }
    // fetch_add returns the value before the addition, so only the first frame gets in here and
    // blocks.
    if (frames->fetch_add(1) == 0) {
      first->set_value();
      released.wait_for(seconds(20));
    }
  });
  for (unsigned i = 0; i < 500; ++i) a5->writeFrame(tagged(5, i, "five"));
  ASSERT_EQ(first->get_future().wait_for(seconds(20)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the rest arrive behind the first
  // Must complete while the handler is still blocked, so terminate may not wait for the handler to
  // return.
  ASSERT_EQ(b5->terminate().wait_for(seconds(10)), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(ended->get_future().wait_for(seconds(20)), std::future_status::ready);
  // The other 499 frames are dropped, even those that arrived before terminate; the handler then
  // gets one end and nothing more.
  EXPECT_EQ(frames->load(), 1);
  EXPECT_EQ(ends->load(), 1);
  // The connection and its other domain go on.
  auto on2 = FrameCollector::start(b_, FrameCollector::Mode::Single);
  a_->writeFrame(tagged(2, 0, "two"));
  EXPECT_TRUE(on2->waitFor(1));
}

TEST_P(FrameStreamTest, DestroyingTheLastFrameStreamClosesTheConnection) {
  auto remote = FrameCollector::start(b_, FrameCollector::Mode::Single);
  // No terminate is called; dropping the reference alone has to bring the end to b_.
  a_.reset();
  ASSERT_TRUE(remote->waitEnded());
}

// Runs each test over both media. The name function puts the medium into the test name, and
// GoogleTest requires those suffixes to be unique and free of special characters.
INSTANTIATE_TEST_SUITE_P(Media, FrameStreamTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

}  // namespace
