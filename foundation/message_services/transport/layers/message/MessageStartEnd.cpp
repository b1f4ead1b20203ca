#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"

#include "platform/carrier/framing/FrameHeader.hpp"
#include "platform/carrier/framing/FrameType.hpp"

namespace foundation::msg_svc::transport::layers::message {

namespace framing = foundation::vorant::carrier::framing;

std::uint64_t sendMessageStart(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                               const std::string& name, const std::string& tag) {
  const std::uint64_t messageID = stream->allocMessageID();
  stream->beginMessageWrite(messageID);
  try {
    framing::FrameHeader header;
    header.type = static_cast<std::uint8_t>(framing::FrameType::StartMessage);
    header.streamID = streamID;
    header.messageID = messageID;
    stream->frameStream()->writeFrameParts(header, name, tag, {});
  } catch (...) {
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
  header.messageID = stream->writingMessageID();
  header.index = endIndex;
  stream->endMessageWrite();
  stream->frameStream()->writeFrameParts(header, sendName ? std::string_view(name) : std::string_view(), {}, {});
}

}  // namespace foundation::msg_svc::transport::layers::message
