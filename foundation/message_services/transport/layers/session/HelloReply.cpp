/*
 * Converts the answer to a hello between its member values and its JSON wire text, and compares
 * two replies. Writing emits the text directly; reading tries a direct pass over that same form
 * and falls back to a general JSON parse of the whole text when the pass does not fit. The
 * sender's transport ID travels as a string and is converted at this boundary, with a null ID
 * standing for an absent member. A reply with neither sender name nor resolutions is treated as no
 * message in both directions.
 */
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloReplySerializer.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordReader.hpp"
#include "platform/json/TextWriter.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace foundation::msg_svc::transport::layers::session {

namespace {

// Room for a reply resolving a few protocols, so that the text is written without growing.
constexpr std::size_t textReserve = 512;

}  // namespace

HelloReply::HelloReply() = default;

// The initialisers follow the members' declaration order, not the parameters'. The last two
// parameters are both strings, so swapping them at a call compiles silently.
HelloReply::HelloReply(const std::string& senderExchangeName,
                       const std::vector<MessageProtocolResolution>& protocolResolutions,
                       exchange::IDType senderTransportID, const std::string& softwareName,
                       const std::string& softwareVersion)
    : senderExchangeName_(senderExchangeName),
      softwareName_(softwareName),
      softwareVersion_(softwareVersion),
      senderTransportID_(senderTransportID),
      protocolResolutions_(protocolResolutions) {}

HelloReply::~HelloReply() = default;

std::ostream& HelloReply::toString(std::ostream& os, int indent) const {
  return SessionMessageWire::writeDebugText(*this, os, indent, toJson());
}

std::string HelloReply::toJson() const {
  // A transport ID alone does not make a reply: with no sender name and no resolutions the ID is
  // dropped and the text is empty.
  if (senderExchangeName_.empty() && protocolResolutions_.empty()) return {};
  // Written straight as text, members in key order: the text of serializing the object
  // {"helloReply": {...}} without building it.
  std::string text;
  text.reserve(textReserve);
  json::TextWriter writer(text);
  writer.beginObject();
  writer.key("helloReply");
  writer.beginObject();
  // The members below must stay in alphabetical key order, because the writer gets them as they
  // come. With sender "A", no logID and everything else empty or null, the result is
  // {"helloReply":{"senderExchangeName":"A"}}.
  SessionMessageWire::writeLogID(*this, writer);
  if (!protocolResolutions_.empty()) {
    writer.key("protocolResolutions");
    ProtocolRecordJson::writeList(protocolResolutions_, writer);
  }
  if (!senderExchangeName_.empty()) writer.member("senderExchangeName", senderExchangeName_);
  // A null ID is left out rather than written as text; fromJson turns the missing member back into
  // a default-constructed ID.
  if (!senderTransportID_.isNull()) writer.member("senderTransportID", senderTransportID_.toString());
  if (!softwareName_.empty()) writer.member("softwareName", softwareName_);
  if (!softwareVersion_.empty()) writer.member("softwareVersion", softwareVersion_);
  writer.endObject();
  writer.endObject();
  return text;
}

boost::shared_ptr<const HelloReply> HelloReply::fromJson(const std::string& text) {
  // The usual text, as toJson writes it, is read straight; any other by the general JSON rules.
  {
    ProtocolRecordReader reader(text);
    std::string logID;
    bool hasLogID = false;
    // Set once the "helloReply" member is met. Without it, an object lacking that member could
    // pass for an empty reply instead of going to the general path, which takes the whole object
    // as the body.
    bool hasBody = false;
    std::vector<MessageProtocolResolution> resolutions;
    std::string sender;
    std::string transportID;
    bool hasTransportID = false;
    std::string softwareName;
    std::string softwareVersion;
    const bool read = reader.object({"helloReply"}, [&](std::size_t) {
      hasBody = true;
      return reader.object({"logID", "protocolResolutions", "senderExchangeName", "senderTransportID",
                            "softwareName", "softwareVersion"},
                           [&](std::size_t index) {
                             // Cases match positions in the key list above: inserting a key there
                             // shifts every later case, and default stands for softwareVersion
                             // alone.
                             switch (index) {
                               case 0: return hasLogID = reader.string(logID);
                               case 1: return reader.list(resolutions);
                               case 2: return reader.string(sender);
                               // The assignment does two jobs: it records that the ID was present
                               // and hands the read's success back to the reader.
                               case 3: return hasTransportID = reader.string(transportID);
                               case 4: return reader.string(softwareName);
                               default: return reader.string(softwareVersion);
                             }
                           });
    });
    // All three conditions are needed: the pass succeeded, a body was seen and nothing is left
    // over. Otherwise the text is judged again from its start below.
    if (read && hasBody && reader.atEnd()) {
      // The ID text is converted only when the member was there, so an absent ID never reaches
      // textToID as an empty string.
      auto reply = boost::make_shared<HelloReply>(
          sender, resolutions,
          hasTransportID ? serialization::RoutingSerializer::textToID(transportID) : exchange::IDType(), softwareName,
          softwareVersion);
      SessionMessageWire::readLogID(*reply, hasLogID ? &logID : nullptr);
      // This result is final: an empty reply returns null here without trying the general path,
      // which would apply the same test.
      if (reply->senderExchangeName_.empty() && reply->protocolResolutions_.empty()) return {};
      return reply;
    }
  }
  const std::optional<json::Object> object = ProtocolRecordJson::parseWholeObject(text);
  if (!object) return {};
  const json::Object& body = SessionMessageWire::bodyOf(*object, "helloReply");
  // A pointer rather than a string value, so that a missing member (null) stays distinct from an
  // empty one. It may point into the parsed object, which therefore has to outlive the
  // construction below.
  const std::string* transportID = serialization::findMemberAs<std::string>(body, "senderTransportID");
  auto reply = boost::make_shared<HelloReply>(
      ProtocolRecordJson::stringMember(body, "senderExchangeName"),
      ProtocolRecordJson::listMember<MessageProtocolResolution>(body, "protocolResolutions"),
      transportID != nullptr ? serialization::RoutingSerializer::textToID(*transportID) : exchange::IDType(),
      ProtocolRecordJson::stringMember(body, "softwareName"),
      ProtocolRecordJson::stringMember(body, "softwareVersion"));
  SessionMessageWire::readLogID(*reply, body);
  if (reply->senderExchangeName_.empty() && reply->protocolResolutions_.empty()) return {};
  return reply;
}

// Needs other to be a HelloReply, as the cast does not check. The cheaper string and ID
// comparisons come before the resolutions, whose order matters; a differing logID goes unnoticed
// here.
bool HelloReply::protectedEquals(const exchange::Message& other) const {
  const auto& reply = static_cast<const HelloReply&>(other);
  return senderExchangeName_ == reply.senderExchangeName_ && softwareName_ == reply.softwareName_ &&
         softwareVersion_ == reply.softwareVersion_ && senderTransportID_ == reply.senderTransportID_ &&
         protocolResolutions_ == reply.protocolResolutions_;
}

// --- HelloReplySerializer ---

const std::string HelloReplySerializer::frameTag = "s:HelloReply";

HelloReplySerializer::HelloReplySerializer() : SessionMessageSerializer(frameTag, nullptr) {}

HelloReplySerializer::~HelloReplySerializer() = default;

}  // namespace foundation::msg_svc::transport::layers::session
