/*
 * Checks the life of a Message: it begins with its start frame at index 0, takes frames whose
 * index equals its current size, and is closed by one end frame. Only a closed message lets its
 * frames be moved out. Start and end frames that were received may be adopted instead of rebuilt,
 * and the tests compare addresses to see which happened and printed text to see that the result is
 * the same. Refused calls must leave the message and the caller's frame as they were.
 */
#include "foundation/message_services/transport/layers/message/Message.hpp"

#include "platform/carrier/framing/SmallBlockPool.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using foundation::msg_svc::transport::layers::message::Message;
namespace framing = foundation::vorant::carrier::framing;
namespace common = foundation::vorant::common;

// The message ID is set separately because the constructor takes none. append replaces it on
// success, so a value that differs from the message's shows whether a frame was stamped.
std::unique_ptr<framing::Frame> dataFrame(framing::FrameType type, std::uint32_t streamID,
                                          std::uint64_t index, std::uint64_t messageID = 0) {
  auto frame = std::make_unique<framing::TaggedFrame>(type, streamID, "t",
                                                      framing::DataBlock::copyOf("data"), index);
  frame->setMessageID(messageID);
  return frame;
}

// Serves as the comparison between frames: two are taken as equal when they print the same text.
std::string printed(const framing::Frame& frame) {
  std::ostringstream os;
  os << frame;
  return os.str();
}

TEST(Message, NewMessageHoldsOnlyItsStartFrame) {
  Message message(1001, "M", 42, "t");
  EXPECT_EQ(message.size(), 1u);
  EXPECT_FALSE(message.isClosed());
  // 0 means that there is no such frame yet. It can't be mistaken for a position, as index 0 holds
  // the start frame.
  EXPECT_EQ(message.root(), 0u);
  EXPECT_EQ(message.routing(), 0u);
  EXPECT_EQ(message.streamID(), 1001u);
  EXPECT_EQ(message.messageID(), 42u);
  EXPECT_EQ(message.messageName(), "M");
  EXPECT_EQ(message.tag(), "t");

  const auto* start = dynamic_cast<const framing::StartMessage*>(message.frame(0).get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->type(), framing::FrameType::StartMessage);
  EXPECT_EQ(start->streamID(), 1001u);
  EXPECT_EQ(start->name(), "M");
  EXPECT_EQ(start->messageID(), 42u);
  EXPECT_EQ(start->tag(), "t");
  EXPECT_EQ(start->index(), 0u);
}

// A received start frame becomes the message's own when it is a plain one; any other gives the
// same message as the constructor from the frame's fields.
TEST(Message, ReceivedStartFrameStartsTheMessage) {
  struct Case {
    const char* name;
    std::uint64_t index;
    std::string data;
    bool kept;
    std::uint64_t messageID = 7;
  };
  const Case cases[] = {
      {"plain", 0, "", true},
      {"index beyond 0", 3, "", false},
      {"with data", 0, "xyz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    framing::FrameHeader header;
    // The header carries type and domain as raw bytes, hence the casts from the enums.
    header.type = static_cast<std::uint8_t>(framing::FrameType::StartMessage);
    header.domain = static_cast<std::uint8_t>(common::DomainType::Message);
    header.streamID = 1001;
    header.messageID = 42;
    header.index = c.index;
    auto frame = framing::Frame::fromWire(
        framing::Frame::WireParts{header, "Name", "t", framing::DataBlock::copyOf(c.data)}, true);
    // Kept for its address alone. The message may have destroyed the frame by the time of the
    // comparison, so it must not be dereferenced.
    const framing::Frame* received = frame.get();
    // Ownership moves from the base pointer to one of the derived type. The static_cast is
    // unchecked and relies on fromWire having built a StartMessage for this header type.
    Message message(std::unique_ptr<framing::StartMessage>(static_cast<framing::StartMessage*>(frame.release())));
    EXPECT_EQ(message.size(), 1u);
    EXPECT_FALSE(message.isClosed());
    EXPECT_EQ(message.streamID(), 1001u);
    EXPECT_EQ(message.messageID(), 42u);
    EXPECT_EQ(message.messageName(), "Name");
    EXPECT_EQ(message.tag(), "t");
    // The same address means the frame was adopted. An index other than 0, or data in the frame,
    // makes the message build its own.
    EXPECT_EQ(message.frame(0).get() == received, c.kept);
    EXPECT_EQ(printed(*message.frame(0)), printed(*Message(1001, "Name", 42, "t").frame(0)));
  }
}

// Three times the reserved number makes the frame storage grow well past its initial room. Indices
// 1 to count - 1 are appended after the start frame and the end frame lands at count, so the size
// is count + 1.
TEST(Message, HoldsMoreFramesThanItKeepsInside) {
  Message message(1001, "M", 42, "t");
  const std::uint64_t count = 3 * Message::reservedFrames;
  for (std::uint64_t i = 1; i < count; ++i) {
    ASSERT_EQ(message.append(dataFrame(framing::FrameType::RootAlternate, 1001, i)), i);
  }
  message.close();
  ASSERT_EQ(message.size(), count + 1);
  for (std::uint64_t i = 1; i < count; ++i) EXPECT_EQ(message.frame(i)->index(), i);
  EXPECT_EQ(message.frame(count)->type(), framing::FrameType::EndMessage);
  EXPECT_EQ(message.root(), count - 1);
}

// Whatever ID the frame brings, 999 or 0, it leaves with the message's 42.
TEST(Message, AppendReturnsTheIndexAndStampsTheMessageID) {
  Message message(1001, "M", 42, "t");
  EXPECT_EQ(message.append(dataFrame(framing::FrameType::RootAlternate, 1001, 1, 999)), 1u);
  EXPECT_EQ(message.frame(1)->messageID(), 42u);
  EXPECT_EQ(message.append(dataFrame(framing::FrameType::RootAlternate, 1001, 2, 0)), 2u);
  EXPECT_EQ(message.frame(2)->messageID(), 42u);
  EXPECT_EQ(message.size(), 3u);
}

// RootAlternate moves root() just as Root does, here from 1 to 3. The two positions are
// independent: the routing frame at 2 leaves root() at 1.
TEST(Message, RootAndRoutingFollowTheLastFrameOfTheirType) {
  Message message(1001, "M", 1, "");
  message.append(dataFrame(framing::FrameType::Root, 1001, 1));
  EXPECT_EQ(message.root(), 1u);
  message.append(std::make_unique<framing::StringFrame>(framing::FrameType::Routing, 1001, "", "{}", 2));
  EXPECT_EQ(message.routing(), 2u);
  EXPECT_EQ(message.root(), 1u);
  message.append(dataFrame(framing::FrameType::RootAlternate, 1001, 3));
  EXPECT_EQ(message.root(), 3u);
  message.append(std::make_unique<framing::StringFrame>(framing::FrameType::Routing, 1001, "", "{}", 4));
  EXPECT_EQ(message.routing(), 4u);
}

TEST(Message, CloseAppendsOneEndFrame) {
  Message message(1001, "M", 42, "t");
  message.append(dataFrame(framing::FrameType::Root, 1001, 1));
  message.append(dataFrame(framing::FrameType::Root, 1001, 2));
  message.close();
  EXPECT_TRUE(message.isClosed());
  ASSERT_EQ(message.size(), 4u);
  const auto* end = dynamic_cast<const framing::EndMessage*>(message.frame(3).get());
  ASSERT_NE(end, nullptr);
  // The end frame takes the next free index: the start frame is 0, the two root frames are 1 and
  // 2, so it is 3.
  EXPECT_EQ(end->index(), 3u);
  EXPECT_EQ(end->name(), "M");
  EXPECT_EQ(end->messageID(), 42u);
  EXPECT_EQ(end->streamID(), 1001u);
  // Closing again does nothing, so the size stays 4.
  message.close();
  EXPECT_EQ(message.size(), 4u);
}

// Ending with a received end frame gives the same message as close(), whatever the partner put
// into that frame; a plain end frame is kept as the message's own.
TEST(Message, CloseWithTheReceivedEndFrameEqualsClose) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint32_t streamID;
    std::uint64_t index;
    std::string label;
    std::string tag;
    std::string data;
    bool kept;
    // Rows that give no ID use 7, which differs from the message's 42, so the end frame has to be
    // stamped. One row gives 42 to cover an ID that already matches.
    std::uint64_t messageID = 7;
  };
  const std::uint8_t end = static_cast<std::uint8_t>(framing::FrameType::EndMessage);
  // A differing name, index or message ID is put right in the received frame, which is then kept.
  // A tag, data, another stream ID or another frame type makes the message use an end frame of its
  // own.
  const Case cases[] = {
      {"plain, no name", end, 1001, 2, "", "", "", true},
      {"plain, the name", end, 1001, 2, "M", "", "", true},
      {"plain, the name, the message's ID", end, 1001, 2, "M", "", "", true, 42},
      {"another name, another index", end, 1001, 9, "X", "", "", true},
      {"with a tag", end, 1001, 2, "", "t", "", false},
      {"with data", end, 1001, 2, "", "", "d", false},
      {"another stream", end, 1002, 2, "", "", "", false},
      {"not an end frame", static_cast<std::uint8_t>(framing::FrameType::Root), 1001, 2, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    framing::FrameHeader header;
    header.type = c.type;
    header.domain = static_cast<std::uint8_t>(common::DomainType::Message);
    header.streamID = c.streamID;
    header.messageID = c.messageID;
    header.index = c.index;
    auto frame = framing::Frame::fromWire(
        framing::Frame::WireParts{header, c.label, c.tag, framing::DataBlock::copyOf(c.data)}, true);
    const framing::Frame* received = frame.get();

    // Built the same way but ended by the plain close(), this is the reference: start frame, root
    // frame, and the end frame at index 2.
    Message expected(1001, "M", 42, "t");
    expected.append(dataFrame(framing::FrameType::Root, 1001, 1));
    expected.close();
    Message message(1001, "M", 42, "t");
    message.append(dataFrame(framing::FrameType::Root, 1001, 1));
    message.close(std::move(frame));

    EXPECT_TRUE(message.isClosed());
    ASSERT_EQ(message.size(), 3u);
    EXPECT_EQ(message.frame(2).get() == received, c.kept);
    // Holds for kept and replaced frames alike: a received name "X" with index 9 must print like
    // the reference's "M" with index 2.
    EXPECT_EQ(printed(*message.frame(2)), printed(*expected.frame(2)));
    EXPECT_NE(framing::frameCast<framing::EndMessage>(message.frame(2).get()), nullptr);
  }
  // A closed message takes no second end frame.
  Message message(1001, "M", 42, "t");
  message.close();
  // The message already has its start and end frames, so this frame isn't added and the size stays
  // 2.
  message.close(std::make_unique<framing::EndMessage>(1001, 1, "M"));
  EXPECT_EQ(message.size(), 2u);
}

// A thread keeps the block of the message it destroyed last for the next one it makes: messages
// alive at once never share a block, whatever order they are made and destroyed in, on this
// thread or on others (which end with a kept block).
TEST(Message, MessagesAliveAtOnceHaveBlocksOfTheirOwn) {
  auto first = std::make_unique<Message>(1001, "M", 1, "");
  // Only the address is remembered, for comparison once the message is gone.
  const void* const firstBlock = first.get();
  first.reset();
  auto second = std::make_unique<Message>(1001, "M", 2, "");
  auto third = std::make_unique<Message>(1001, "M", 3, "");
  EXPECT_NE(static_cast<const void*>(second.get()), static_cast<const void*>(third.get()));
  // Where the pool hands out heap blocks (AddressSanitizer) no block is kept: a use of a
  // destroyed message is caught instead.
  if (framing::SmallBlockPool::carvesSlabs()) {
    // Either message may have received the block, so the check accepts both.
    EXPECT_TRUE(second.get() == firstBlock || third.get() == firstBlock) << "the kept block is used again";
  }
  std::unique_ptr<Message> made;
  // Destroying second here hands its block to this thread rather than to the one that made it.
  // made may take that block and outlives the thread; passing is destroyed as the lambda returns,
  // so the thread ends while it has a block to keep.
  std::thread([&made, &second] {
    second.reset();  // kept by that thread, which then ends
    made = std::make_unique<Message>(1001, "N", 4, "");
    auto passing = std::make_unique<Message>(1001, "P", 5, "");
  }).join();
  ASSERT_TRUE(made);
  // third has been alive throughout, so its block must not have been given to made.
  EXPECT_NE(static_cast<const void*>(made.get()), static_cast<const void*>(third.get()));
  EXPECT_EQ(made->messageName(), "N");
  EXPECT_EQ(third->messageID(), 3u);
  // Made on the other thread but destroyed on this one, after its maker has ended.
  made.reset();
  third.reset();
}

// Even the start frame goes, so the size is 0 and index 0 is out of range. The message also counts
// as closed, and a closed message refuses further frames.
TEST(Message, ClearDropsEveryFrameAndCloses) {
  Message message(1001, "M", 42, "t");
  message.append(dataFrame(framing::FrameType::Root, 1001, 1));
  message.clear();
  EXPECT_EQ(message.size(), 0u);
  EXPECT_TRUE(message.isClosed());
  EXPECT_THROW(message.frame(0), std::out_of_range);
}

// Each refused append names its reason and leaves both the message and the frame untouched.
TEST(Message, RefusedAppendsLeaveMessageAndFrameAlone) {
  struct Case {
    const char* what;
    bool closeFirst;
    std::uint32_t streamID;
    bool nullFrame;
    const char* text;
  };
  const Case cases[] = {
      {"closed message", true, 1001, false, "Can't append to closed Message"},
      {"null frame", false, 1001, true, "Null frame"},
      {"other stream", false, 1002, false, "StreamID mismatch between message and frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message message(1001, "M", 42, "t");
    if (c.closeFirst) message.close();
    const auto sizeBefore = message.size();
    // The index is the one the message expects next, 2 for the closed message and 1 otherwise, so
    // the row's own reason is the only one for a refusal. The ID 7 differs from 42 and would
    // reveal a frame stamped before it was refused.
    auto frame = c.nullFrame ? nullptr : dataFrame(framing::FrameType::Root, c.streamID, sizeBefore, 7);
    try {
      // std::move only casts here. append empties the caller's pointer when it accepts the frame,
      // so after a refusal the frame is still in it.
      message.append(std::move(frame));
      // Records the failure and goes on, so the remaining rows still run; FAIL() would return from
      // the test.
      ADD_FAILURE() << "append did not throw";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text);
      if (c.nullFrame) {
        // invalid_argument is itself a logic_error, so the null frame is held to the narrower type
        // and the other refusals to the general one.
        EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
      } else {
        EXPECT_NE(dynamic_cast<const std::logic_error*>(&e), nullptr);
      }
    }
    EXPECT_EQ(message.size(), sizeBefore);
    EXPECT_EQ(message.root(), 0u);
    if (!c.nullFrame) {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->messageID(), 7u);
    }
  }
}

// With the start frame at 0 and the root frame at 1, the next index must be 2, and the frame says
// 5. Gaps are refused rather than filled.
TEST(Message, IndexMismatchIsReportedWithTheFullDiagnostic) {
  Message message(1001, "M", 42, "t");
  message.append(dataFrame(framing::FrameType::Root, 1001, 1));
  auto frame = dataFrame(framing::FrameType::Root, 1001, 5);
  try {
    message.append(std::move(frame));
    FAIL() << "append did not throw";
  } catch (const common::TransportException& e) {
    ASSERT_TRUE(frame);
    std::ostringstream dump;
    // The dump is made after the refusal, yet must match the one inside the exception text, which
    // holds only because the refused append changed nothing in the message.
    message.toStream(dump);
    const std::string expected = "\nExpected index: 2\nFrame index: 5 for frame " + printed(*frame) +
                                 "\n while reading message \n" + dump.str() + "\n";
    EXPECT_EQ(std::string(e.what()), expected);
    // The same text can be had from indexMismatchText without an exception, given the expected
    // index, the frame and the message.
    EXPECT_EQ(e.what(), Message::indexMismatchText(2, *frame, message));
    EXPECT_EQ(e.errorID(), "Message::IndexMismatch");
    EXPECT_EQ(e.messageID(), 42u);
    EXPECT_EQ(e.severity(), common::Severity::Error);
  }
  EXPECT_EQ(message.size(), 2u);
  EXPECT_EQ(message.root(), 1u);
}

TEST(Message, MoveFrameNeedsAClosedMessage) {
  Message message(1001, "M", 42, "t");
  try {
    message.moveFrame(0);
    FAIL() << "moveFrame did not throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Can't move frames if Message is not closed");
  }
  message.close();
  // Taking a frame out leaves its slot behind: the size stays 2 and frame(0) is now null, so
  // whoever reads a message after moving frames must expect null entries. Index 2 is past the end
  // frame at 1 and throws.
  auto start = std::move(message.moveFrame(0));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->type(), framing::FrameType::StartMessage);
  EXPECT_EQ(message.size(), 2u);
  EXPECT_FALSE(message.frame(0));
  EXPECT_THROW(message.moveFrame(2), std::out_of_range);
  EXPECT_THROW(message.frame(2), std::out_of_range);
}

TEST(Message, ToStreamOfANewMessage) {
  Message message(1001, "M", 42, "t");
  std::ostringstream os;
  // Returns the stream it was given, so that calls can be chained.
  EXPECT_EQ(&message.toStream(os), &os);
  // The text is compared in full, including the space before "Frames". It matters beyond printing,
  // as the index mismatch message embeds the same dump.
  const std::string expected = "MessageName: M\nStreamID: 1001\nTag: t\nIsClosed:No\n Frames size:1\n"
                               "Index: 0\n" + printed(*message.frame(0)) + "\n";
  EXPECT_EQ(os.str(), expected);
}

TEST(Message, ToStreamOfAClosedMessageListsEveryFrame) {
  Message message(1001, "M", 42, "t");
  message.append(dataFrame(framing::FrameType::Root, 1001, 1));
  message.close();
  std::ostringstream os;
  message.toStream(os);
  // Against the dump of a new message, only the closed flag, the frame count and the list change.
  // The start and end frames are listed like the data frame, each under its index.
  const std::string expected = "MessageName: M\nStreamID: 1001\nTag: t\nIsClosed:Yes\n Frames size:3\n"
                               "Index: 0\n" + printed(*message.frame(0)) + "\n" +
                               "Index: 1\n" + printed(*message.frame(1)) + "\n" +
                               "Index: 2\n" + printed(*message.frame(2)) + "\n";
  EXPECT_EQ(os.str(), expected);
}

}  // namespace
