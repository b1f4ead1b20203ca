#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "platform/json/Writer.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace foundation::msg_svc::transport::layers::session {

HelloMessage::HelloMessage() = default;

HelloMessage::HelloMessage(const std::string& senderExchangeName,
                           const std::vector<MessageProtocolConfig>& protocolConfigurations,
                           const std::string& softwareName, const std::string& softwareVersion)
    : senderExchangeName_(senderExchangeName),
      softwareName_(softwareName),
      softwareVersion_(softwareVersion),
      protocolConfigurations_(protocolConfigurations) {}

HelloMessage::~HelloMessage() = default;

std::ostream& HelloMessage::toString(std::ostream& os, int indent) const {
  return SessionMessageWire::writeDebugText(*this, os, indent, toJson());
}

std::string HelloMessage::toJson() const {
  if (senderExchangeName_.empty() && protocolConfigurations_.empty()) return {};
  json::Object body;
  if (!senderExchangeName_.empty()) body.emplace("senderExchangeName", senderExchangeName_);
  if (!softwareName_.empty()) body.emplace("softwareName", softwareName_);
  if (!softwareVersion_.empty()) body.emplace("softwareVersion", softwareVersion_);
  if (!protocolConfigurations_.empty()) {
    body.emplace("protocolConfigurations", ProtocolRecordJson::listToArray(protocolConfigurations_));
  }
  SessionMessageWire::writeLogID(*this, body);
  return json::serialize(json::Object{{"hello", std::move(body)}});
}

boost::shared_ptr<const HelloMessage> HelloMessage::fromJson(const std::string& text) {
  const std::optional<json::Object> object = ProtocolRecordJson::parseWholeObject(text);
  if (!object) return {};
  const json::Object& body = SessionMessageWire::bodyOf(*object, "hello");
  auto hello = boost::make_shared<HelloMessage>(
      ProtocolRecordJson::stringMember(body, "senderExchangeName"),
      ProtocolRecordJson::listMember<MessageProtocolConfig>(body, "protocolConfigurations"),
      ProtocolRecordJson::stringMember(body, "softwareName"),
      ProtocolRecordJson::stringMember(body, "softwareVersion"));
  SessionMessageWire::readLogID(*hello, body);
  if (hello->senderExchangeName_.empty() && hello->protocolConfigurations_.empty()) return {};
  return hello;
}

bool HelloMessage::protectedEquals(const exchange::Message& other) const {
  const auto& hello = static_cast<const HelloMessage&>(other);
  return senderExchangeName_ == hello.senderExchangeName_ && softwareName_ == hello.softwareName_ &&
         softwareVersion_ == hello.softwareVersion_ && protocolConfigurations_ == hello.protocolConfigurations_;
}

// --- HelloMessageSerializer ---

const std::string HelloMessageSerializer::frameTag = "s:HelloMessage";

HelloMessageSerializer::HelloMessageSerializer() : SessionMessageSerializer(frameTag, nullptr) {}

HelloMessageSerializer::~HelloMessageSerializer() = default;

}  // namespace foundation::msg_svc::transport::layers::session
