/*
 * Turns an error into JSON text and back, so that a failure can cross the connection with its
 * error ID, severity, text and message ID. Writing builds an inner body, lets the shared session
 * helper add the log ID, then wraps the body under "error". Reading reverses these steps and
 * substitutes defaults for absent members. The serializer at the end supplies only its tag and
 * check text; its base class does the rest.
 */
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "platform/json/Writer.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace foundation::msg_svc::transport::layers::session {

namespace common = foundation::vorant::common;

const std::string ErrorMessage::undefinedErrorText = "Undefined, missing error.";

ErrorMessage::ErrorMessage() = default;

ErrorMessage::ErrorMessage(const std::string& message, Severity severity, const std::string& errorID,
                           std::uint64_t messageID)
    : errorID_(errorID), severity_(severity), message_(message), messageID_(messageID) {}

ErrorMessage::ErrorMessage(const TransportException& e)
    : errorID_(e.errorID()), severity_(e.severity()), message_(e.what()), messageID_(e.messageID()) {}

ErrorMessage::~ErrorMessage() = default;

std::ostream& ErrorMessage::toString(std::ostream& os, int indent) const {
  return SessionMessageWire::writeDebugText(*this, os, indent, toJson());
}

std::string ErrorMessage::toJson() const {
  json::Object body{{"errorID", errorID_}, {"severity", common::toString(severity_)}, {"message", message_}};
  // Zero means no message ID and is left out; reading maps the absent member back to 0. An ID of
  // 42 travels as the string "42", since a JSON number may lose digits above 2^53.
  if (messageID_ != 0) body.emplace("messageID", common::toString(static_cast<std::uint64_t>(messageID_)));
  // Must run before the body is moved into the envelope below.
  SessionMessageWire::writeLogID(*this, body);
  return json::serialize(json::Object{{"error", std::move(body)}});
}

boost::shared_ptr<const ErrorMessage> ErrorMessage::fromJson(const std::string& text) {
  const std::optional<json::Object> object = ProtocolRecordJson::parseWholeObject(text);
  if (!object) return boost::make_shared<ErrorMessage>(undefinedErrorText, Severity::Error, std::string(), 0);
  const json::Object& body = SessionMessageWire::bodyOf(*object, "error");
  // Null here means the member is absent, which selects the defaults below.
  const std::string* severity = serialization::findMemberAs<std::string>(body, "severity");
  const std::string* messageID = serialization::findMemberAs<std::string>(body, "messageID");
  auto error = boost::make_shared<ErrorMessage>(ProtocolRecordJson::stringMember(body, "message"),
                                                severity != nullptr ? common::toSeverity(*severity) : Severity::Error,
                                                ProtocolRecordJson::stringMember(body, "errorID"),
                                                messageID != nullptr ? common::toMessageID(*messageID) : 0);
  // Needs a mutable object, so `error` becomes pointer-to-const only on return.
  SessionMessageWire::readLogID(*error, body);
  return error;
}

bool ErrorMessage::protectedEquals(const exchange::Message& other) const {
  // The cast is unchecked: callers must pass an ErrorMessage. The log ID is not compared.
  const auto& error = static_cast<const ErrorMessage&>(other);
  return errorID_ == error.errorID_ && severity_ == error.severity_ && message_ == error.message_ &&
         messageID_ == error.messageID_;
}

// --- ErrorMessageSerializer ---

const std::string ErrorMessageSerializer::frameTag = "s:ErrorMessage";

// Reads `frameTag`, so construct serializers only after this file's statics are initialized.
ErrorMessageSerializer::ErrorMessageSerializer() : SessionMessageSerializer(frameTag, "static_cast<bool>(error)") {}

ErrorMessageSerializer::~ErrorMessageSerializer() = default;

}  // namespace foundation::msg_svc::transport::layers::session
