/*
 * Turns the end-of-session message into its JSON wire text and back, and gives its serializer the
 * frame tag; since the message has no content of its own, reading begins with a finished message
 * and adds a log ID if the text allows it.
 */
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"

#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessageSerializer.hpp"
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
  // Text that is not one whole JSON object gives an empty optional, so the untouched message is
  // returned and a garbled payload still counts as a termination.
  if (const std::optional<json::Object> object = ProtocolRecordJson::parseWholeObject(text)) {
    SessionMessageWire::readLogID(*terminate, *object);
  }
  return terminate;
}

// With no fields to compare, the argument is ignored; a differing log ID does not make two
// messages unequal.
bool TerminateMessage::protectedEquals(const exchange::Message&) const { return true; }

// --- TerminateMessageSerializer ---

const std::string TerminateMessageSerializer::frameTag = "s:TerminateMessage";

TerminateMessageSerializer::TerminateMessageSerializer()
    : SessionMessageSerializer(frameTag, "static_cast<bool>(msg)") {}

TerminateMessageSerializer::~TerminateMessageSerializer() = default;

}  // namespace foundation::msg_svc::transport::layers::session
