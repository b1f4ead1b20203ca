#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"

#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"

namespace foundation::msg_svc::transport::layers::message {

namespace framing = foundation::vorant::carrier::framing;

std::uint64_t sendMessageStart(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                               const std::string& name, const std::string& tag) {
  const std::uint64_t messageID = stream->allocMessageID();
  stream->beginMessageWrite(messageID);
  try {
    stream->frameStream()->writeFrame(std::make_unique<framing::StartMessage>(streamID, name, messageID, tag));
  } catch (...) {
    stream->endMessageWrite();
    throw;
  }
  return messageID;
}

void sendMessageEnd(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                    std::uint64_t endIndex, const std::string& name, bool sendName) {
  auto end = std::make_unique<framing::EndMessage>(streamID, endIndex, sendName ? std::string_view(name) : std::string_view());
  end->setMessageID(stream->writingMessageID());
  stream->endMessageWrite();
  stream->frameStream()->writeFrame(std::move(end));
}

}  // namespace foundation::msg_svc::transport::layers::message
