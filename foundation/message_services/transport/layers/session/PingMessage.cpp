#include "foundation/message_services/transport/layers/session/PingMessage.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/session/PingMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "platform/json/Writer.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <atomic>
#include <limits>

namespace foundation::msg_svc::transport::layers::session {

namespace {

// The ids of probes built from a text alone; one per process, shared by every session.
std::atomic<std::uint64_t> nextPingID{1};

// A JSON number as a ping id: truncated toward zero. The number comes from the partner, so values
// an unsigned 64-bit integer cannot hold are clamped (below 0 and NaN give 0, from 2^64 the
// largest id) instead of being converted with undefined behaviour.
std::uint64_t toPingID(double number) {
  if (!(number > -1.0)) return 0;
  if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

}  // namespace

const std::string PingMessage::undefinedPingText = "Undefined";

PingMessage::PingMessage(const std::string& message)
    : id_(nextPingID.fetch_add(1, std::memory_order_relaxed)), message_(message), isReply_(false) {}

PingMessage::PingMessage(std::uint64_t id, const std::string& message, bool isReply)
    : id_(id), message_(message), isReply_(isReply) {}

PingMessage::~PingMessage() = default;

std::ostream& PingMessage::toString(std::ostream& os, int indent) const {
  return SessionMessageWire::writeDebugText(*this, os, indent, toJson());
}

std::string PingMessage::toJson() const {
  json::Object body{{"id", static_cast<double>(id_)}, {"message", message_}, {"isReply", isReply_}};
  SessionMessageWire::writeLogID(*this, body);
  return json::serialize(json::Object{{"ping", std::move(body)}});
}

boost::shared_ptr<const PingMessage> PingMessage::fromJson(const std::string& text) {
  const std::optional<json::Object> object = ProtocolRecordJson::parseWholeObject(text);
  if (!object) return boost::make_shared<PingMessage>(undefinedPingText);
  const json::Object& body = SessionMessageWire::bodyOf(*object, "ping");
  const double id = serialization::memberAs<double>(body, "id").value_or(0.0);
  auto ping = boost::make_shared<PingMessage>(toPingID(id), ProtocolRecordJson::stringMember(body, "message"),
                                              serialization::memberAs<bool>(body, "isReply").value_or(false));
  SessionMessageWire::readLogID(*ping, body);
  return ping;
}

bool PingMessage::protectedEquals(const exchange::Message& other) const {
  const auto& ping = static_cast<const PingMessage&>(other);
  return id_ == ping.id_ && message_ == ping.message_;
}

// --- PingMessageSerializer ---

const std::string PingMessageSerializer::frameTag = "s:PingMessage";

PingMessageSerializer::PingMessageSerializer() : SessionMessageSerializer(frameTag, "static_cast<bool>(ping)") {}

PingMessageSerializer::~PingMessageSerializer() = default;

}  // namespace foundation::msg_svc::transport::layers::session
