/*
 * Moves the JSON text of session messages into and out of carrier frames, and carries a message's
 * log identifier along in that JSON. On the way out a body gets its logID before its text is
 * framed; on the way in the text is taken from its frame, parsed elsewhere, unwrapped and searched
 * for the logID. Nothing is kept between calls.
 */
#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/exchange/TraceableObjectSerializerLogger.hpp"

#include <cstdint>
#include <iomanip>
#include <typeinfo>

namespace foundation::msg_svc::transport::layers::session {

namespace framing = foundation::vorant::carrier::framing;

namespace {

constexpr int serializedEvent = 0;
constexpr int deserializedEvent = 1;

}  // namespace

std::uint64_t SessionMessageWire::writeTextFrame(std::string_view text, const std::string& tag, unsigned streamID,
                                                 std::uint64_t frameIndex,
                                                 const std::shared_ptr<message::MessageStream>& stream) {
  // The text is only a view, and the message serializer passes a temporary string, so the frame
  // gets a copy of its own.
  auto frame = std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, streamID, tag,
                                                      framing::DataBlock::copyOf(text), frameIndex);
  stream->writeFrame(std::move(frame));
  return frameIndex + 1;
}

std::string SessionMessageWire::takeFrameText(std::uint64_t frameIndex,
                                              const std::unique_ptr<message::Message>& message) {
  // Checked before the move, so a frame of the wrong type stays in the message when this throws. A
  // null slot fails the cast too, so taking the same index twice throws.
  if (dynamic_cast<const framing::TaggedFrame*>(message->frame(frameIndex).get()) == nullptr) throw std::bad_cast();
  const std::unique_ptr<framing::Frame> frame = std::move(message->moveFrame(frameIndex));
  const framing::DataBlock data = frame->dataBlock();
  // Copied out because the view must not outlive the local data block.
  return std::string(data.view());
}

const json::Object& SessionMessageWire::bodyOf(const json::Object& object, const char* wrapper) {
  const json::Object* wrapped = serialization::findMemberAs<json::Object>(object, wrapper);
  // The result refers into the caller's object, which must outlive it: {"ping":{"a":1}} gives the
  // inner object, {"a":1} gives itself.
  return wrapped != nullptr ? *wrapped : object;
}

void SessionMessageWire::writeLogID(const exchange::Message& message, json::Object& body) {
  if (!message.isLogEnabled()) return;
  body.try_emplace("logID", message.logID());
  const auto& logger = exchange::TraceableObjectSerializerLogger::getLogger();
  if (logger.isEnabled()) logger.log(message, serializedEvent);
}

void SessionMessageWire::writeLogID(const exchange::Message& message, json::TextWriter& body) {
  if (!message.isLogEnabled()) return;
  body.member("logID", message.logID());
  const auto& logger = exchange::TraceableObjectSerializerLogger::getLogger();
  if (logger.isEnabled()) logger.log(message, serializedEvent);
}

void SessionMessageWire::readLogID(exchange::Message& message, const json::Object& body) {
  const std::string* id = nullptr;
  if (message.isLogEnabled()) {
    const auto found = body.find("logID");
    if (found != body.end()) id = found->second.getIf<std::string>();
  }
  // Called even without an identifier, since the event is logged there.
  readLogID(message, id);
}

void SessionMessageWire::readLogID(exchange::Message& message, const std::string* logID) {
  // Set before logging, so the event is logged with the message already under the received
  // identifier.
  if (logID != nullptr && message.isLogEnabled()) message.setLogID(*logID);
  const auto& logger = exchange::TraceableObjectSerializerLogger::getLogger();
  if (logger.isEnabled()) logger.log(message, deserializedEvent);
}

std::ostream& SessionMessageWire::writeDebugText(const exchange::Message& message, std::ostream& os, int indent,
                                                 std::string_view json) {
  message.exchange::Message::toString(os, indent);
  // The width applies to the single space alone: indent 4 gives four blanks, indent 0 still gives
  // one.
  os << std::setw(indent) << ' ' << json << std::endl;
  return os;
}

}  // namespace foundation::msg_svc::transport::layers::session
