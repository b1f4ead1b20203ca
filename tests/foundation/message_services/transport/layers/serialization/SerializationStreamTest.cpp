/*
 * Runs a serialization stream against a partner at the other end of a stream pair and checks its
 * frames, round trips, error reports, closed and cancelled states, alias rewriting and registry
 * replacement. The fixture supplies only the two byte streams; a test then stacks a serialization,
 * message or frame stream on an end before using it. Mostly the near end writes, while the far end
 * either reads through its own serialization stream or keeps the raw frames. Results and failures
 * arrive on the carrier's threads and reach the test thread through inboxes. Popping a result or
 * report before the next step is therefore also what keeps the steps in order.
 */
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"

#include "StreamTestSupport.hpp"
#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"
#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"
#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"
#include "foundation/message_services/transport/layers/session/SessionType.hpp"
#include "platform/carrier/common/FastLogger.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/carrier/stream/FrameStream.hpp"
#include "platform/exchange/ExchangeApi.hpp"

#include <boost/core/demangle.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// libstdc++ counts the references of an exception_ptr and of an exception's message text inside
// its shared library, where the thread sanitizer does not see the counting. Handing a failure
// (a broken promise, a reported TransportException) to another thread and releasing it there is
// ordered by those counts, but would be reported as a race on the freed memory.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:std::runtime_error::~runtime_error\n";
}
#endif

namespace {

using namespace serialization_test;
namespace stream = foundation::vorant::carrier::stream;
namespace common = foundation::vorant::common;
using foundation::msg_svc::transport::layers::session::SessionType;
using foundation::vorant::threadpool::IOServiceThreadpool;
using exchange::Address;
using exchange::Envelope;
using exchange::IDType;
using exchange::Routing;
using ser::RoutingSerializer;
using ser::SerializationStream;
using EnvelopePtr = SerializationStream::EnvelopePtr;
using FramePtr = msg::Message::FramePtr;

// Both ends and both directions share this one context, so the two sides of a pair agree on the
// frame format.
const framing::FrameContext frameContext{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};

// No registry in these tests has a serializer for this type, so writing it takes the path of the
// missing write serializer.
class UnknownMessage : public exchange::Message {};

// Builds a new registry on each call, so passing the result to setRegistry installs a different
// object even when the contents are the same.
std::shared_ptr<ser::Registry> fullRegistry() {
  auto registry = std::make_shared<ser::Registry>();
  registry->insert(std::make_shared<RoutingSerializer>());
  registry->insert(std::make_shared<NoteSerializer>());
  registry->insert(std::make_shared<FaultySerializer>());
  return registry;
}

// Registries that lack the note serializer or the routing serializer.
std::shared_ptr<const ser::Registry> registryWithoutNotes() {
  auto registry = std::make_shared<ser::Registry>();
  registry->insert(std::make_shared<RoutingSerializer>());
  return registry;
}

// Notes can still be written and read with this one, but an envelope fails on its routing.
std::shared_ptr<const ser::Registry> registryWithoutRouting() {
  auto registry = std::make_shared<ser::Registry>();
  registry->insert(std::make_shared<NoteSerializer>());
  return registry;
}

// The defaults are for tests that don't look at the ID or the reply flag. Tests that compare
// routings field by field mostly pass their own.
Routing routing(Address destination, Address source, IDType id = IDType(26, 3), bool requestReply = true) {
  return Routing(std::move(destination), std::move(source), id, requestReply);
}

// One end of a socket pair as the test uses it: a serialization stream over a message stream,
// a bare message stream (to write hand-made messages), or a bare frame stream (to see every
// frame as it is on the wire). Failures reported on this end's byte stream are kept.
struct End {
  // Set by the fixture's SetUp; the other streams of this end are built on top of it.
  std::shared_ptr<stream::StreamAPI> bytes;
  std::shared_ptr<msg::AsyncMessageStream> messages;
  std::shared_ptr<SerializationStream> serialization;
  // Null unless framing() was called. An end in these tests has either a frame stream or a message
  // stream, not both, as each takes the incoming bytes for itself.
  std::shared_ptr<stream::FrameStream> frames;
  // Filled by the frame stream's handler alone, so it stays empty on an end that uses
  // serializing() or messaging().
  Inbox<FramePtr> received;
  // Filled by the error handler that SetUp installs on the byte stream. It also gets the failures
  // of the layers above, which is how tests see errors that a write or read doesn't throw.
  Inbox<TransportException> errors;

  // A serialization stream on this end.
  void serializing(SessionType type, bool sendEndMsgName = true, std::shared_ptr<const ser::Registry> registry = {},
                   const std::string& clientAlias = "", const std::string& serverAlias = "") {
    // The message stream has to exist first, because the serialization stream is created on top of
    // it and shares it.
    messaging();
    // A null registry means the full one. The last argument is the monitor queue name under the
    // alias: server alias "S" gives "/TransportMonitor/S", and no alias gives an empty name, which
    // a stream without aliases is created with.
    serialization = SerializationStream::create(messages, ser::SerializationContext(sendEndMsgName),
                                                registry ? registry : fullRegistry(), type, clientAlias, serverAlias,
                                                serverAlias.empty() ? "" : "/TransportMonitor/" + serverAlias);
  }

  void messaging() { messages = msg::AsyncMessageStream::create(bytes, frameContext, frameContext); }

  // A frame stream on this end that keeps every frame it receives.
  void framing() {
    frames = stream::FrameStream::create(common::DomainType::Message, bytes, frameContext, frameContext);
    // The handler holds a plain pointer to this end, so the end must outlive the reading; the
    // fixture terminates both ends before it is destroyed. A call that signals an error carries no
    // frame to keep and is dropped.
    frames->readAllFrames([this](FramePtr&& frame, bool error) {
      if (!error) received.push(std::move(frame));
    });
  }

  // Can be called again on an end that has already ended: tests call it in their body and TearDown
  // calls it once more.
  void terminate() {
    // The list is built before the loop body runs, so termination is started on each existing
    // stream, from the top layer down, before the first wait. A stream this end lacks contributes
    // a default future, which is not valid and would be an error to wait on.
    for (const auto& ended : {serialization ? serialization->terminate() : std::shared_future<void>(),
                              messages ? messages->terminate() : std::shared_future<void>(),
                              frames ? frames->terminate() : std::shared_future<void>()}) {
      if (ended.valid()) {
        EXPECT_TRUE(waitWithin(ended));
      }
    }
  }
};

class SerializationStreamTest : public ::testing::Test {
 protected:
  // Three envelopes written by near_ reach far_'s continuous reader `all` in order, whole; the
  // end of the partner then ends the reading with one cancel.
  void expectContinuousReadingUntilTheEnd(Inbox<std::pair<EnvelopePtr, bool>>& all, const Routing& r) {
    // Written on stream 1500, yet the envelopes read back must report stream ID 0: the reader
    // doesn't pass on the stream an envelope travelled on.
    for (const char* text : {"a", "b", "c"}) near_.serialization->writeEnvelope(Envelope(note(text), r, 1500));
    for (const char* text : {"a", "b", "c"}) {
      auto [e, canceled] = all.pop();
      EXPECT_FALSE(canceled);
      ASSERT_TRUE(e);
      EXPECT_EQ(text, textOf(e->getMessage()));
      EXPECT_EQ(r, e->getRouting());
      EXPECT_EQ(0u, e->getStreamID());
    }
    // The near end ends only after the three envelopes were popped, so the next entry in the inbox
    // can only be the cancel.
    near_.terminate();
    auto [e, canceled] = all.pop();
    EXPECT_TRUE(canceled);
    EXPECT_FALSE(e);
    far_.terminate();
    // Checked after the far end's termination has been waited for, so that a second cancel caused
    // by this end's own termination would show up here.
    EXPECT_EQ(0u, all.size());
  }

  // The near end writes as a client to the far end's server stream, whose continuous reader
  // keeps every envelope it reads in `received`.
  void readingEnvelopes(Inbox<EnvelopePtr>& received) {
    near_.serializing(SessionType::Client);
    far_.serializing(SessionType::Server);
    // The handler refers to the caller's inbox, so a caller must terminate the ends before that
    // inbox goes out of scope. The final cancel is dropped, which lets callers expect an empty
    // inbox at the end.
    far_.serialization->readAllEnvelopes([&received](EnvelopePtr&& e, bool canceled) {
      if (!canceled) received.push(std::move(e));
    });
  }

  // The error handlers go in before a test builds any stream, so no early failure is lost. The
  // fast logger is one instance for the whole process; without clearing it, lastFastLogRecord
  // could return a record of an earlier test.
  void SetUp() override {
    pool_ = IOServiceThreadpool::create(4);
    auto pair = makeStreamPair(pool_);
    near_.bytes = pair.first;
    far_.bytes = pair.second;
    near_.bytes->setErrorHandler([this](const TransportException& e) { near_.errors.push(e); });
    far_.bytes->setErrorHandler([this](const TransportException& e) { far_.errors.push(e); });
    common::FastLogger::instance()->clear();
  }

  // The pool stops last, because the terminations waited for here are completed by work on its
  // threads.
  void TearDown() override {
    near_.terminate();
    far_.terminate();
    pool_->stop();
  }

  // The frames of the next message the far end's frame stream receives, start to end.
  std::vector<FramePtr> nextMessageFrames() {
    // Collects frames up to and including the end frame. It relies on messages not being
    // interleaved at this end, since it doesn't sort frames by stream or message ID.
    std::vector<FramePtr> frames;
    do {
      FramePtr frame = far_.received.pop();
      // An empty frame means nothing arrived, so the frames collected so far are returned and the
      // caller's size check fails. The break also skips the loop condition, so back() is never
      // called on an empty vector.
      if (!frame) break;
      frames.push_back(std::move(frame));
    } while (frames.back()->type() != framing::FrameType::EndMessage);
    return frames;
  }

  // The routing carried by the next envelope the far end's frame stream receives.
  Routing nextRoutingOnTheWire() {
    // An envelope's frames are start, routing, root and end, so the routing is at position 1.
    const auto frames = nextMessageFrames();
    // A function that returns a value can't use the ASSERT macros, so it records the failure
    // itself and returns an empty routing.
    if (frames.size() < 2) {
      ADD_FAILURE() << "no envelope";
      return {};
    }
    const auto* routingFrame = dynamic_cast<const framing::StringFrame*>(frames[1].get());
    if (routingFrame == nullptr) {
      ADD_FAILURE() << "no routing frame";
      return {};
    }
    return RoutingSerializer::toRouting(routingFrame->dataView());
  }

  // The most recent fast logger record of the serialization stream.
  static common::FastLogger::Record lastFastLogRecord() {
    // Works on the list that records() returns, walking it from the back because the newest record
    // is last. Records of other classes are skipped.
    const auto records = common::FastLogger::instance()->records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->className == "SerializationStream") return *it;
    }
    // With no record, the result has an empty text. SerializationStreamReadTest::expectReport
    // relies on this to show that nothing was logged.
    return {};
  }

  std::shared_ptr<IOServiceThreadpool> pool_;
  End near_;
  End far_;
};

// --------------------------------------------------------------------------------------------
// Frame layout

class SerializationStreamLayoutTest : public SerializationStreamTest, public ::testing::WithParamInterface<bool> {};

// Pins the wire format of an envelope. The type name appears in the start frame and again as the
// tag of the root frame; in the end frame it appears only when the context asks for it, and is
// otherwise empty.
TEST_P(SerializationStreamLayoutTest, EnvelopeFramesInOrderWithTheEndNameAsTheContextSays) {
  const bool sendEndMsgName = GetParam();
  near_.serializing(SessionType::Server, sendEndMsgName);
  far_.framing();
  const Routing r = routing(Address("exA", "q1"), Address("exB", "q2"), IDType(26, 0), false);
  // An explicit stream ID must be kept rather than replaced by the thread's own. The loop below
  // expects it on each of the four frames, as the number 2.
  near_.serialization->writeEnvelope(Envelope(note("hello"), r, msg::MessageStream::errorStreamID));

  const auto frames = nextMessageFrames();
  ASSERT_EQ(4u, frames.size());
  const auto* start = dynamic_cast<const framing::StartMessage*>(frames[0].get());
  const auto* routingFrame = dynamic_cast<const framing::StringFrame*>(frames[1].get());
  const auto* root = dynamic_cast<const framing::TaggedFrame*>(frames[2].get());
  const auto* end = dynamic_cast<const framing::EndMessage*>(frames[3].get());
  ASSERT_TRUE(start && routingFrame && root && end);

  EXPECT_EQ("t:Note", start->name());
  EXPECT_EQ("", start->tag());
  EXPECT_EQ(framing::FrameType::Routing, routingFrame->type());
  EXPECT_EQ("", routingFrame->label());
  EXPECT_EQ(RoutingSerializer::toJSON(r, true), routingFrame->dataString());
  EXPECT_EQ(framing::FrameType::Root, root->type());
  EXPECT_EQ("t:Note", root->tag());
  EXPECT_EQ("hello", root->dataView());
  EXPECT_EQ(sendEndMsgName ? "t:Note" : "", end->name());
  // Indexes count from 0 without gaps: start 0, routing 1, root 2, end 3. The frames also share
  // the message ID of the start frame, which is how they are known to belong together.
  for (std::uint64_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(i, frames[i]->index());
    EXPECT_EQ(2u, frames[i]->streamID());
    EXPECT_EQ(start->messageID(), frames[i]->messageID());
  }
}

INSTANTIATE_TEST_SUITE_P(EndName, SerializationStreamLayoutTest, ::testing::Bool());

// Without a routing frame the root frame moves up to index 1 and the end frame to index 2.
TEST_F(SerializationStreamTest, MessageHasNoRoutingFrameAndTravelsOnTheWritersStream) {
  near_.serializing(SessionType::Client);
  far_.framing();
  near_.serialization->writeMessage(note("bare"));
  // Has to be asked on the thread that did the writing, because the stream ID belongs to the
  // calling thread; another thread would get a different one.
  const std::uint32_t own = near_.messages->threadStreamID();  // the calling thread's stream

  const auto frames = nextMessageFrames();
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(framing::FrameType::StartMessage, frames[0]->type());
  EXPECT_EQ(framing::FrameType::Root, frames[1]->type());
  EXPECT_EQ(1u, frames[1]->index());
  EXPECT_EQ("bare", frames[1]->dataView());
  EXPECT_EQ(framing::FrameType::EndMessage, frames[2]->type());
  EXPECT_EQ(2u, frames[2]->index());
  for (const auto& frame : frames) EXPECT_EQ(own, frame->streamID());

  // An envelope without stream ID takes the same stream.
  near_.serialization->writeEnvelope(Envelope(note("e"), routing(Address("x", "q"), Address("y", "p")), 0));
  const auto envelope = nextMessageFrames();
  ASSERT_EQ(4u, envelope.size());
  EXPECT_EQ(own, envelope[0]->streamID());
}

// --------------------------------------------------------------------------------------------
// Round trips

TEST_F(SerializationStreamTest, MessagesAndEnvelopesReadBackWhole) {
  near_.serializing(SessionType::Client);
  far_.serializing(SessionType::Server);
  // The slashes, the quote inside a queue name and the negative ID check that the routing's text
  // form escapes and parses such values without loss.
  const Routing r = routing(Address("exA", "/q/1"), Address("exB", "q\"2"), IDType(-5, 9), true);

  // The read is requested before the write, so the message meets a waiting reader. The one-shot
  // read of the message must leave the stream ready for the envelope read below.
  auto message = far_.serialization->readMessage();
  near_.serialization->writeMessage(note("first"));
  EXPECT_EQ("first", textOf(getWithin(message)));

  auto envelope = far_.serialization->readEnvelope();
  near_.serialization->writeEnvelope(Envelope(note("second"), r, 1500));
  const EnvelopePtr received = getWithin(envelope);
  ASSERT_TRUE(received);
  EXPECT_EQ("second", textOf(received->getMessage()));
  EXPECT_EQ(r, received->getRouting());
  EXPECT_EQ(0u, received->getStreamID());

  // Handlers run on the carrier's threads, never inline.
  Inbox<std::pair<EnvelopePtr, bool>> all;
  far_.serialization->readAllEnvelopes([&all](EnvelopePtr&& e, bool canceled) { all.push({std::move(e), canceled}); });
  expectContinuousReadingUntilTheEnd(all, r);
}

// --------------------------------------------------------------------------------------------
// Closed state

TEST_F(SerializationStreamTest, FlushTrueRefusesWritesAndFlushFalseAllowsThemAgain) {
  // After flush(true) a write throws to its caller instead of reporting to the error handler, so
  // the error inbox must still be empty at the end. flush(false) also completes with true, and
  // opens the stream again.
  near_.serializing(SessionType::Server);
  far_.framing();
  auto flushed = near_.serialization->flush(true);
  EXPECT_TRUE(getWithin(flushed));

  // The message ID is 0 because the write is refused before a start frame exists that could give
  // it one.
  const auto expectClosed = [](const std::function<void()>& write, const std::string& text) {
    try {
      write();
      ADD_FAILURE() << "no exception";
    } catch (const TransportException& e) {
      EXPECT_EQ(text, e.what());
      EXPECT_EQ("SerializationStream::ClosedStream", e.errorID());
      EXPECT_EQ(Severity::Error, e.severity());
      EXPECT_EQ(0u, e.messageID());
    }
  };
  const Envelope envelope(note("later"), routing(Address("x", "q"), Address("y", "p")), 1200);
  expectClosed([&] { near_.serialization->writeMessage(note("refused")); },
               "Unable to write message to closed stream.");
  expectClosed([&] { near_.serialization->writeEnvelope(envelope); }, "Unable to write envelope to closed stream.");

  flushed = near_.serialization->flush(false);
  EXPECT_TRUE(getWithin(flushed));
  // The envelope refused above is written again unchanged. Its four frames must be the first to
  // arrive, followed by the three of the plain message.
  near_.serialization->writeEnvelope(envelope);
  near_.serialization->writeMessage(note("again"));
  // Nothing of the refused writes is on the wire.
  const auto first = nextMessageFrames();
  ASSERT_EQ(4u, first.size());
  EXPECT_EQ("later", first[2]->dataView());
  const auto second = nextMessageFrames();
  ASSERT_EQ(3u, second.size());
  EXPECT_EQ("again", second[1]->dataView());
  EXPECT_EQ(0u, near_.errors.size());
}

// --------------------------------------------------------------------------------------------
// Write failures

TEST_F(SerializationStreamTest, WriteWithoutSerializerReportsAndWritesNothing) {
  // This registry gives both failures: the unknown message has no serializer of its own, while the
  // note has one and its envelope fails only on the routing.
  auto registry = std::make_shared<ser::Registry>();
  registry->insert(std::make_shared<NoteSerializer>());  // no routing serializer
  near_.serializing(SessionType::Server, true, registry);
  far_.framing();

  // The failure goes to the error handler and does not throw. The lookup comes before the start
  // frame, so the report has message ID 0 and nothing reaches the wire.
  near_.serialization->writeMessage(boost::make_shared<UnknownMessage>());
  TransportException e = near_.errors.pop();
  EXPECT_EQ("SerializationStream::MissingWriteSerializer", e.errorID());
  EXPECT_EQ(std::string("Unknown message type: ") + boost::core::demangle(typeid(UnknownMessage).name()), e.what());
  EXPECT_EQ(Severity::Error, e.severity());
  EXPECT_EQ(0u, e.messageID());
  const auto record = lastFastLogRecord();
  EXPECT_EQ("writeMessage", record.operation);
  EXPECT_EQ("TransportException", record.kind);
  EXPECT_EQ(e.what(), record.text);

  // The missing routing serializer is Fatal, where a missing message serializer is only an Error.
  // This lookup also precedes the start frame, hence message ID 0 again.
  near_.serialization->writeEnvelope(Envelope(note("x"), routing(Address("x", "q"), Address("y", "p")), 1200));
  e = near_.errors.pop();
  EXPECT_EQ("SerializationStream::MissingRoutingSerializer", e.errorID());
  EXPECT_STREQ("No serializer registered for Routing message component", e.what());
  EXPECT_EQ(Severity::Fatal, e.severity());
  EXPECT_EQ(0u, e.messageID());
  EXPECT_EQ("writeEnvelope", lastFastLogRecord().operation);

  // Neither left a frame behind: the next frames on the wire are those of the next message.
  near_.serialization->writeMessage(note("fine"));
  const auto frames = nextMessageFrames();
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ("fine", frames[1]->dataView());
  EXPECT_EQ(0u, near_.errors.size());
}

// Here the serializer exists but throws while writing, which is after the start frame has left.
// That is why these reports carry a real message ID, unlike those for a missing serializer.
TEST_F(SerializationStreamTest, SerializerFailuresAreReportedWithTheMessageID) {
  struct Case {
    Fault fault;
    bool envelope;
    std::string errorID;
    Severity severity;
    std::string kind;
    std::string operation;
  };
  // A TransportException keeps its own error ID and severity. Other exceptions become severity
  // Error under an ID that names the operation and whether a system_error or another
  // std::exception was caught. So Fault::System in an envelope gives WriteEnvelopeBoostException,
  // and in a plain message WriteMessageBoostException.
  const Case cases[] = {
      {Fault::Transport, false, "Faulty::Transport", Severity::Critical, "TransportException", "writeMessage"},
      {Fault::System, false, "SerializationStream::WriteMessageBoostException", Severity::Error, "system_error",
       "writeMessage"},
      {Fault::Std, false, "SerializationStream::WriteMessageStdException", Severity::Error, "std::exception",
       "writeMessage"},
      {Fault::Transport, true, "Faulty::Transport", Severity::Critical, "TransportException", "writeEnvelope"},
      {Fault::System, true, "SerializationStream::WriteEnvelopeBoostException", Severity::Error, "system_error",
       "writeEnvelope"},
      {Fault::Std, true, "SerializationStream::WriteEnvelopeStdException", Severity::Error, "std::exception",
       "writeEnvelope"},
  };
  near_.serializing(SessionType::Server);
  far_.framing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errorID);
    const auto faulty = boost::make_shared<FaultyMessage>(c.fault);
    if (c.envelope) {
      near_.serialization->writeEnvelope(Envelope(faulty, routing(Address("x", "q"), Address("y", "p")), 1300));
    } else {
      near_.serialization->writeMessage(MessagePtr(faulty));
    }
    const TransportException e = near_.errors.pop();
    EXPECT_EQ(c.errorID, e.errorID());
    EXPECT_EQ(c.severity, e.severity());
    const auto record = lastFastLogRecord();
    EXPECT_EQ(c.operation, record.operation);
    EXPECT_EQ(c.kind, record.kind);
    EXPECT_EQ(e.what(), record.text);

    // The start frame (and the routing frame) left; the report carries the start frame's ID.
    const FramePtr start = far_.received.pop();
    // The frames are popped one at a time because a failed message has no end frame;
    // nextMessageFrames would run on into the following message. A plain message leaves one frame
    // behind and an envelope two, and both must be taken here so that the next case starts with
    // its own start frame.
    ASSERT_TRUE(start);
    EXPECT_EQ(framing::FrameType::StartMessage, start->type());
    EXPECT_EQ(start->messageID(), e.messageID());
    if (c.envelope) {
      EXPECT_EQ(framing::FrameType::Routing, far_.received.pop()->type());
    }
  }
  // The stream goes on.
  near_.serialization->writeMessage(note("fine"));
  const auto frames = nextMessageFrames();
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ("fine", frames[1]->dataView());
}

// --------------------------------------------------------------------------------------------
// Read failures: the near end writes hand-made messages through a bare message stream.

class SerializationStreamReadTest : public SerializationStreamTest {
 protected:
  // The base SetUp comes first because it creates the byte streams and error handlers that these
  // two streams build on. The near end gets no serialization stream, so it can send messages that
  // one would never produce.
  void SetUp() override {
    SerializationStreamTest::SetUp();
    near_.messaging();
    far_.serializing(SessionType::Server);
  }

  // Writes one message: start frame, then the given frames in order (indexes from 1), end frame.
  // Returns its message ID.
  std::uint64_t write(std::vector<std::function<FramePtr(std::uint32_t, std::uint64_t)>> makers) {
    // The start frame takes index 0, so two makers get 1 and 2 and the end frame 3; with no makers
    // the end frame gets 1. The name "hand-made" matches no serializer, yet a message with root
    // tag "t:Note" reads back, so the reader goes by the root frame's tag and not by the start
    // frame's name.
    const std::uint32_t sID = 1400;
    const std::uint64_t id = msg::sendMessageStart(near_.messages, sID, "hand-made", "");
    std::uint64_t index = 1;
    for (const auto& make : makers) near_.messages->writeFrame(make(sID, index++));
    msg::sendMessageEnd(near_.messages, sID, index, "hand-made", false);
    return id;
  }

  // Returns a maker rather than a frame, because the stream ID and index are known only inside
  // write(). Tag and text are captured by value, as the maker runs after the caller's strings may
  // be gone.
  static std::function<FramePtr(std::uint32_t, std::uint64_t)> rootFrame(std::string tag, std::string text) {
    return [tag, text](std::uint32_t sID, std::uint64_t index) -> FramePtr {
      return std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, sID, tag,
                                                    framing::DataBlock::copyOf(text), index);
    };
  }

  // The text goes out unchecked, so a test can send a routing that doesn't parse.
  static std::function<FramePtr(std::uint32_t, std::uint64_t)> routingFrame(std::string text) {
    return [text](std::uint32_t sID, std::uint64_t index) -> FramePtr {
      return std::make_unique<framing::StringFrame>(framing::FrameType::Routing, sID, "", text, index);
    };
  }

  static std::string goodRouting() {
    return RoutingSerializer::toJSON(routing(Address("x", "q"), Address("y", "p")), true);
  }

  // Waits for the report, then compares it. An empty text skips that comparison, for failures
  // whose wording comes from elsewhere. The log check holds only in tests where the far end makes
  // no failing write, since SetUp cleared the records.
  void expectReport(const std::string& errorID, const std::string& text, std::uint64_t messageID) {
    const TransportException e = far_.errors.pop();
    EXPECT_EQ(errorID, e.errorID());
    if (!text.empty()) {
      EXPECT_EQ(text, e.what());
    }
    EXPECT_EQ(messageID, e.messageID());
    EXPECT_EQ(0u, lastFastLogRecord().text.size()) << "reads leave no fast logger record";
  }
};

// The same frames fail one kind of read and satisfy the other. The failed read breaks its promise
// instead of delivering null, which is kept for cancelled reads, and it uses up the message, so
// the second read needs one of its own.
TEST_F(SerializationStreamReadTest, EnvelopeWithoutRoutingFrameIsReportedButReadsAsMessage) {
  auto envelope = far_.serialization->readEnvelope();
  const std::uint64_t id = write({rootFrame("t:Note", "bare")});
  EXPECT_TRUE(endsWithBrokenPromise(envelope));
  expectReport("SerializationStream::MissingRoutingFrame",
               "Unable to find routing frame within message read from the wire.", id);

  auto message = far_.serialization->readMessage();
  write({rootFrame("t:Note", "bare")});
  EXPECT_EQ("bare", textOf(getWithin(message)));
  EXPECT_EQ(0u, far_.errors.size());
}

// The cases share one far stream and run one after the other, so each also shows that the stream
// still works after the broken message before it.
TEST_F(SerializationStreamReadTest, EachBrokenMessageIsReportedWithItsIDAndBreaksItsPromise) {
  struct Case {
    const char* what;
    bool envelope;
    std::vector<std::function<FramePtr(std::uint32_t, std::uint64_t)>> frames;
    std::string errorID;
    std::string text;  // empty: not compared
  };
  // For system and std failures the error ID tells which read was running. The IDs are compared
  // exactly: those of message reads start with a lower-case "read", those of envelope reads with
  // "Read". A single newline after a good routing is enough to make it malformed.
  const std::vector<Case> cases = {
      {"unknown tag", false, {rootFrame("t:Zzz", "x")}, "SerializationStream::MissingReadSerializer",
       "Unknown message type: t:Zzz"},
      {"unknown tag in envelope", true, {routingFrame(goodRouting()), rootFrame("t:Zzz", "x")},
       "SerializationStream::MissingReadSerializer", "Unknown message type: t:Zzz"},
      {"no root frame", false, {}, "SerializationStream::MissingRootFrame",
       "Unable to find root message frame within message read from the wire."},
      {"envelope without root frame", true, {routingFrame(goodRouting())}, "SerializationStream::MissingRootFrame",
       "Unable to find root message frame within message read from the wire."},
      {"malformed routing", true, {routingFrame(goodRouting() + "\n"), rootFrame("t:Note", "x")},
       "SerializationStream::ReadEnvelopeStdException", ""},
      {"routing member missing", true, {routingFrame(R"({"id":"0 0"})"), rootFrame("t:Note", "x")},
       "SerializationStream::ReadEnvelopeStdException", "invalid map<K, T> key"},
      {"deserializer transport failure", false, {rootFrame("t:Faulty", "transport")}, "Faulty::Transport",
       "faulty transport"},
      {"deserializer system failure", false, {rootFrame("t:Faulty", "system")},
       "SerializationStream::readMessageBoostException", ""},
      {"deserializer std failure", false, {rootFrame("t:Faulty", "std")},
       "SerializationStream::readMessageStdException", "faulty std"},
      {"deserializer system failure in envelope", true, {routingFrame(goodRouting()), rootFrame("t:Faulty", "system")},
       "SerializationStream::ReadEnvelopeBoostException", ""},
      {"deserializer std failure in envelope", true, {routingFrame(goodRouting()), rootFrame("t:Faulty", "std")},
       "SerializationStream::ReadEnvelopeStdException", "faulty std"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only one of the two futures is filled in; the other stays without a state and must not be
    // waited on, so the same flag picks the future again below.
    std::future<MessagePtr> message;
    std::future<EnvelopePtr> envelope;
    if (c.envelope) {
      envelope = far_.serialization->readEnvelope();
    } else {
      message = far_.serialization->readMessage();
    }
    // Written after the read was requested. The returned ID ties the report to this message and
    // not to one from an earlier case.
    const std::uint64_t id = write(c.frames);
    EXPECT_TRUE(c.envelope ? endsWithBrokenPromise(envelope) : endsWithBrokenPromise(message));
    expectReport(c.errorID, c.text, id);
  }
}

// In continuous reading there is no promise to break, so a broken envelope shows up only as a
// report. The handler isn't called for it: the good envelope is the first entry in the inbox, and
// nothing follows it.
TEST_F(SerializationStreamReadTest, ContinuousReadingGoesOnAfterABrokenEnvelope) {
  Inbox<EnvelopePtr> all;
  far_.serialization->readAllEnvelopes([&all](EnvelopePtr&& e, bool canceled) {
    if (!canceled) all.push(std::move(e));
  });
  // The ID is kept to show that the single report belongs to the first message and not to the good
  // one after it.
  const std::uint64_t bad = write({rootFrame("t:Note", "no routing")});
  write({routingFrame(goodRouting()), rootFrame("t:Note", "good")});
  const EnvelopePtr e = all.pop();
  ASSERT_TRUE(e);
  EXPECT_EQ("good", textOf(e->getMessage()));
  EXPECT_EQ(bad, far_.errors.pop().messageID());
  far_.terminate();
  EXPECT_EQ(0u, all.size());
}

// --------------------------------------------------------------------------------------------
// Cancelled reads

TEST_F(SerializationStreamTest, PendingReadsAreCancelledOnceWhenTheConnectionEnds) {
  // Three reads, of both kinds and both forms, wait at the same time when the partner goes away. A
  // cancelled future delivers null rather than a broken promise, and a cancelled handler gets null
  // together with the flag.
  near_.serializing(SessionType::Client);
  far_.serializing(SessionType::Server);
  auto envelope = far_.serialization->readEnvelope();
  auto message = far_.serialization->readMessage();
  Inbox<bool> calls;
  far_.serialization->readMessageAsync([&calls](MessagePtr&& m, bool canceled) { calls.push(canceled && !m); });

  near_.terminate();
  EXPECT_EQ(nullptr, getWithin(envelope));
  EXPECT_EQ(nullptr, getWithin(message));
  EXPECT_TRUE(calls.pop());
  // Ending this side as well must not call the handler a second time, so the count is checked
  // after the termination was waited for.
  far_.terminate();
  EXPECT_EQ(0u, calls.size());

  // Reads of an ended stream are cancelled at once.
  auto late = far_.serialization->readEnvelope();
  // An ASSERT, because get() on a future that isn't ready would block the test.
  ASSERT_EQ(std::future_status::ready, late.wait_for(std::chrono::seconds(0)));
  EXPECT_EQ(nullptr, late.get());
}

// An empty handler is refused in the call itself, so the exception reaches the caller and no read
// is left pending.
TEST_F(SerializationStreamTest, EmptyHandlersAreRefused) {
  near_.serializing(SessionType::Server);
  EXPECT_THROW(near_.serialization->readMessageAsync({}), std::invalid_argument);
  EXPECT_THROW(near_.serialization->readEnvelopeAsync({}), std::invalid_argument);
  EXPECT_THROW(near_.serialization->readAllEnvelopes({}), std::invalid_argument);
}

// --------------------------------------------------------------------------------------------
// Alias rewriting

TEST_F(SerializationStreamTest, OutgoingEnvelopesAddressTheServersRealExchangeFromTheClientAlias) {
  // A client with aliases rewrites only the exchange names here: destination "S" becomes the
  // server's real name and source "L" becomes the client alias "A". Queue names, ID and reply flag
  // stay the same.
  near_.serializing(SessionType::Client, true, {}, "A", "S");
  far_.framing();
  EXPECT_TRUE(near_.serialization->hasAliases());
  const Envelope envelope(note("x"), routing(Address("S", "q"), Address("L", "p"), IDType(4, -4), true), 1600);

  // Until the real name is set, the destination exchange goes out empty. After setServerRealName
  // the same envelope goes out addressed to "R".
  near_.serialization->writeEnvelope(envelope);
  EXPECT_EQ(routing(Address("", "q"), Address("A", "p"), IDType(4, -4), true), nextRoutingOnTheWire());

  near_.serialization->setServerRealName("R", "/TransportMonitor/R");
  near_.serialization->writeEnvelope(envelope);
  EXPECT_EQ(routing(Address("R", "q"), Address("A", "p"), IDType(4, -4), true), nextRoutingOnTheWire());
}

// The reverse mapping: source "R" becomes the alias "S", and the destination exchange becomes the
// local exchange's name whatever the wire said, here "x". The queue name changes only if it is the
// server's real monitor queue: "/TransportMonitor/R" becomes "/TransportMonitor/S", while "other"
// is kept.
TEST_F(SerializationStreamTest, IncomingEnvelopesComeFromTheServerAliasToTheLocalExchange) {
  near_.serializing(SessionType::Server);
  far_.serializing(SessionType::Client, true, {}, "A", "S");
  // Set before the first read, because recognising "R" and its monitor queue depends on it.
  far_.serialization->setServerRealName("R", "/TransportMonitor/R");
  const std::string local = exchange::ExchangeApi::instance()->getName();

  struct Case {
    std::string queue;
    std::string expected;
  };
  for (const Case& c : {Case{"/TransportMonitor/R", "/TransportMonitor/S"}, Case{"other", "other"}}) {
    SCOPED_TRACE(c.queue);
    auto envelope = far_.serialization->readEnvelope();
    near_.serialization->writeEnvelope(
        Envelope(note("in"), routing(Address("x", c.queue), Address("R", "s"), IDType(8, 1), false), 1700));
    const EnvelopePtr received = getWithin(envelope);
    ASSERT_TRUE(received);
    EXPECT_EQ(routing(Address(local, c.expected), Address("S", "s"), IDType(8, 1), false), received->getRouting());
    EXPECT_EQ("in", textOf(received->getMessage()));
  }
}

// The routing holds the very names that an aliased client would act on, and the real name is set
// too. It must still go out unchanged, since this stream has no aliases.
TEST_F(SerializationStreamTest, ServerStreamKeepsRoutingsAsTheyAre) {
  near_.serializing(SessionType::Server);
  far_.framing();
  EXPECT_FALSE(near_.serialization->hasAliases());
  near_.serialization->setServerRealName("R", "/TransportMonitor/R");
  const Routing r = routing(Address("S", "/TransportMonitor/R"), Address("L", "p"));
  near_.serialization->writeEnvelope(Envelope(note("x"), r, 1600));
  EXPECT_EQ(r, nextRoutingOnTheWire());
}

// --------------------------------------------------------------------------------------------
// Registry and accessors

TEST_F(SerializationStreamTest, ReplacedRegistryServesLaterOperations) {
  near_.serializing(SessionType::Server);
  far_.framing();
  EXPECT_EQ(SessionType::Server, near_.serialization->type());
  EXPECT_EQ(near_.messages, near_.serialization->messageStream());
  EXPECT_TRUE(near_.serialization->context().sendEndMsgName());

  auto empty = std::make_shared<const ser::Registry>();
  near_.serialization->setRegistry(empty);
  EXPECT_EQ(empty, near_.serialization->registry());
  // A refused null must leave the earlier registry in place, which the next line checks.
  EXPECT_THROW(near_.serialization->setRegistry(nullptr), std::invalid_argument);
  EXPECT_EQ(empty, near_.serialization->registry());

  // The count is compared with its earlier value, so the test doesn't depend on what was counted
  // before. It is read only after the report was popped, when the failure has been handled.
  const auto before = near_.serialization->errorCount();
  near_.serialization->writeMessage(note("x"));
  EXPECT_EQ("SerializationStream::MissingWriteSerializer", near_.errors.pop().errorID());
  EXPECT_EQ(before + 1, near_.serialization->errorCount());
}

// The owned form hands each envelope over whole: the handler may move from it, and reading
// ends with one (null, true).
TEST_F(SerializationStreamTest, OwnedEnvelopesAreHandedOverWhole) {
  near_.serializing(SessionType::Client);
  far_.serializing(SessionType::Server);
  const Routing r = routing(Address("exA", "/q/1"), Address("exB", "q2"), IDType(-5, 9), true);
  Inbox<std::pair<EnvelopePtr, bool>> all;
  // The handler gets a plain pointer and moves the contents out into an envelope of its own. The
  // pointer is null on the final cancel, so it has to be tested before it is dereferenced.
  far_.serialization->readAllOwnedEnvelopes([&all](Envelope* e, bool canceled) {
    all.push({e ? boost::make_shared<const Envelope>(std::move(*e)) : EnvelopePtr(), canceled});
  });
  expectContinuousReadingUntilTheEnd(all, r);
}

// Reads keep their copy of the registry from one message to the next: each replacement must
// still reach the very next message read, one-shot or continuous.
TEST_F(SerializationStreamTest, ReplacedRegistryServesLaterReads) {
  // Declared before the reading starts and used by its handler, so both ends are terminated at the
  // bottom of the test while this inbox still exists.
  Inbox<EnvelopePtr> all;
  readingEnvelopes(all);
  const Routing r = routing(Address("exA", "q"), Address("exB", "p"));
  const auto send = [&](const char* text) { near_.serialization->writeEnvelope(Envelope(note(text), r, 1500)); };
  const auto expectReceived = [&](const char* text) {
    const EnvelopePtr e = all.pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(text, textOf(e->getMessage()));
    EXPECT_EQ(r, e->getRouting());
  };

  send("a");
  expectReceived("a");

  // Each registry change waits for the outcome of the message before it. Without popping the
  // report for "b" first, its read could still be under way and pick up the registry meant for
  // "c".
  far_.serialization->setRegistry(registryWithoutNotes());
  send("b");
  EXPECT_EQ("SerializationStream::MissingReadSerializer", far_.errors.pop().errorID());

  // This registry has the note serializer back, so the failure can only come from the routing
  // lookup.
  far_.serialization->setRegistry(registryWithoutRouting());
  send("c");
  EXPECT_EQ("SerializationStream::MissingRoutingSerializer", far_.errors.pop().errorID());

  far_.serialization->setRegistry(fullRegistry());
  send("d");
  expectReceived("d");
  EXPECT_EQ(0u, all.size());

  near_.terminate();
  far_.terminate();
}

// A writing thread keeps the registry it wrote with last: each replacement, made on this thread
// or another, must still reach the very next write, also after the thread wrote on another
// stream meanwhile, and a stream made later never writes with a registry kept for another one.
TEST_F(SerializationStreamTest, ReplacedRegistryServesLaterWrites) {
  Inbox<EnvelopePtr> all;
  readingEnvelopes(all);
  const Routing r = routing(Address("exA", "q"), Address("exB", "p"));
  // No stream ID is given, so the envelopes travel on the stream of the calling thread. The writes
  // stay on this one thread, which is what puts its kept registry to the test.
  const auto send = [&](const char* text) { near_.serialization->writeEnvelope(Envelope(note(text), r)); };
  const auto expectReceived = [&](const char* text) {
    const EnvelopePtr e = all.pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(text, textOf(e->getMessage()));
  };
  const auto withoutNotes = registryWithoutNotes();
  const auto withoutRouting = registryWithoutRouting();

  send("a");
  expectReceived("a");
  near_.serialization->setRegistry(withoutNotes);
  send("b");
  EXPECT_EQ("SerializationStream::MissingWriteSerializer", near_.errors.pop().errorID());
  // Replaced on another thread.
  std::thread([&] { near_.serialization->setRegistry(withoutRouting); }).join();
  // The join above makes the replacement happen before this write, so the outcome is certain: the
  // routing serializer is missing, and a kept copy of the earlier registry would report the note
  // serializer instead.
  send("c");
  EXPECT_EQ("SerializationStream::MissingRoutingSerializer", near_.errors.pop().errorID());
  near_.serialization->setRegistry(fullRegistry());
  send("d");
  expectReceived("d");
  // A write on the other stream between two on this one (its frames wait unread at this end).
  far_.serialization->writeEnvelope(Envelope(note("back"), r));
  send("e");
  expectReceived("e");
  // The registry is replaced and then this thread writes on the far stream, which still has the
  // full one. If the thread mixed up the two streams' registries, "f" would be sent instead of
  // refused.
  near_.serialization->setRegistry(withoutNotes);
  far_.serialization->writeEnvelope(Envelope(note("back"), r));
  send("f");
  EXPECT_EQ("SerializationStream::MissingWriteSerializer", near_.errors.pop().errorID());
  EXPECT_EQ(0u, all.size());

  // Streams made one after the other on the same message stream, with other registries: each
  // writes with its own.
  for (const bool full : {false, true, false}) {
    // Each stream is released at the end of its round, so the next one may be created at the same
    // address. The alternating registries would expose a kept registry that is matched by address
    // alone: "g" would fail in the full round or arrive in one of the others.
    SCOPED_TRACE(full);
    const auto stream = SerializationStream::create(near_.messages, ser::SerializationContext(true),
                                                    full ? fullRegistry() : withoutNotes, SessionType::Client, "", "",
                                                    "");
    stream->writeEnvelope(Envelope(note("g"), r));
    if (full) {
      expectReceived("g");
    } else {
      EXPECT_EQ("SerializationStream::MissingWriteSerializer", near_.errors.pop().errorID());
    }
  }
  EXPECT_EQ(0u, all.size());

  near_.terminate();
  far_.terminate();
}

TEST(SerializationStreamDeathTest, CreatePreconditionsAreFatal) {
  // The threadsafe style runs the test program anew for each death check instead of only forking,
  // which matters because other tests in this program start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto stream = std::make_shared<RecordingStream>();
  const auto registry = std::make_shared<const ser::Registry>();
  const ser::SerializationContext context(true);
  // The patterns match the text of the failed condition on the error output, with parentheses
  // escaped for the regular expression. Rewording a condition in create() therefore means changing
  // its pattern here.
  EXPECT_DEATH(SerializationStream::create(nullptr, context, registry, SessionType::Client, "", "", ""),
               "static_cast<bool>\\(messageStream\\)");
  EXPECT_DEATH(SerializationStream::create(stream, context, nullptr, SessionType::Client, "", "", ""),
               "static_cast<bool>\\(registry\\)");
  // Aliases are allowed for a client only, so a server fails even with a complete set.
  EXPECT_DEATH(SerializationStream::create(stream, context, registry, SessionType::Server, "A", "S", "q"),
               "type == session::SessionType::Client");
  // The two aliases belong together; one without the other is refused.
  EXPECT_DEATH(SerializationStream::create(stream, context, registry, SessionType::Client, "A", "", "q"),
               "!clientAlias.empty\\(\\) && !serverAlias.empty\\(\\)");
}

TEST(SessionTypeTest, PrintsItsName) {
  const auto print = [](SessionType type) {
    std::ostringstream os;
    os << type;
    return os.str();
  };
  EXPECT_EQ("Client", print(SessionType::Client));
  EXPECT_EQ("Server", print(SessionType::Server));
  // A value outside the enumeration prints nothing and doesn't fail.
  EXPECT_EQ("", print(static_cast<SessionType>(7)));
  // The numeric values are fixed too, so reordering the enumerators would break this test.
  EXPECT_EQ(0, static_cast<int>(SessionType::Client));
  EXPECT_EQ(1, static_cast<int>(SessionType::Server));
}

// --------------------------------------------------------------------------------------------
// Concurrency

TEST_F(SerializationStreamTest, ConcurrentWritersKeepEveryEnvelopeWhole) {
  near_.serializing(SessionType::Server);
  far_.serializing(SessionType::Client);
  // Four writers with 150 envelopes each make 600. Each writer adds a plain message at i = 0, 10,
  // ... 140, which is 15 per writer and 60 together, the number of reports expected at the end.
  constexpr int writers = 4;
  constexpr int perWriter = 150;
  Inbox<EnvelopePtr> all;
  // The cancel comes only from TearDown, when this local inbox is already gone, so the handler
  // must not touch it on a cancelled call.
  far_.serialization->readAllEnvelopes([&all](EnvelopePtr&& e, bool canceled) {
    if (!canceled) all.push(std::move(e));
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < perWriter; ++i) {
        // The same "writer:number" text goes into the message and the queue name, and the two
        // numbers also form the ID. An envelope put together from frames of two writers would
        // disagree with itself.
        const std::string text = std::to_string(w) + ":" + std::to_string(i);
        // Half on the thread's own stream, half on a shared one; plain messages, written without
        // the write lock, in between.
        const std::uint32_t sID = i % 2 == 0 ? 0 : msg::MessageStream::errorStreamID;
        near_.serialization->writeEnvelope(
            Envelope(note(text), routing(Address("x", text), Address("y", "p"), IDType(w, i), false), sID));
        if (i % 10 == 0) near_.serialization->writeMessage(note("m" + text));
      }
    });
  }
  for (auto& t : threads) t.join();

  // Waits for the full number before the first pop, so a shortfall fails once, with the count
  // reached, and not in each pop that follows.
  ASSERT_TRUE(all.waitFor(writers * perWriter)) << all.size();
  std::map<int, int> nextOf;  // per writer: the envelopes of its own stream arrive in order
  std::set<std::string> seen;
  for (int n = 0; n < writers * perWriter; ++n) {
    const EnvelopePtr e = all.pop();
    ASSERT_TRUE(e);
    const std::string text = textOf(e->getMessage());
    EXPECT_EQ(text, e->getRouting().getDestination().getQueueName());
    // The insert fails on a repeated text. With 600 envelopes received and none repeated, none can
    // be missing either.
    EXPECT_TRUE(seen.insert(text).second) << text;
    const auto w = static_cast<int>(e->getRouting().getID().first());
    const auto i = static_cast<int>(e->getRouting().getID().second());
    // Order is checked for even numbers only, since those went out on the writer's own stream. The
    // map starts a writer at 0, so it expects 0, 2, 4 and so on. The next value is taken from the
    // number that arrived, so one gap causes one failure and not a series.
    if (i % 2 == 0) {
      EXPECT_EQ(nextOf[w], i);
      nextOf[w] = i + 2;
    }
  }
  EXPECT_EQ(0u, near_.errors.size());
  // The plain messages reach the envelope reader whole too, and are refused for their missing
  // routing frame, one report each.
  ASSERT_TRUE(far_.errors.waitFor(writers * perWriter / 10));
  for (int n = 0; n < writers * perWriter / 10; ++n) {
    EXPECT_EQ("SerializationStream::MissingRoutingFrame", far_.errors.pop().errorID());
  }
}

}  // namespace
