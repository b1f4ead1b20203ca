/*
 * Exercises the payload serializer in memory: frames go to a recording stream, and received
 * messages are assembled by hand. The first test takes the written frame and feeds it back through
 * deserialize, so both directions are checked on the same bytes. Addresses are compared as well as
 * contents, because equal bytes alone can't show whether a block was shared or copied. The other
 * tests cover how long shared bytes live and what happens to a message of another type.
 */
#include "examples/protocol/PayloadSerializer.hpp"

#include "examples/protocol/Payload.hpp"
#include "platform/carrier/framing/LargeBlockCache.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "tests/foundation/message_services/transport/layers/serialization/StreamTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <string>
#include <thread>

namespace {

namespace framing = foundation::vorant::carrier::framing;
namespace exchange = foundation::msg_svc::exchange;
namespace message = foundation::msg_svc::transport::layers::message;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
using serialization_test::RecordingStream;

const serialization::SerializationContext context(true);

std::string bytesOf(std::size_t size) {
  std::string bytes(size, '\0');
  // The bytes run 7, 138, 13 and so on. As 131 is odd, each value occurs once in every 256 bytes,
  // so a copy shifted by one byte compares unequal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

// Writes `payload` with the serializer; the one frame it wrote.
std::unique_ptr<framing::Frame> written(const boost::shared_ptr<const example::Payload>& payload) {
  auto stream = std::make_shared<RecordingStream>();
  // The index passed in is 1 and one frame is written, so the returned next index is 2.
  EXPECT_EQ(example::PayloadSerializer().serialize(payload, 1001, 1, stream, nullptr, context), 2u);
  EXPECT_EQ(stream->frames.size(), 1u);
  // EXPECT_EQ records a failure but doesn't stop, so this keeps the access below within bounds;
  // callers assert that the result isn't null.
  if (stream->frames.size() != 1) return nullptr;
  return std::move(stream->frames[0]);
}

// Sizes on both sides of the size from which a payload's block is shared rather than copied.
TEST(PayloadSerializer, WritesOneRawRootFrameAndReadsTheSameBytesBack) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, framing::LargeBlockCache::minLength - 1,
                           framing::LargeBlockCache::minLength, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = bytesOf(size);
    const auto payload = boost::make_shared<const example::Payload>(bytes);
    auto frame = written(payload);
    ASSERT_TRUE(frame);
    const auto* tagged = dynamic_cast<const framing::TaggedFrame*>(frame.get());
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->type(), framing::FrameType::RootAlternate);
    EXPECT_EQ(tagged->tag(), example::PayloadSerializer::frameTag);
    EXPECT_EQ(tagged->streamID(), 1001u);
    EXPECT_EQ(tagged->index(), 1u);
    EXPECT_EQ(tagged->dataView(), bytes);
    const bool shared = size >= framing::LargeBlockCache::minLength;
    // The size > 0 test keeps the empty payload out of the address comparison, where equal
    // pointers would say nothing about sharing.
    EXPECT_EQ(size > 0 && tagged->dataView().data() == payload->bytes().data(), shared)
        << "a large payload's bytes go to the frame without a copy, a small one's are copied";

    auto received = std::make_unique<message::Message>(1001, example::PayloadSerializer::frameTag, 7, "");
    received->append(std::move(frame));
    received->close();
    // Must be taken before deserialize, which moves the data out of the frame.
    const char* const wireBytes = received->frame(1)->dataView().data();
    const auto back = example::PayloadSerializer().deserialize(1, received, nullptr, context);
    const auto* payloadBack = dynamic_cast<const example::Payload*>(back.get());
    ASSERT_NE(payloadBack, nullptr);
    EXPECT_EQ(payloadBack->bytes(), bytes);
    if (size >= framing::LargeBlockCache::minLength) {
      EXPECT_EQ(payloadBack->bytes().data(), wireBytes) << "a received payload adopts the frame's block";
    }
  }
}

// A frame written from a shared message may outlive the message, and the message may be written
// again meanwhile: every holder sees the same bytes until the last one lets them go.
TEST(PayloadSerializer, AFrameKeepsASharedPayloadsBytesAfterTheMessageIsGone) {
  // This is 1572864 bytes, more than the largest size in the test above.
  const std::string bytes = bytesOf(std::size_t{3} << 19);
  auto payload = boost::make_shared<const example::Payload>(bytes);
  auto first = written(payload);
  auto second = written(payload);
  ASSERT_TRUE(first && second);
  // Drops the test's only share of the payload, so from here on the bytes live only through what
  // the two frames hold.
  payload.reset();
  EXPECT_EQ(first->dataView(), bytes);
  // Releasing one frame first shows that it doesn't take the block away from the other.
  first.reset();
  EXPECT_EQ(second->dataView(), bytes);
}

// A received payload and its count share one block: the payload lives on after its message, its
// shares may be dropped on another thread, and a weak share sees it end only with the last one.
TEST(PayloadSerializer, AReceivedPayloadOutlivesItsMessageAndEndsWithItsLastShare) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, framing::LargeBlockCache::minLength}) {
    SCOPED_TRACE(size);
    const std::string bytes = bytesOf(size);
    auto received = std::make_unique<message::Message>(1001, example::PayloadSerializer::frameTag, 7, "");
    received->append(std::make_unique<framing::TaggedFrame>(framing::FrameType::RootAlternate, 1001,
                                                            example::PayloadSerializer::frameTag,
                                                            framing::DataBlock::copyOf(bytes), 1));
    received->close();
    boost::shared_ptr<const exchange::Message> back =
        example::PayloadSerializer().deserialize(1, received, nullptr, context);
    ASSERT_TRUE(received->frame(1)) << "the root frame stays with the message";
    EXPECT_EQ(received->frame(1)->dataLength(), 0u) << "its data went to the payload";
    // The message and its frame go before the payload is read, so the comparison below fails or
    // crashes if the payload still depended on them.
    received.reset();

    const boost::weak_ptr<const exchange::Message> watch = back;
    boost::shared_ptr<const exchange::Message> other = back;
    // Leaves `other` as the only strong share, so that the thread below drops the last one.
    back.reset();
    const auto* payload = dynamic_cast<const example::Payload*>(other.get());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->bytes(), bytes);
    // The move empties `other`, and the lambda is mutable because reset changes its captured
    // share. join makes the release complete before the weak share is checked. `payload` dangles
    // from here on and must not be used.
    std::thread([share = std::move(other)]() mutable { share.reset(); }).join();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(watch.lock());
  }
}

TEST(PayloadSerializer, OtherMessagesAreNotWritten) {
  auto stream = std::make_shared<RecordingStream>();
  // The index goes in as 2 and comes back as 2: a message of another type uses up no frame index.
  EXPECT_EQ(example::PayloadSerializer().serialize(serialization_test::note("not a payload"), 1001, 2, stream, nullptr,
                                                  context),
            2u);
  EXPECT_TRUE(stream->frames.empty());
}

}  // namespace
