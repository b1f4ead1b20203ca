#pragma once
// The steps that every session message serializer shares: one tagged JSON frame out and in, the
// logID step that carries a message's trace identity in its JSON body, and the debug text form.
//
// Wire form of a session message: one carrier TaggedFrame of type 26 whose tag is the
// serializer's tag and whose data is the JSON text, without terminator (possibly empty).
//
// Thread safety: no state; reentrant.

#include "foundation/message_services/transport/layers/message/Message.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializerAPI.hpp"
#include "platform/exchange/Message.hpp"
#include "platform/json/TextWriter.hpp"
#include "platform/json/Value.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace foundation::msg_svc::transport::layers::session {

/// The interface of every session message serializer.
using MessageSerializer = serialization::SerializerAPI<exchange::Message, boost::shared_ptr<const exchange::Message>,
                                                       boost::shared_ptr<const exchange::Message>>;

class SessionMessageWire {
 public:
  /// Writes `text` as the data of a TaggedFrame (type 26, `streamID`, `tag`, index `frameIndex`)
  /// through `stream->writeFrame`; returns frameIndex + 1.
  static std::uint64_t writeTextFrame(std::string_view text, const std::string& tag, unsigned streamID,
                                      std::uint64_t frameIndex, const std::shared_ptr<message::MessageStream>& stream);

  /// Takes the frame at `frameIndex` out of `message` (its slot is left empty) and answers its
  /// data as text (empty for a frame without data). Throws std::bad_cast when the frame is not a
  /// TaggedFrame (an empty slot included) and std::out_of_range for an index past the message.
  static std::string takeFrameText(std::uint64_t frameIndex, const std::unique_ptr<message::Message>& message);

  /// The body of a message's JSON object: the object of its member `wrapper` ("hello", "ping",
  /// ...) when it has one, else the object itself. A `wrapper` member that is not an object throws
  /// the value-conversion error.
  static const json::Object& bodyOf(const json::Object& object, const char* wrapper);

  /// The logID step for writing: when tracing is enabled for `message`, adds "logID" (unless the
  /// body has one) and, when the serializer trace logger is enabled, logs event 0 (serialized).
  static void writeLogID(const exchange::Message& message, json::Object& body);
  /// The same step for a body written straight as text: when tracing is enabled, writes the
  /// "logID" member (its key sorts before every other member of the hello and the hello reply,
  /// so the caller writes it first) and logs as above.
  static void writeLogID(const exchange::Message& message, json::TextWriter& body);

  /// The logID step for reading: when tracing is enabled for `message` and `body` has a string
  /// "logID", takes it as the message's log identifier; then, when the serializer trace logger is
  /// enabled, logs event 1 (deserialized). A "logID" of another JSON type is ignored.
  static void readLogID(exchange::Message& message, const json::Object& body);
  /// The same step for a body read straight from its text: `logID` is its string "logID" member,
  /// null when it has none.
  static void readLogID(exchange::Message& message, const std::string* logID);

  /// The debug text form: the exchange Message base text, one space in a field of width `indent`,
  /// `json`, then a newline and a flush. Answers `os`.
  static std::ostream& writeDebugText(const exchange::Message& message, std::ostream& os, int indent,
                                      std::string_view json);
};

}  // namespace foundation::msg_svc::transport::layers::session
