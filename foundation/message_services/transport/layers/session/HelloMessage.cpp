/*
 * Converts a session's opening hello between its member values and its JSON wire text, and
 * compares two hellos. Writing goes straight to text. Reading first tries a direct pass over the
 * form that writing produces and starts again with a general JSON parse when that pass does not
 * accept the whole text. Writing and both reading paths share one rule: a hello with neither
 * sender name nor configurations counts as no message, so it is written as empty text and read as
 * null.
 */
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordReader.hpp"
#include "platform/json/TextWriter.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace foundation::msg_svc::transport::layers::session {

namespace {

// Room for a hello offering a few protocols, so that the text is written without growing.
constexpr std::size_t textReserve = 512;

}  // namespace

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
  // Software name and version do not count here: a hello holding only softwareName "S" gives the
  // empty text. fromJson applies the same test, so change both together.
  if (senderExchangeName_.empty() && protocolConfigurations_.empty()) return {};
  // Written straight as text, members in key order: the text of serializing the object
  // {"hello": {...}} without building it.
  std::string text;
  text.reserve(textReserve);
  json::TextWriter writer(text);
  writer.beginObject();
  writer.key("hello");
  writer.beginObject();
  // Key order is kept by the order of these statements, since nothing sorts afterwards: logID,
  // protocolConfigurations, senderExchangeName, softwareName, softwareVersion. A new member
  // belongs at its alphabetical place.
  SessionMessageWire::writeLogID(*this, writer);
  if (!protocolConfigurations_.empty()) {
    writer.key("protocolConfigurations");
    ProtocolRecordJson::writeList(protocolConfigurations_, writer);
  }
  if (!senderExchangeName_.empty()) writer.member("senderExchangeName", senderExchangeName_);
  if (!softwareName_.empty()) writer.member("softwareName", softwareName_);
  if (!softwareVersion_.empty()) writer.member("softwareVersion", softwareVersion_);
  writer.endObject();
  writer.endObject();
  return text;
}

boost::shared_ptr<const HelloMessage> HelloMessage::fromJson(const std::string& text) {
  // The usual text, as toJson writes it, is read straight; any other by the general JSON rules.
  {
    // Everything read directly lands in these locals, so when the attempt is given up halfway its
    // partial values vanish with the block and the general path starts clean from the text.
    ProtocolRecordReader reader(text);
    std::string logID;
    bool hasLogID = false;
    bool hasBody = false;
    std::vector<MessageProtocolConfig> configurations;
    std::string sender;
    std::string softwareName;
    std::string softwareVersion;
    const bool read = reader.object({"hello"}, [&](std::size_t) {
      hasBody = true;
      return reader.object(
          {"logID", "protocolConfigurations", "senderExchangeName", "softwareName", "softwareVersion"},
          [&](std::size_t index) {
            // The index is the key's position in the list above, so list and cases must change
            // together. A sixth key without its own case would fall into default and overwrite
            // softwareVersion.
            switch (index) {
              case 0: return hasLogID = reader.string(logID);
              case 1: return reader.list(configurations);
              case 2: return reader.string(sender);
              case 3: return reader.string(softwareName);
              default: return reader.string(softwareVersion);
            }
          });
    });
    // Text after the object, or an object without "hello", is left to the general path. For
    // example {"senderExchangeName":"A"} sets no hasBody; below, the whole object then serves as
    // the body and yields a hello from "A".
    if (read && hasBody && reader.atEnd()) {
      auto hello = boost::make_shared<HelloMessage>(sender, configurations, softwareName, softwareVersion);
      // A null pointer tells an absent logID from one that is present but empty.
      SessionMessageWire::readLogID(*hello, hasLogID ? &logID : nullptr);
      if (hello->senderExchangeName_.empty() && hello->protocolConfigurations_.empty()) return {};
      return hello;
    }
  }
  const std::optional<json::Object> object = ProtocolRecordJson::parseWholeObject(text);
  if (!object) return {};
  // The object stays in a named local because body is a reference that may point into it.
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

// The cast is unchecked, so other must really be a HelloMessage. Configurations compare element by
// element, so the same offers in another order are unequal; the logID is not compared here.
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
