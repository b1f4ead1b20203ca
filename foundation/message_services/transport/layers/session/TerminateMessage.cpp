#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"

#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessageSerializer.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/json/Writer.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace foundation::msg_svc::transport::layers::session {

TerminateMessage::TerminateMessage() = default;

TerminateMessage::~TerminateMessage() = default;

std::ostream& TerminateMessage::toString(std::ostream& os, int indent) const {
  exchange::Message::toString(os, indent);
  return os << std::endl;
}

std::string TerminateMessage::toJson() const {
  json::Object body;
  SessionMessageWire::writeLogID(*this, body);
  return json::serialize(body);
}

boost::shared_ptr<const TerminateMessage> TerminateMessage::fromJson(const std::string& text) {
  auto terminate = boost::make_shared<TerminateMessage>();
  if (const std::optional<json::Object> object = ProtocolRecordJson::parseWholeObject(text)) {
    SessionMessageWire::readLogID(*terminate, *object);
  }
  return terminate;
}

bool TerminateMessage::protectedEquals(const exchange::Message&) const { return true; }

// --- TerminateMessageSerializer ---

const std::string TerminateMessageSerializer::frameTag = "s:TerminateMessage";
const std::pair<unsigned int, unsigned int> TerminateMessageSerializer::wireVersion{1, 0};

TerminateMessageSerializer::TerminateMessageSerializer()
    : MessageSerializer(frameTag, typeid(TerminateMessage), wireVersion) {}

TerminateMessageSerializer::~TerminateMessageSerializer() = default;

std::uint64_t TerminateMessageSerializer::serialize(const boost::shared_ptr<const exchange::Message>& message,
                                                    unsigned streamID, std::uint64_t frameIndex,
                                                    const std::shared_ptr<message::MessageStream>& stream,
                                                    const std::shared_ptr<const serialization::Registry>&,
                                                    const serialization::SerializationContext&) const {
  const auto* msg = dynamic_cast<const TerminateMessage*>(message.get());
  FOUNDATION_ASSERT(static_cast<bool>(msg));
  return SessionMessageWire::writeTextFrame(msg->toJson(), frameTag, streamID, frameIndex, stream);
}

boost::shared_ptr<const exchange::Message> TerminateMessageSerializer::deserialize(
    std::uint64_t frameIndex, const std::unique_ptr<message::Message>& message,
    const std::shared_ptr<const serialization::Registry>&, const serialization::SerializationContext&) const {
  return TerminateMessage::fromJson(SessionMessageWire::takeFrameText(frameIndex, message));
}

}  // namespace foundation::msg_svc::transport::layers::session
