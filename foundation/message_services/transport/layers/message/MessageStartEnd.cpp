/*
 * Opens and ends a message on a stream by writing its start and end frames from parts, without
 * building a Message. The opening call takes a new message ID and makes it the calling thread's
 * writing ID; the ending call reads it back, so both belong on the same thread, with the data
 * frames between them.
 */
#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"

#include "platform/carrier/framing/FrameHeader.hpp"
#include "platform/carrier/framing/FrameType.hpp"

#include <boost/container/small_vector.hpp>

namespace foundation::msg_svc::transport::layers::message {

namespace framing = foundation::vorant::carrier::framing;

std::uint64_t sendMessageStart(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                               const std::string& name, const std::string& tag) {
  return sendMessageStart(stream, streamID, name, tag, {});
}

std::uint64_t sendMessageStart(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                               const std::string& name, const std::string& tag,
                               std::span<const MessageStream::FrameStream::FrameParts> following) {
  using FrameParts = MessageStream::FrameStream::FrameParts;
  const std::uint64_t messageID = stream->allocMessageID();
  stream->beginMessageWrite(messageID);
  try {
    // The start frame and up to three following frames fit without a heap allocation.
    boost::container::small_vector<FrameParts, 4> frames;
    frames.reserve(following.size() + 1);
    FrameParts start{framing::FrameHeader{}, name, tag, {}};
    start.header.type = static_cast<std::uint8_t>(framing::FrameType::StartMessage);
    start.header.streamID = streamID;
    start.header.messageID = messageID;
    frames.push_back(start);
    for (const FrameParts& frame : following) {
      frames.push_back(frame);
      // Only the message ID is replaced, in the copy; stream ID and index go out as the caller set
      // them, so two following frames need indexes 1 and 2.
      frames.back().header.messageID = messageID;
    }
    stream->frameStream()->writeFramesParts(frames);
  } catch (...) {
    // Without this, the thread's later frames would still be stamped with the failed message's ID.
    stream->endMessageWrite();
    throw;
  }
  return messageID;
}

void sendMessageEnd(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                    std::uint64_t endIndex, const std::string& name, bool sendName) {
  framing::FrameHeader header;
  header.type = static_cast<std::uint8_t>(framing::FrameType::EndMessage);
  header.streamID = streamID;
  // Must be read before endMessageWrite, after which the thread's ID is no longer this message's.
  header.messageID = stream->writingMessageID();
  header.index = endIndex;
  stream->endMessageWrite();
  stream->frameStream()->writeFrameParts(header, sendName ? std::string_view(name) : std::string_view(), {}, {});
}

}  // namespace foundation::msg_svc::transport::layers::message
