/*
 * Pins the frames of the carrier protocol: the 32-byte header, the frame kinds, their printed form
 * and the way frames are rebuilt from received bytes. A header gives the lengths of label, tag and
 * data, which follow it in that order, and its type selects the class that is built. Data leaves a
 * frame by being moved out, so the tests read everything else first. Helpers turn a frame into its
 * printed text or the name of its kind, which lets whole frames be compared.
 */
#include "platform/carrier/framing/Frame.hpp"

#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/FrameContext.hpp"
#include "platform/carrier/framing/HandOffBlockPool.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::common::DomainType;
using framing::DataBlock;
using framing::Frame;
using framing::FrameHeader;
using framing::FrameType;

std::string printed(const Frame& frame) {
  std::ostringstream os;
  os << frame;
  return os.str();
}

TEST(FrameHeader, EncodesEveryFieldLittleEndianInThirtyTwoBytes) {
  static_assert(FrameHeader::defaultFixedHeaderSize() == 32);
  // Apart from type and domain, every byte of the header has its own value, so swapped fields or a
  // wrong byte order can't go unnoticed. The field widths are 1, 1, 2, 4, 8, 8, 4 and 4 bytes, 32
  // in total.
  FrameHeader header{26, 2, 0x0102, 0x03040506, 0x0708090a0b0c0d0eull, 0x1112131415161718ull, 0x191a1b1c, 0x1d1e1f20};
  char bytes[32];
  header.encode(bytes);
  const unsigned char expected[32] = {26,   2,    0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c,
                                      0x0b, 0x0a, 0x09, 0x08, 0x07, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
                                      0x12, 0x11, 0x1c, 0x1b, 0x1a, 0x19, 0x20, 0x1f, 0x1e, 0x1d};
  EXPECT_EQ(std::memcmp(bytes, expected, 32), 0);
  EXPECT_EQ(FrameHeader::decode(bytes), header);
  // The body is label, tag and data together, so only the three length fields count.
  EXPECT_EQ(header.bodyLength(), 0x0102ull + 0x191a1b1c + 0x1d1e1f20);
}

TEST(FrameContext, DefaultsMatchTheValuesTheLayersPass) {
  // The maximum data size isn't passed and takes its default of 64 MiB. Changing the first value
  // to 2, or the header size to 16, makes the context unsupported.
  const framing::FrameContext context{1, FrameHeader::defaultFixedHeaderSize(), true, true};
  EXPECT_TRUE(context.isSupported());
  EXPECT_EQ(context.maxDataSize, 64u * 1024 * 1024);
  EXPECT_FALSE((framing::FrameContext{2, 32, true, true}.isSupported()));
  EXPECT_FALSE((framing::FrameContext{1, 16, true, true}.isSupported()));
}

TEST(Frame, KindsCarryTheirFields) {
  framing::StartMessage start(1001, "Name", 7, "s:Tag");
  EXPECT_EQ(start.type(), FrameType::StartMessage);
  EXPECT_EQ(start.index(), 0u);
  EXPECT_EQ(start.name(), "Name");
  EXPECT_EQ(start.label(), "Name");
  EXPECT_EQ(start.tag(), "s:Tag");
  EXPECT_EQ(start.messageID(), 7u);
  EXPECT_EQ(start.domain(), DomainType::None);
  // The name travels as the label, so the frame has 32 header bytes, 4 for "Name" and 5 for
  // "s:Tag", 41 in all.
  EXPECT_EQ(start.frameLength(), 32u + 4 + 5);

  framing::EndMessage end(1001, 4, "Name");
  EXPECT_EQ(end.type(), FrameType::EndMessage);
  EXPECT_EQ(end.index(), 4u);
  EXPECT_EQ(end.name(), "Name");
  // The constructor takes no message ID, so it is 0 until it is set.
  EXPECT_EQ(end.messageID(), 0u);
  end.setMessageID(9);
  EXPECT_EQ(end.messageID(), 9u);

  framing::StringFrame text(FrameType::Routing, 1001, "", "{\"a\":1}", 1);
  EXPECT_EQ(text.dataString(), "{\"a\":1}");
  EXPECT_EQ(text.label(), "");

  framing::TaggedFrame tagged(FrameType::Root, 1001, "s:Hello", DataBlock::copyOf("payload"), 2);
  EXPECT_EQ(tagged.tag(), "s:Hello");
  EXPECT_EQ(tagged.dataLength(), 7u);
  EXPECT_EQ(tagged.frameLength(), 32u + 7 + 7);
  // The header is derived from the frame's contents: "s:Hello" and "payload" have 7 bytes each,
  // which gives the lengths here and the frame length 32 + 7 + 7 = 46 above.
  const FrameHeader header = tagged.header();
  EXPECT_EQ(header.type, 26);
  EXPECT_EQ(header.tagLength, 7u);
  EXPECT_EQ(header.dataLength, 7u);
  EXPECT_EQ(header.index, 2u);
}

TEST(Frame, DataBlockMovesTheBufferOut) {
  framing::TaggedFrame tagged(FrameType::Root, 1, "t", DataBlock::copyOf("abc"), 1);
  // The call hands ownership of the buffer to the caller and leaves the frame with no data. A
  // second call therefore returns an empty block, not the same bytes again.
  auto [buffer, length] = tagged.dataBlock();
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::string_view(buffer.get(), length), "abc");
  EXPECT_EQ(tagged.dataLength(), 0u);
  EXPECT_EQ(tagged.dataView(), "");
  EXPECT_EQ(tagged.dataBlock().length, 0u);

  // An empty block is valid data of length 0, and reading it as text gives an empty string.
  framing::TaggedFrame empty(FrameType::Root, 1, "t", DataBlock{}, 1);
  EXPECT_EQ(empty.dataLength(), 0u);
  EXPECT_EQ(framing::StringFrame(FrameType::Routing, 1, "", "", 1).dataString(), "");
}

TEST(Frame, PrintedFormShowsEveryHeaderFieldAndEscapesWireBytes) {
  // The tag holds a quote, a newline and a control byte, as bytes from a peer might. The quote
  // gets a backslash and the other two become \x0a and \x01, so a printed frame stays on one line
  // and its quoted fields can't be closed early.
  framing::TaggedFrame tagged(FrameType::RootAlternate, 1002, "a\"b\n\x01", DataBlock::copyOf("xyz"), 3);
  tagged.setDomain(DomainType::Message);
  tagged.setMessageID(55);
  EXPECT_EQ(printed(tagged),
            "Frame(type = 27, domain = 2, streamID = 1002, messageID = 55, index = 3, label = \"\", "
            "tag = \"a\\\"b\\x0a\\x01\", dataLength = 3)");
  EXPECT_EQ(printed(framing::StartMessage(1, "N", 2, "T")),
            "Frame(type = 1, domain = 0, streamID = 1, messageID = 2, index = 0, label = \"N\", tag = \"T\", "
            "dataLength = 0)");
}

struct WireKind {
  std::uint8_t type;
  bool strict;
  const char* kind;  // "start", "end", "string", "tagged" or "none"
};

// The first cast that fits decides the answer, so a class that derives from another in this list
// has to be asked before its base. A null frame counts as "none", which is how an unknown type
// shows up.
std::string kindOf(const Frame* frame) {
  if (frame == nullptr) return "none";
  if (dynamic_cast<const framing::StartMessage*>(frame)) return "start";
  if (dynamic_cast<const framing::EndMessage*>(frame)) return "end";
  if (dynamic_cast<const framing::StringFrame*>(frame)) return "string";
  if (dynamic_cast<const framing::TaggedFrame*>(frame)) return "tagged";
  return "plain";
}

// Type 99 is known to no class: strict reading gives no frame, while the lenient way wraps it in a
// TaggedFrame that keeps the type number.
TEST(Frame, FromWireBuildsTheKindTheTypeNames) {
  const WireKind cases[] = {{1, true, "start"},   {2, true, "end"},     {25, true, "string"},
                            {26, true, "tagged"}, {27, true, "tagged"}, {99, true, "none"},
                            {0, true, "none"},    {99, false, "tagged"}};
  for (const auto& c : cases) {
    // The length fields stay 0 although the parts aren't empty; the checks below show that label,
    // tag and data are taken from the parts themselves.
    Frame::WireParts parts{FrameHeader{c.type, 2, 0, 1001, 8, 0, 0, 0}, "label", "tag", DataBlock::copyOf("d")};
    auto frame = Frame::fromWire(std::move(parts), c.strict);
    // The type is a byte, which a stream would print as a character, so it is widened first.
    EXPECT_EQ(kindOf(frame.get()), c.kind) << "type " << unsigned{c.type};
    if (!frame) continue;
    EXPECT_EQ(static_cast<unsigned>(frame->type()), c.type);
    EXPECT_EQ(frame->domain(), DomainType::Message);
    EXPECT_EQ(frame->streamID(), 1001u);
    EXPECT_EQ(frame->messageID(), 8u);
    EXPECT_EQ(frame->label(), "label");
    EXPECT_EQ(frame->tagPart(), "tag");
    EXPECT_EQ(frame->dataView(), "d");
  }
}

// A frame built from the bytes it came in (label, tag and data one after the other) is the frame
// that its parts make, for every kind and for data of every size, in the frame's own block or
// not; the data it hands out outlives it and belongs to no frame.
TEST(Frame, FromWireBytesMatchesTheFrameOfItsParts) {
  // Describes one frame by its type and part sizes; the data itself is generated in the loop.
  struct Case {
    std::uint8_t type;
    bool strict;
    std::string label;
    std::string tag;
    std::size_t dataLength;
  };
  const std::string longText(40, 'L');
  // The data sizes sit on both sides of the limits: empty, exactly inlineTextLimit and one more,
  // and one byte more than the largest pool block. The long label and tag do the same job for the
  // texts. Type 99 comes once lenient and once strict, where both ways must give no frame.
  const Case cases[] = {
      {1, true, "example:Payload", "", 0},
      {1, true, longText, longText, 0},
      {2, true, "", "", 0},
      {25, true, "", "", 0},
      {25, true, "", "", 1},
      {25, true, "", "t", 120},
      {25, true, "", "", Frame::inlineTextLimit},
      {25, true, "", "", Frame::inlineTextLimit + 1},
      {25, true, longText, "", 5000},
      {26, true, "", "example:Payload", 100},
      {27, true, "", "example:Payload", framing::HandOffBlockPool::maxBlockSize + 1},
      {99, false, "x", "y", 3},
      {99, true, "x", "y", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << unsigned{c.type} << " data " << c.dataLength);
    std::string data(c.dataLength, '\0');
    // The data repeats the alphabet, so bytes taken from a shifted position differ from the
    // expected ones, which a block of equal bytes would hide.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // The body has no separators, so these lengths alone tell where label, tag and data begin.
    // They must match the strings joined below, or the reader would cut in the wrong place or run
    // past the end.
    const FrameHeader header{c.type,
                             2,
                             static_cast<std::uint16_t>(c.label.size()),
                             1001,
                             8,
                             0,
                             static_cast<std::uint32_t>(c.tag.size()),
                             static_cast<std::uint32_t>(data.size())};
    const std::string body = c.label + c.tag + data;
    auto frame = Frame::fromWire(header, body.data(), c.strict);
    auto expected = Frame::fromWire(Frame::WireParts{header, c.label, c.tag, DataBlock::copyOf(data)}, c.strict);
    // Stops the test if only one of the two is null, so the null check on the next line covers
    // both.
    ASSERT_EQ(kindOf(frame.get()), kindOf(expected.get()));
    if (!frame) continue;
    EXPECT_EQ(printed(*frame), printed(*expected));
    EXPECT_EQ(frame->header(), expected->header());
    EXPECT_EQ(frame->dataView(), data);
    // For the type 26 case the body is 15 tag bytes and 100 data bytes, so the frame length is 32
    // + 115 = 147.
    EXPECT_EQ(frame->frameLength(), FrameHeader::defaultFixedHeaderSize() + body.size());

    // The data is taken only after all comparisons, because this empties the frame. The frame is
    // then destroyed before the bytes are read, so a block that merely pointed into the frame
    // would not pass as an owner.
    DataBlock out = frame->dataBlock();
    frame.reset();
    ASSERT_EQ(out.length, data.size());
    EXPECT_EQ(out.view(), data);
    // Data that fits a pool block must go back through the pool's release function. Empty and
    // larger data are left out, so nothing is required here of how those are released.
    if (!data.empty() && data.size() <= framing::HandOffBlockPool::maxBlockSize) {
      EXPECT_EQ(out.buffer.get_deleter().release, &framing::HandOffBlockPool::releaseBuffer);
    }
  }
}

}  // namespace

namespace {

// frameCast gives what dynamic_cast gives, for a frame of exactly the kind asked for (the fast
// way) as for a frame of a derived kind or of another kind.
TEST(Frame, FrameCastAgreesWithDynamicCast) {
  const framing::StartMessage start(1001, "Name", 8, "tag");
  const framing::EndMessage end(1001, 3, "Name");
  const framing::TaggedFrame tagged(FrameType::Root, 1001, "tag", DataBlock::copyOf("d"), 2);
  // A routing-type frame that is a TaggedFrame only: its type alone does not make it a StringFrame.
  const framing::TaggedFrame taggedRouting(FrameType::Routing, 1001, "", DataBlock::copyOf("{}"), 1);
  const framing::StringFrame text(FrameType::Routing, 1001, "", "{}", 1);
  // The casts give all elements one type, without which the braced list couldn't be deduced.
  for (const Frame* frame : {static_cast<const Frame*>(&start), static_cast<const Frame*>(&end),
                             static_cast<const Frame*>(&tagged), static_cast<const Frame*>(&taggedRouting),
                             static_cast<const Frame*>(&text)}) {
    SCOPED_TRACE(printed(*frame));
    // Comparing pointers covers both outcomes: the same object where the kind fits, and null on
    // both sides where it doesn't. Each of the five frames is asked for all four kinds.
    EXPECT_EQ(framing::frameCast<framing::StartMessage>(frame), dynamic_cast<const framing::StartMessage*>(frame));
    EXPECT_EQ(framing::frameCast<framing::EndMessage>(frame), dynamic_cast<const framing::EndMessage*>(frame));
    EXPECT_EQ(framing::frameCast<framing::TaggedFrame>(frame), dynamic_cast<const framing::TaggedFrame*>(frame));
    EXPECT_EQ(framing::frameCast<framing::StringFrame>(frame), dynamic_cast<const framing::StringFrame*>(frame));
  }
  // A null frame gives null, as with dynamic_cast, so callers may pass the result of an earlier
  // failed lookup.
  EXPECT_EQ(framing::frameCast<framing::TaggedFrame>(static_cast<const Frame*>(nullptr)), nullptr);
}

}  // namespace
