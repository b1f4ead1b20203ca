/*
 * Drives the asynchronous message stream over a pair of connected sockets. In most tests a plain
 * frame stream at the other end writes hand-made frames, and readers on the tested side record the
 * messages or failures they are called with; the write tests go the other way and inspect the
 * frames that arrive at the partner. Readers may be called on pool threads, so tests wait on a
 * condition variable, up to a limit, before they look at results. Where a failure is due inside
 * the call itself, they check without waiting, which is part of what is tested.
 */
#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"

#include "LocalSocketPair.hpp"
#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/carrier/stream/FrameStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::message;
using namespace message_test;
namespace framing = foundation::vorant::carrier::framing;
namespace stream = foundation::vorant::carrier::stream;
namespace common = foundation::vorant::common;
using foundation::vorant::threadpool::IOServiceThreadpool;
using MessagePtr = MessageStream::MessagePtr;

// Both ends of a connection are created with this same context, so that they agree on how frames
// are laid out.
const framing::FrameContext context{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};

// The message ID comes before the name here, so that name and tag can be left out; the
// StartMessage constructor takes the name first. Of the three frame helpers this is the one that
// sets a message ID.
std::unique_ptr<framing::Frame> startFrame(std::uint32_t sID, std::uint64_t messageID,
                                           const std::string& name = "M", const std::string& tag = "t") {
  return std::make_unique<framing::StartMessage>(sID, name, messageID, tag);
}

// The index is the frame's place in its message. The start frame is 0, so the first data frame is
// 1, and a gap makes the receiving stream drop the message.
std::unique_ptr<framing::Frame> dataFrame(std::uint32_t sID, std::uint64_t index, const std::string& text,
                                          framing::FrameType type = framing::FrameType::Root) {
  return std::make_unique<framing::TaggedFrame>(type, sID, "tag", framing::DataBlock::copyOf(text), index);
}

// The end frame is counted as well: after data frames 1 and 2 its index is 3.
std::unique_ptr<framing::Frame> endFrame(std::uint32_t sID, std::uint64_t index) {
  return std::make_unique<framing::EndMessage>(sID, index, "");
}

// The data of frames 1 .. size-2 (between the start and the end frame).
std::vector<std::string> payloads(const Message& message) {
  std::vector<std::string> out;
  // Written as i + 1 < size because the size is unsigned: size - 1 would wrap round for an empty
  // message. A message of 4 frames yields frames 1 and 2.
  for (std::uint64_t i = 1; i + 1 < message.size(); ++i) out.emplace_back(message.frame(i)->dataView());
  return out;
}

// What readers were called with, in call order.
class Readers {
 public:
  struct Call {
    int reader;
    MessagePtr message;
    bool error;
  };

  // The handler holds a plain pointer to this object, so the object must outlive the last call.
  // The tests therefore wait for the calls they expect before their local Readers goes out of
  // scope, which happens ahead of TearDown.
  MessageStream::ReadHandler handler(int reader) {
    return [this, reader](MessagePtr&& message, bool error) {
      std::lock_guard lock(mutex_);
      calls_.push_back({reader, std::move(message), error});
      changed_.notify_all();
    };
  }

  /// Waits until `count` calls were made; false after the limit.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The count covers the calls of all readers together, failures included, and calls made before
    // the wait began count too.
    return changed_.wait_for(lock, waitLimit, [&] { return calls_.size() >= count; });
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  /// The call of `reader` (which must have been called once).
  Call& of(int reader) {
    // The lock covers the search, not the use of the returned reference. That suffices because a
    // recorded call is not changed by later ones. If a reader was called several times, the first
    // call is returned.
    std::lock_guard lock(mutex_);
    for (Call& call : calls_) {
      if (call.reader == reader) return call;
    }
    // Gives the failure path something to refer to. Its message is null, so callers wait for the
    // call before they dereference the message.
    static Call none{-1, nullptr, false};
    ADD_FAILURE() << "reader " << reader << " was not called";
    return none;
  }

  /// The message IDs that `reader` received, in call order.
  std::vector<std::uint64_t> messageIDsOf(int reader) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> ids;
    for (const Call& call : calls_) {
      // Failed calls carry no message and are left out, so a reader that took 51 and then saw the
      // end yields just 51.
      if (call.reader == reader && call.message) ids.push_back(call.message->messageID());
    }
    return ids;
  }

  bool called(int reader) {
    std::lock_guard lock(mutex_);
    return std::any_of(calls_.begin(), calls_.end(), [reader](const Call& c) { return c.reader == reader; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call> calls_;  // a deque: references handed out by of() stay valid
};

// The stream under test on one end of a socket pair; a plain frame stream on the other end plays
// the partner and writes hand-made frames.
class AsyncMessageStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = IOServiceThreadpool::create(4);
    StreamPair pair = makeStreamPair(pool_);
    // The handler is set before a stream is created on this connection, so that errors are
    // recorded from the first frame on. It writes into the fixture, which must therefore outlive
    // the connection's activity.
    pair.first->setErrorHandler([this](const common::TransportException& e) {
      std::lock_guard lock(errorMutex_);
      errors_.push_back(e);
      errorChanged_.notify_all();
    });
    stream_ = AsyncMessageStream::create(pair.first, context, context);
    partner_ = stream::FrameStream::create(common::DomainType::Message, pair.second, context, context);
  }

  void TearDown() override {
    // Both ends are terminated and waited for before they are released, and the pool stops last,
    // as ending a stream may still need its threads.
    if (stream_) waitWithin(stream_->terminate());
    if (partner_) waitWithin(partner_->terminate());
    stream_.reset();
    partner_.reset();
    pool_->stop();
  }

  void send(std::unique_ptr<framing::Frame>&& frame) { partner_->writeFrame(std::move(frame)); }

  // A whole message of `texts` on sID.
  void sendMessage(std::uint32_t sID, std::uint64_t messageID, const std::vector<std::string>& texts) {
    send(startFrame(sID, messageID));
    // Two texts give a start frame 0, data frames 1 and 2 and an end frame 3; an empty list gives
    // a start frame and an end frame 1.
    std::uint64_t index = 1;
    for (const std::string& text : texts) send(dataFrame(sID, index++, text));
    send(endFrame(sID, index));
  }

  // The partner sends one message, and the next read yields it.
  void expectRoundTrip(std::uint32_t sID, std::uint64_t messageID) {
    sendMessage(sID, messageID, {"round trip"});
    // The message may well arrive before this reader is there. No other reader may be waiting when
    // this helper is called, or that one would take the message.
    auto future = stream_->readMessage();
    MessagePtr message = getWithin(future);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageID(), messageID);
    EXPECT_EQ(message->streamID(), sID);
  }

  bool waitForErrors(std::size_t count) {
    std::unique_lock lock(errorMutex_);
    return errorChanged_.wait_for(lock, waitLimit, [&] { return errors_.size() >= count; });
  }

  std::vector<common::TransportException> errors() {
    std::lock_guard lock(errorMutex_);
    // Returns a copy made under the lock, so the caller can look through it while the handler may
    // still append.
    return errors_;
  }

  // Reads every frame the stream under test writes.
  std::vector<std::unique_ptr<framing::Frame>> partnerReads(std::size_t count) {
    // Shared between this call and the handler, because the handler stays registered with the
    // partner after this function has returned. Locals captured by reference would be gone when
    // TearDown ends the connection.
    struct Collected {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<std::unique_ptr<framing::Frame>> frames;
    };
    auto collected = std::make_shared<Collected>();
    partner_->readAllFrames([collected](std::unique_ptr<framing::Frame>&& frame, bool error) {
      if (error) return;
      std::lock_guard lock(collected->mutex);
      collected->frames.push_back(std::move(frame));
      collected->changed.notify_all();
    });
    std::unique_lock lock(collected->mutex);
    EXPECT_TRUE(collected->changed.wait_for(lock, waitLimit, [&] { return collected->frames.size() >= count; }));
    // The result is built from the collected frames before the lock is released, so a frame that
    // arrives meanwhile can't disturb the move.
    return std::move(collected->frames);
  }

  std::shared_ptr<IOServiceThreadpool> pool_;
  std::shared_ptr<AsyncMessageStream> stream_;
  std::shared_ptr<stream::FrameStream> partner_;
  std::mutex errorMutex_;
  std::condition_variable errorChanged_;
  std::vector<common::TransportException> errors_;
};

TEST_F(AsyncMessageStreamTest, InterleavedStreamsAreDeliveredInOrderOfCompletion) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readMessageAsync(readers.handler(2));
  // Two messages are open at once, each on its own stream ID with its own index sequence from 0.
  send(startFrame(1001, 11, "first", "a"));
  send(startFrame(1002, 12, "second", "b"));
  send(dataFrame(1002, 1, "2.1"));
  send(dataFrame(1001, 1, "1.1"));
  send(dataFrame(1002, 2, "2.2"));
  // Stream 1002 started second but ends first, so its message 12 goes to reader 1, and message 11
  // goes to reader 2.
  send(endFrame(1002, 3));
  send(dataFrame(1001, 2, "1.2"));
  send(endFrame(1001, 3));
  ASSERT_TRUE(readers.waitFor(2));

  const Message& second = *readers.of(1).message;
  EXPECT_FALSE(readers.of(1).error);
  EXPECT_EQ(second.streamID(), 1002u);
  EXPECT_EQ(second.messageName(), "second");
  EXPECT_EQ(second.tag(), "b");
  EXPECT_EQ(second.messageID(), 12u);
  EXPECT_TRUE(second.isClosed());
  EXPECT_EQ(payloads(second), (std::vector<std::string>{"2.1", "2.2"}));

  const Message& first = *readers.of(2).message;
  EXPECT_EQ(first.streamID(), 1001u);
  EXPECT_EQ(first.messageID(), 11u);
  EXPECT_EQ(payloads(first), (std::vector<std::string>{"1.1", "1.2"}));
  for (std::uint64_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first.frame(i)->index(), i);
    // The frames after the start were sent without an ID being set; in the received message they
    // carry that of the start frame.
    EXPECT_EQ(first.frame(i)->messageID(), 11u);
  }
  EXPECT_EQ(first.frame(first.size() - 1)->type(), framing::FrameType::EndMessage);
  // Both data frames, at 1 and 2, have the type Root; the later one is reported.
  EXPECT_EQ(first.root(), 2u);
}

TEST_F(AsyncMessageStreamTest, RestartedStreamDropsTheUnfinishedMessage) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readMessageAsync(readers.handler(2));
  send(startFrame(1001, 20));
  send(dataFrame(1001, 1, "lost"));
  // A start frame on a stream whose message is still open replaces that message. Index counting
  // begins again, so data frame 1 fits, and message 20 vanishes without a call to a reader and
  // without an error.
  send(startFrame(1001, 21));
  send(dataFrame(1001, 1, "kept"));
  send(endFrame(1001, 2));
  sendMessage(1002, 22, {"next"});
  ASSERT_TRUE(readers.waitFor(2));
  EXPECT_EQ(readers.of(1).message->messageID(), 21u);
  EXPECT_EQ(payloads(*readers.of(1).message), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(readers.of(2).message->messageID(), 22u);
  EXPECT_TRUE(errors().empty());
}

// More messages open at once than the stream files in place: each frame still finds its own
// message, through restarts, endings and new messages that take the places of ended ones.
TEST_F(AsyncMessageStreamTest, ManyOpenMessagesAreKeptApartByStreamID) {
  constexpr std::uint32_t open = 9;
  const auto sid = [](std::uint32_t k) { return 1001 + k; };
  for (std::uint32_t k = 0; k < open; ++k) send(startFrame(sid(k), 100 + k));
  for (std::uint64_t round = 1; round <= 2; ++round) {
    // Sending round by round over the nine streams puts frames of different messages next to each
    // other, so each one has to be matched by its stream ID.
    for (std::uint32_t k = 0; k < open; ++k) send(dataFrame(sid(k), round, std::to_string(k) + "." + std::to_string(round)));
  }
  // Restarts of a message filed early and of one filed late.
  for (const std::uint32_t k : {2u, 7u}) {
    send(startFrame(sid(k), 200 + k));
    send(dataFrame(sid(k), 1, std::to_string(k) + ".new"));
  }
  struct Expected {
    std::uint64_t messageID;
    std::vector<std::string> payloads;
  };
  // Filled in the order in which end frames are sent, since that is the order in which readers
  // should get the messages.
  std::vector<Expected> expected;
  const auto end = [&](std::uint32_t k) {
    const bool restarted = k == 2 || k == 7;
    // An untouched message has frames 0 to 2 and so ends with index 3. A restarted one has its new
    // start and a single data frame, so its end is 2.
    send(endFrame(sid(k), restarted ? 2 : 3));
    expected.push_back(restarted ? Expected{200 + k, {std::to_string(k) + ".new"}}
                                 : Expected{100 + k, {std::to_string(k) + ".1", std::to_string(k) + ".2"}});
  };
  end(0);
  // A new message while the late ones are still open takes the ended one's place.
  send(startFrame(1100, 300));
  send(dataFrame(1100, 1, "new"));
  // The test comes before the decrement, so the body runs for k = 8 down to 1. Stream 0 has
  // already ended.
  for (std::uint32_t k = open; k-- > 1;) end(k);
  send(endFrame(1100, 2));
  expected.push_back(Expected{300, {"new"}});

  Readers readers;
  // The readers are added after everything was sent, ten of them for nine streams and the extra
  // message 300. Reader i should get the i-th message to be completed.
  for (std::size_t i = 0; i < expected.size(); ++i) stream_->readMessageAsync(readers.handler(static_cast<int>(i)));
  ASSERT_TRUE(readers.waitFor(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& call = readers.of(static_cast<int>(i));
    ASSERT_TRUE(call.message);
    EXPECT_EQ(call.message->messageID(), expected[i].messageID);
    EXPECT_EQ(payloads(*call.message), expected[i].payloads);
  }
  EXPECT_TRUE(errors().empty());
  expectRoundTrip(1001, 400);
}

TEST_F(AsyncMessageStreamTest, FramesWithNothingPendingAreDroppedAndReadingGoesOn) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  // Neither of these two streams has an open message. Both frames are dropped without an error and
  // without using up reader 1, which still gets message 30.
  send(endFrame(1001, 4));
  send(dataFrame(1003, 1, "stray"));
  sendMessage(1002, 30, {"only"});
  ASSERT_TRUE(readers.waitFor(1));
  EXPECT_EQ(readers.of(1).message->streamID(), 1002u);
  EXPECT_EQ(payloads(*readers.of(1).message), (std::vector<std::string>{"only"}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(AsyncMessageStreamTest, ReadersAreServedInTheOrderTheyCame) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readMessageAsync(readers.handler(2));
  // The future-based read joins the same queue as the two handlers, so it comes third and gets
  // message 42.
  auto third = stream_->readMessage();
  for (std::uint64_t id = 40; id < 43; ++id) sendMessage(1001, id, {"x"});
  ASSERT_TRUE(readers.waitFor(2));
  EXPECT_EQ(readers.of(1).message->messageID(), 40u);
  EXPECT_EQ(readers.of(2).message->messageID(), 41u);
  MessagePtr last = getWithin(third);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->messageID(), 42u);

  // Served readers leave the stream idle; a later reader starts reading again.
  expectRoundTrip(1001, 43);
}

TEST_F(AsyncMessageStreamTest, ContinuousReaderTakesWhatOneShotReadersLeave) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readAllMessages(readers.handler(2));
  // There can be one continuous reader at a time; a second is refused with an exception, and its
  // handler must never be called.
  EXPECT_THROW(stream_->readAllMessages(readers.handler(3)), std::logic_error);
  for (std::uint64_t id = 50; id < 54; ++id) sendMessage(1001, id, {"x"});
  // Four calls are one for the one-shot reader, which was queued first and takes 50, and three for
  // the continuous reader.
  ASSERT_TRUE(readers.waitFor(4));
  EXPECT_EQ(readers.of(1).message->messageID(), 50u);
  EXPECT_EQ(readers.messageIDsOf(2), (std::vector<std::uint64_t>{51, 52, 53}));
  EXPECT_FALSE(readers.called(3));

  // The end of the connection reaches the continuous reader as (empty, true).
  partner_->terminate();
  // The fifth call must be the continuous reader's: reader 1 was served long ago and reader 3 was
  // refused.
  ASSERT_TRUE(readers.waitFor(5));
}

// While continuous reading runs, a one-shot reader that comes takes the next message; the
// continuous reader goes on after it, is failed once at the end and is released then.
TEST_F(AsyncMessageStreamTest, OneShotReaderCutsIntoContinuousReadingAndTheEndReleasesTheReader) {
  Readers readers;
  // Tracks how long the stream keeps the continuous handler. The handler captures the token, and
  // once the test drops its own reference below, `held` expires when the last copy of the handler
  // is destroyed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  auto continuous = readers.handler(1);
  stream_->readAllMessages(
      [continuous, token](MessagePtr&& message, bool error) { continuous(std::move(message), error); });
  token.reset();
  for (std::uint64_t id = 10; id < 13; ++id) sendMessage(1001, id, {"x"});
  // Waiting here fixes the order. If reader 2 were added while 10 to 12 were still under way, it
  // could take one of those instead of 13.
  ASSERT_TRUE(readers.waitFor(3));
  stream_->readMessageAsync(readers.handler(2));
  sendMessage(1001, 13, {"x"});
  // For the same reason 14 and 15 are sent after reader 2 has been served.
  ASSERT_TRUE(readers.waitFor(4));
  for (std::uint64_t id = 14; id < 16; ++id) sendMessage(1001, id, {"x"});
  ASSERT_TRUE(readers.waitFor(6));
  EXPECT_EQ(readers.messageIDsOf(2), (std::vector<std::uint64_t>{13}));
  EXPECT_EQ(readers.messageIDsOf(1), (std::vector<std::uint64_t>{10, 11, 12, 14, 15}));

  ASSERT_TRUE(waitWithin(stream_->terminate()));
  ASSERT_TRUE(readers.waitFor(7));
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  // The seventh call is recorded from inside the handler, so the handler still exists when the
  // wait above returns. Its release follows shortly after and has to be polled for.
  while (!held.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(held.expired());
  // Five messages for the continuous reader, one for the one-shot reader and a single failure at
  // the end; an eighth call would mean the end was reported twice.
  EXPECT_EQ(readers.count(), 7u);
}

// With readAllMessagesBatched the continuous reader is told where each run of messages ends:
// the messages that one go of frames completes form a run (several messages of one burst share
// one), a run ends before a one-shot reader is given its message, no run is empty, and the last
// message is followed by a run's end before the end of the stream.
TEST_F(AsyncMessageStreamTest, ContinuousReaderIsToldWhereEachRunEnds) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::string events;  // 'm' continuous message, 'o' one-shot message, '|' run end, 'e' end
    std::vector<std::uint64_t> ids;
  };
  auto seen = std::make_shared<Seen>();
  // An ID of 0 means that the event has no message, as with run ends and failures. The messages of
  // this test use IDs from 10 up, so none of them is mistaken for that.
  const auto note = [seen](char event, std::uint64_t id) {
    std::lock_guard lock(seen->mutex);
    seen->events.push_back(event);
    if (id != 0) seen->ids.push_back(id);
    seen->changed.notify_all();
  };
  // The condition is evaluated with the mutex held, so it may read the record but must not lock it
  // again.
  const auto waitUntil = [seen](const std::function<bool()>& done) {
    std::unique_lock lock(seen->mutex);
    return seen->changed.wait_for(lock, waitLimit, done);
  };
  stream_->readAllMessagesBatched(
      [note](MessagePtr&& message, bool error) { note(error ? 'e' : 'm', error ? 0 : message->messageID()); },
      [note] { note('|', 0); });
  constexpr std::uint64_t burst = 50;
  {
    // The group lives for this block alone, so it is closed before the test begins to wait for the
    // messages.
    stream::FrameStream::WriteGroup group(partner_);
    for (std::uint64_t id = 10; id < 10 + burst; ++id) sendMessage(1001, id, {"x"});
  }
  // Waits for the run end behind the fiftieth message, not just for the message, so that the next
  // part begins with no run open.
  ASSERT_TRUE(waitUntil([&] { return seen->ids.size() == burst && seen->events.back() == '|'; }));
  {
    std::lock_guard lock(seen->mutex);
    // Since no run is empty, 50 run ends for 50 messages would mean that each message stood alone.
    // Fewer shows that some shared a run.
    EXPECT_LT(std::count(seen->events.begin(), seen->events.end(), '|'), static_cast<long>(burst));
  }

  // Takes message 100, the first of the next burst; 101 and 102 go to the continuous reader again.
  // The record continues with "o" and then, for instance, "mm|".
  stream_->readMessageAsync([note](MessagePtr&& message, bool error) { note('o', error ? 0 : message->messageID()); });
  {
    stream::FrameStream::WriteGroup group(partner_);
    for (std::uint64_t id = 100; id < 103; ++id) sendMessage(1001, id, {"x"});
  }
  ASSERT_TRUE(waitUntil([&] { return seen->ids.size() == burst + 3 && seen->events.back() == '|'; }));
  ASSERT_TRUE(waitWithin(stream_->terminate()));
  ASSERT_TRUE(waitUntil([&] { return seen->events.back() == 'e'; }));

  std::lock_guard lock(seen->mutex);
  const std::string& events = seen->events;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 10; id < 10 + burst; ++id) expected.push_back(id);
  for (std::uint64_t id = 100; id < 103; ++id) expected.push_back(id);
  EXPECT_EQ(seen->ids, expected);
  // The patterns to look for: "||" would be an empty run, and "mo" a one-shot message handed over
  // while a run was still open. The 'e' may appear only in last place, directly behind a '|'.
  EXPECT_EQ(events.find("||"), std::string::npos) << events;
  EXPECT_EQ(events.front(), 'm') << events;
  EXPECT_EQ(events.find("mo"), std::string::npos) << events;
  EXPECT_EQ(events.find('e'), events.size() - 1) << events;
  EXPECT_EQ(events[events.size() - 2], '|') << events;
}

// A partner that ends its connection right after a burst: every message it sent reaches the
// continuous reader and the run they are in ends before the reader is told of the end.
TEST_F(AsyncMessageStreamTest, TheEndAfterABurstComesAfterTheLastRunEnded) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t gathered = 0;   // messages of the open run
    std::size_t passedOn = 0;   // messages of ended runs
    std::size_t atTheEnd = 0;   // passedOn when the end came
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  stream_->readAllMessagesBatched(
      [seen](MessagePtr&&, bool error) {
        std::lock_guard lock(seen->mutex);
        if (error) {
          seen->ended = true;
          // Notes what had been passed on at the moment the end came. Messages of a run not yet
          // ended are still in `gathered`, so the value reaches 500 only if every message arrived
          // and the last run was closed first.
          seen->atTheEnd = seen->passedOn;
          seen->changed.notify_all();
        } else {
          ++seen->gathered;
        }
      },
      [seen] {
        std::lock_guard lock(seen->mutex);
        // Closes the run: its messages move to passedOn and the count of the open run returns to
        // 0.
        seen->passedOn += std::exchange(seen->gathered, 0);
      });
  constexpr std::size_t burst = 500;
  {
    stream::FrameStream::WriteGroup group(partner_);
    for (std::uint64_t id = 10; id < 10 + burst; ++id) sendMessage(1001, id, {"x"});
  }
  // The connection is ended from the partner's side without waiting for the reader, so part of the
  // burst may still be unread at that point.
  ASSERT_TRUE(waitWithin(partner_->terminate()));
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->changed.wait_for(lock, waitLimit, [&] { return seen->ended; }));
  EXPECT_EQ(seen->atTheEnd, burst);
  EXPECT_EQ(seen->gathered, 0u);
}

// A reader may call back into the stream: each receiver asks for the next message, and the
// reader failed at the end asks once more and is failed at once, in its own call.
TEST_F(AsyncMessageStreamTest, ReadersMayCallBackIntoTheStream) {
  constexpr std::uint64_t count = 300;
  struct Chain {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> ids;
    int failures = 0;
    bool refusedAtOnce = false;
  };
  auto chain = std::make_shared<Chain>();
  // The handler holds the stream weakly, since the stream holds the handler: a strong pointer
  // would make the two keep each other alive.
  std::weak_ptr<AsyncMessageStream> weak = stream_;
  // The handler needs itself to register again, but it captures just a weak pointer to this
  // function; a strong one would be a cycle that is never freed. This local variable keeps the
  // function alive for the length of the test.
  auto link = std::make_shared<std::function<void(MessagePtr&&, bool)>>();
  *link = [chain, weak, link = std::weak_ptr(link)](MessagePtr&& message, bool error) {
    auto stream = weak.lock();
    auto self = link.lock();
    if (!stream || !self) return;
    if (error) {
      // Calls into the stream from within its own failure call, which works only if the stream
      // holds no lock at that point that readMessage needs as well.
      auto after = stream->readMessage();
      std::lock_guard lock(chain->mutex);
      // Checking for readiness with a wait of zero comes first, because get() would block on a
      // pending future and hide the difference between refused at once and refused later.
      chain->refusedAtOnce = after.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !after.get();
      ++chain->failures;
      chain->changed.notify_all();
      return;
    }
    {
      std::lock_guard lock(chain->mutex);
      chain->ids.push_back(message->messageID());
      chain->changed.notify_all();
    }
    // Registers a copy, because the function has to remain usable for the next link. The chain's
    // mutex is already released here, so a reader that is called straight away can take it.
    stream->readMessageAsync(MessageStream::ReadHandler(*self));
  };
  stream_->readMessageAsync(MessageStream::ReadHandler(*link));
  // The messages rotate over streams 1001 to 1003, but each is sent whole before the next, so they
  // are completed in the order of their IDs, 1000 to 1299.
  for (std::uint64_t id = 0; id < count; ++id) sendMessage(1001 + id % 3, 1000 + id, {"x"});
  {
    std::unique_lock lock(chain->mutex);
    ASSERT_TRUE(chain->changed.wait_for(lock, waitLimit, [&] { return chain->ids.size() >= count; }));
    for (std::uint64_t id = 0; id < count; ++id) EXPECT_EQ(chain->ids[id], 1000 + id);
  }
  ASSERT_TRUE(waitWithin(stream_->terminate()));
  std::unique_lock lock(chain->mutex);
  // One link is outstanding when the stream ends, hence one failure. The extra read made inside
  // that failure call ends in a future and doesn't count here.
  ASSERT_TRUE(chain->changed.wait_for(lock, waitLimit, [&] { return chain->failures == 1; }));
  EXPECT_TRUE(chain->refusedAtOnce);
}

TEST_F(AsyncMessageStreamTest, EmptyHandlersAreRefused) {
  // The first pass tries the one-shot call and the second the continuous one; both must refuse an
  // empty handler with the same text.
  for (int continuous = 0; continuous < 2; ++continuous) {
    try {
      if (continuous) {
        stream_->readAllMessages(MessageStream::ReadHandler());
      } else {
        stream_->readMessageAsync(MessageStream::ReadHandler());
      }
      ADD_FAILURE() << "empty handler accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Empty ReadAsyncHandler");
    }
  }
}

TEST_F(AsyncMessageStreamTest, TerminateFailsQueuedReadersAtOnceAndTheCurrentOneAtTheEnd) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readMessageAsync(readers.handler(2));
  stream_->readMessageAsync(readers.handler(3));
  // No frame was sent, so reader 1 is the one the stream is reading for, and readers 2 and 3 wait
  // in the queue behind it.
  std::shared_future<void> ended = stream_->terminate();
  // The queued readers failed inside terminate().
  ASSERT_TRUE(readers.called(2));
  ASSERT_TRUE(readers.called(3));
  EXPECT_TRUE(readers.of(2).error);
  EXPECT_FALSE(readers.of(2).message);
  EXPECT_TRUE(readers.of(3).error);

  ASSERT_TRUE(waitWithin(ended));
  // Checked without waiting: the future returned by terminate() must not become ready before the
  // current reader has been failed.
  ASSERT_TRUE(readers.called(1));
  EXPECT_TRUE(readers.of(1).error);
  EXPECT_FALSE(readers.of(1).message);
  EXPECT_EQ(readers.count(), 3u);
}

TEST_F(AsyncMessageStreamTest, ReadersAfterTerminateFailAtOnce) {
  ASSERT_TRUE(waitWithin(stream_->terminate()));
  auto future = stream_->readMessage();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(future.get());

  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readAllMessages(readers.handler(2));
  // The count is read without a wait, because both handlers must have been called inside the calls
  // that registered them.
  ASSERT_EQ(readers.count(), 2u);
  EXPECT_TRUE(readers.of(1).error);
  EXPECT_TRUE(readers.of(2).error);
}

TEST_F(AsyncMessageStreamTest, EndOfTheConnectionFailsTheReaders) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readMessageAsync(readers.handler(2));
  // This message never gets its end frame, so it is not delivered in part; reader 1 gets a failure
  // like reader 2.
  send(startFrame(1001, 60));
  partner_->terminate();
  ASSERT_TRUE(readers.waitFor(2));
  EXPECT_TRUE(readers.of(1).error);
  EXPECT_TRUE(readers.of(2).error);
  auto late = stream_->readMessage();
  EXPECT_FALSE(getWithin(late));
}

TEST_F(AsyncMessageStreamTest, WriteMessageSendsEveryFrameInIndexOrder) {
  // A new message already contains its start frame as frame 0. The data frame is therefore 1, and
  // close() adds the end frame as 2, which gives the three frames read below.
  auto message = std::make_unique<Message>(1001, "M", 77, "t");
  message->append(dataFrame(1001, 1, "payload"));
  message->close();
  stream_->writeMessage(std::move(message));
  EXPECT_FALSE(message);

  auto frames = partnerReads(3);
  ASSERT_EQ(frames.size(), 3u);
  const framing::FrameType types[] = {framing::FrameType::StartMessage, framing::FrameType::Root,
                                      framing::FrameType::EndMessage};
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i]->index(), i);
    EXPECT_EQ(frames[i]->type(), types[i]);
    EXPECT_EQ(frames[i]->messageID(), 77u);
    EXPECT_EQ(frames[i]->streamID(), 1001u);
  }
  EXPECT_EQ(frames[1]->dataView(), "payload");
}

TEST_F(AsyncMessageStreamTest, WriteMessageRefusesAnOpenMessage) {
  auto open = std::make_unique<Message>(1001, "M", 77, "t");
  try {
    stream_->writeMessage(std::move(open));
    FAIL() << "open message written";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Message must be closed.");
  }
  // The message is passed as an rvalue, yet the refusal comes before ownership is taken, so the
  // caller still has it, with its start frame as the only frame.
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1u);
  EXPECT_THROW(stream_->writeMessage(MessagePtr()), std::invalid_argument);

  // Nothing of it reached the wire: the next frame the partner sees is the marker.
  stream_->writeFrame(dataFrame(1001, 9, "marker"));
  // Frames arrive in the order written. Had any part of the refused message been sent, it would be
  // here in front of the marker.
  auto frames = partnerReads(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->dataView(), "marker");
}

TEST_F(AsyncMessageStreamTest, WriteFrameStampsTheCurrentMessageID) {
  std::shared_ptr<MessageStream> messageStream = stream_;
  // With five IDs used up, the message start gets 7, which differs from the 3 put on the data
  // frame below.
  for (int i = 0; i < 5; ++i) messageStream->allocMessageID();
  EXPECT_EQ(sendMessageStart(messageStream, 1001, "M", ""), 7u);
  auto frame = dataFrame(1001, 1, "data");
  // A deliberately different ID: writeFrame must replace it with that of the message started
  // before.
  frame->setMessageID(3);
  stream_->writeFrame(std::move(frame));
  sendMessageEnd(messageStream, 1001, 2, "M", true);

  auto frames = partnerReads(3);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f->messageID(), 7u);
  EXPECT_EQ(frames[2]->label(), "M");
}

// Frames come from the partner: a frame out of sequence costs its message only.
TEST_F(AsyncMessageStreamTest, FrameOutOfSequenceDropsItsMessageAndReadingGoesOn) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  send(startFrame(1001, 70));
  send(dataFrame(1001, 1, "fine"));
  // Index 2 is due here, so 3 ends message 70. The two frames after it then find no open message
  // on their stream and are dropped silently, which is why one error is expected and not three.
  send(dataFrame(1001, 3, "skipped two"));
  send(dataFrame(1001, 4, "after"));
  send(endFrame(1001, 5));
  sendMessage(1002, 71, {"whole"});
  ASSERT_TRUE(readers.waitFor(1));
  EXPECT_EQ(readers.of(1).message->messageID(), 71u);

  ASSERT_TRUE(waitForErrors(1));
  const common::TransportException e = errors().at(0);
  EXPECT_EQ(e.errorID(), "Message::IndexMismatch");
  EXPECT_EQ(e.messageID(), 70u);
  // The diagnostic as the message saw it: its frames so far and the offending frame, as received.
  Message seen(1001, "M", 70, "t");
  auto fine = dataFrame(1001, 1, "fine");
  fine->setDomain(common::DomainType::Message);
  seen.append(std::move(fine));
  auto offending = dataFrame(1001, 3, "skipped two");
  // This frame never joins `seen`, so the message ID that the receiving stream would have put on
  // it is set by hand. The text must match exactly, including these details.
  offending->setMessageID(70);
  offending->setDomain(common::DomainType::Message);
  // The 2 is the index that was due after the start frame and "fine".
  EXPECT_EQ(std::string(e.what()), Message::indexMismatchText(2, *offending, seen));
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_GE(stream_->errorCount(), 1u);

  // The connection is still up.
  expectRoundTrip(1001, 72);
}

TEST_F(AsyncMessageStreamTest, PartnerKeepingTooManyMessagesOpenLosesItsConnection) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readMessageAsync(readers.handler(2));
  const std::uint32_t limit = AsyncMessageStream::maxPendingMessages;
  // Opens exactly as many messages as are allowed, one per stream, with IDs from 100 up.
  for (std::uint32_t i = 0; i < limit; ++i) send(startFrame(1001 + i, 100 + i));
  // At the limit the stream still works.
  send(endFrame(1001, 1));
  ASSERT_TRUE(readers.waitFor(1));
  ASSERT_TRUE(readers.of(1).message);
  EXPECT_EQ(readers.of(1).message->messageID(), 100u);
  // Ending message 100 made room for one, so this start brings the count back to the limit. The
  // next one, message 98 on a stream not used so far, exceeds it and is the one named in the
  // error.
  send(startFrame(1001, 99));
  send(startFrame(1001 + limit, 98));
  ASSERT_TRUE(readers.waitFor(2));
  EXPECT_TRUE(readers.of(2).error);
  ASSERT_TRUE(waitForErrors(1));
  EXPECT_EQ(errors().at(0).errorID(), "AsyncMessageStream::TooManyPendingMessages");
  EXPECT_EQ(errors().at(0).messageID(), 98u);
  // The connection is over.
  auto late = stream_->readMessage();
  EXPECT_FALSE(getWithin(late));
}

TEST_F(AsyncMessageStreamTest, PartnerSendingTooManyFramesInOneMessageLosesItsConnection) {
  Readers readers;
  stream_->readMessageAsync(readers.handler(1));
  stream_->readMessageAsync(readers.handler(2));
  const std::uint64_t limit = AsyncMessageStream::maxFramesPerMessage;
  // A message of exactly the limit (start, limit - 2 data frames, end) is accepted.
  send(startFrame(1001, 200));
  // The data frames are 1 to limit - 2 and the end frame is limit - 1. With a limit of 10 that
  // would be data 1 to 8 and end 9, so 10 frames with the start.
  for (std::uint64_t i = 1; i + 1 < limit; ++i) send(dataFrame(1001, i, "d"));
  send(endFrame(1001, limit - 1));
  ASSERT_TRUE(readers.waitFor(1));
  ASSERT_TRUE(readers.of(1).message);
  EXPECT_EQ(readers.of(1).message->size(), limit);

  send(startFrame(1001, 201));
  // One data frame more than before: together with the start frame the message now reaches the
  // limit without an end frame, and that costs the connection.
  for (std::uint64_t i = 1; i < limit; ++i) send(dataFrame(1001, i, "d"));
  ASSERT_TRUE(readers.waitFor(2));
  EXPECT_TRUE(readers.of(2).error);
  ASSERT_TRUE(waitForErrors(1));
  EXPECT_EQ(errors().at(0).errorID(), "AsyncMessageStream::TooManyFrames");
  EXPECT_EQ(errors().at(0).messageID(), 201u);
}

// Many threads write whole messages at once over one connection, each on its own stream; every
// message arrives whole, with its own frames in order and the message ID of its start frame.
TEST(AsyncMessageStreamConcurrency, ManyWritersEveryMessageArrivesWhole) {
  auto pool = IOServiceThreadpool::create(4);
  StreamPair pair = makeStreamPair(pool);
  auto writer = AsyncMessageStream::create(pair.first, context, context);
  auto reader = AsyncMessageStream::create(pair.second, context, context);
  // The same stream as `writer`, held through its interface, since the helpers that send a
  // message's start and end take it in this form.
  std::shared_ptr<MessageStream> writerStream = writer;

  constexpr int threadCount = 8;
  constexpr int messagesPerThread = 200;
  constexpr int dataFrames = 3;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MessagePtr> received;
  bool failed = false;
  // The handler captures locals of this test by reference, so the test must not leave while the
  // stream can still call it. The wait after both terminations takes care of that.
  reader->readAllMessages([&](MessagePtr&& message, bool error) {
    std::lock_guard lock(mutex);
    if (error) {
      failed = true;
    } else {
      received.push_back(std::move(message));
    }
    changed.notify_all();
  });

  // Sent message IDs by "thread/message".
  std::vector<std::map<int, std::uint64_t>> sentIDs(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int m = 0; m < messagesPerThread; ++m) {
        // The prefix serves as message name and as the beginning of each payload: the second data
        // frame of message 12 from thread 3 reads "3/12/2". Mixed-up frames are thus recognised by
        // their text.
        const std::string prefix = std::to_string(t) + "/" + std::to_string(m) + "/";
        // Even messages go out frame by frame, so frames of other threads can come between them;
        // odd ones are handed over as a whole.
        if (m % 2 == 0) {
          // Frame by frame on the thread's own stream.
          const std::uint32_t sID = writerStream->threadStreamID();
          // Each thread fills its own map in a vector sized beforehand, so no lock is needed.
          sentIDs[t][m] = sendMessageStart(writerStream, sID, prefix, "");
          for (int i = 1; i <= dataFrames; ++i) writer->writeFrame(dataFrame(sID, i, prefix + std::to_string(i)));
          sendMessageEnd(writerStream, sID, dataFrames + 1, prefix, true);
        } else {
          // As one closed message on a fresh stream.
          const std::uint32_t sID = writerStream->allocStreamID();
          // Here the ID is taken first and given to the message itself, whereas the other branch
          // gets it back from sendMessageStart.
          const std::uint64_t id = writerStream->allocMessageID();
          auto message = std::make_unique<Message>(sID, prefix, id, "");
          for (int i = 1; i <= dataFrames; ++i) message->append(dataFrame(sID, i, prefix + std::to_string(i)));
          message->close();
          sentIDs[t][m] = id;
          writer->writeMessage(std::move(message));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  {
    std::unique_lock lock(mutex);
    // Ends at 1600 messages, or early if the reader fails, so that a broken connection doesn't
    // cost the full waiting time.
    ASSERT_TRUE(changed.wait_for(lock, waitLimit, [&] {
      return failed || received.size() >= static_cast<std::size_t>(threadCount * messagesPerThread);
    }));
    ASSERT_FALSE(failed);
  }
  // Starts at -1 so that message 0 passes the check for a rising number.
  std::vector<int> lastOnThreadStream(threadCount, -1);
  for (const MessagePtr& message : received) {
    const std::string& name = message->messageName();
    // stoi stops at the slash: "3/12/" gives thread 3, and the rest after the first slash, "12/",
    // gives message 12.
    const int t = std::stoi(name);
    const int m = std::stoi(name.substr(name.find('/') + 1));
    ASSERT_EQ(message->size(), static_cast<std::uint64_t>(dataFrames + 2)) << name;
    EXPECT_EQ(message->messageID(), sentIDs[t][m]) << name;
    for (int i = 1; i <= dataFrames; ++i) {
      EXPECT_EQ(message->frame(i)->dataView(), name + std::to_string(i));
      EXPECT_EQ(message->frame(i)->messageID(), message->messageID());
    }
    // Only even messages are compared, as the odd ones travel on fresh streams and may overtake
    // them.
    if (m % 2 == 0) {
      // One thread's own stream keeps its messages in order.
      EXPECT_GT(m, lastOnThreadStream[t]) << name;
      lastOnThreadStream[t] = m;
    }
  }
  EXPECT_EQ(writer->errorCount(), 0u);
  EXPECT_EQ(reader->errorCount(), 0u);

  EXPECT_TRUE(waitWithin(writer->terminate()));
  EXPECT_TRUE(waitWithin(reader->terminate()));
  {
    std::unique_lock lock(mutex);
    // The same flag that meant trouble earlier is now expected, since the end of the stream
    // reaches the continuous reader as an error.
    EXPECT_TRUE(changed.wait_for(lock, waitLimit, [&] { return failed; }));
  }
  writer.reset();
  // Both pointers to the writing stream have to go for it to be released before the pool stops.
  writerStream.reset();
  reader.reset();
  pool->stop();
}

}  // namespace
