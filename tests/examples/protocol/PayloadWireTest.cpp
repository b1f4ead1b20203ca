#include "examples/protocol/PayloadSerializer.hpp"

#include "examples/protocol/Payload.hpp"
#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"
#include "platform/carrier/framing/LargeBlockCache.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/carrier/stream/FrameStream.hpp"
#include "tests/foundation/message_services/transport/layers/message/LocalSocketPair.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

// The bytes a payload's frame puts on the wire, whichever way the serializer writes it (by its
// parts inside a write group or without one, or as a frame object for a large payload), against
// the frame object of the same bytes written on its own.

namespace {

namespace framing = foundation::vorant::carrier::framing;
namespace stream = foundation::vorant::carrier::stream;
namespace message = foundation::msg_svc::transport::layers::message;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
using foundation::vorant::threadpool::IOServiceThreadpool;

const framing::FrameContext frameContext{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};
const serialization::SerializationContext serializationContext(true);
constexpr std::uint32_t streamID = 1001;
constexpr std::uint64_t messageID = 77;
constexpr std::size_t headerSize = framing::FrameHeader::defaultFixedHeaderSize();
// The bytes of encoded frames a write group keeps without a heap block of its own.
constexpr std::size_t groupInlineBytes = 1024;

std::string bytesOf(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

// How the payload's frame is written, after a start frame of the same message.
enum class Form { FrameObjects, SerializerInGroup, SerializerWithoutGroup };

class PayloadWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = IOServiceThreadpool::create(2);
    auto near = std::make_shared<message_test::LocalMedium>(pool_->ioContext());
    far_ = std::make_unique<message_test::LocalMedium>(pool_->ioContext());
    boost::asio::local::connect_pair(near->socket(), far_->socket());
    messages_ = message::AsyncMessageStream::create(
        stream::AsyncStream<message_test::LocalMedium>::create(near, pool_), frameContext, frameContext);
  }

  void TearDown() override {
    if (messages_) {
      EXPECT_TRUE(message_test::waitWithin(messages_->terminate()));
    }
    messages_.reset();
    pool_->stop();
  }

  // Writes a start frame and the payload's frame in `form`; the bytes they put on the wire.
  std::string write(Form form, const boost::shared_ptr<const example::Payload>& payload) {
    const framing::StartMessage start(streamID, "Name", messageID, "tag");
    const std::size_t length = start.frameLength() + headerSize + example::PayloadSerializer::frameTag.size() +
                               payload->size();
    const auto bySerializer = [&] {
      messages_->writeFrameParts(framing::FrameType::StartMessage, streamID, 0, "Name", "tag", {});
      EXPECT_EQ(serializer_.serialize(payload, streamID, 1, messages_, nullptr, serializationContext), 2u);
    };
    messages_->beginMessageWrite(messageID);
    switch (form) {
      case Form::FrameObjects:
        messages_->writeFrame(std::make_unique<framing::StartMessage>(streamID, "Name", messageID, "tag"));
        messages_->writeFrame(std::make_unique<framing::TaggedFrame>(
            framing::FrameType::RootAlternate, streamID, example::PayloadSerializer::frameTag,
            framing::DataBlock::copyOf(payload->bytes()), 1));
        break;
      case Form::SerializerInGroup: {
        const stream::FrameStream::WriteGroup group(messages_->frameStream());
        bySerializer();
        break;
      }
      case Form::SerializerWithoutGroup:
        bySerializer();
        break;
    }
    messages_->endMessageWrite();
    return read(length);
  }

  // `length` bytes from the far end of the socket (fewer when they do not come in time).
  std::string read(std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + message_test::waitLimit;
    const int fd = far_->socket().native_handle();
    while (got < length && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, bytes.data() + got, length - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        break;
      }
    }
    EXPECT_EQ(got, length) << "the frames did not arrive whole";
    bytes.resize(got);
    return bytes;
  }

  const example::PayloadSerializer serializer_;
  std::shared_ptr<IOServiceThreadpool> pool_;
  std::unique_ptr<message_test::LocalMedium> far_;
  std::shared_ptr<message::AsyncMessageStream> messages_;
};

TEST_F(PayloadWireTest, EveryFormPutsTheFrameObjectsBytesOnTheWire) {
  const std::size_t tag = example::PayloadSerializer::frameTag.size();
  const std::size_t startLength = headerSize + 4 + 3;
  // Empty, small, filling the group's inline bytes after the start frame exactly and one byte
  // past them, a payload alone beyond them, both sides of the size from which a payload's block
  // is shared, and a large one.
  const std::size_t fillsInline = groupInlineBytes - startLength - headerSize - tag;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, fillsInline, fillsInline + 1,
                                 groupInlineBytes, framing::LargeBlockCache::minLength - 1,
                                 framing::LargeBlockCache::minLength, (std::size_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    const auto payload = boost::make_shared<const example::Payload>(bytesOf(size));
    const std::string expected = write(Form::FrameObjects, payload);
    ASSERT_EQ(expected.size(), startLength + headerSize + tag + size);
    EXPECT_EQ(expected.substr(expected.size() - size), payload->bytes());
    for (const Form form : {Form::SerializerInGroup, Form::SerializerWithoutGroup}) {
      SCOPED_TRACE(static_cast<int>(form));
      const std::string wire = write(form, payload);
      EXPECT_TRUE(wire == expected) << "the frames differ on the wire (" << wire.size() << " bytes against "
                                    << expected.size() << ")";
    }
  }
}

}  // namespace
