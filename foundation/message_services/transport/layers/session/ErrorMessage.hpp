#pragma once
// ErrorMessage: carries a carrier TransportException across the connection (or to this side's own
// monitor) with all four of its parts; the receiving monitor rebuilds the exception from them.
// An actor message of the TransportMonitor.
//
// Wire text: {"error":{"errorID":..., "logID":..., "message":..., "messageID":"<decimal>",
// "severity":"<severity text>"}}; "messageID" only when it is not 0, "logID" only when tracing is
// enabled for the message.
//
// Thread safety: immutable once built; shared as boost::shared_ptr<const Message>.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/exchange/ActorMessage.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace foundation::msg_svc::transport::layers::session {

class ErrorMessage : public exchange::ActorMessage<ErrorMessage, TransportMonitor> {
 public:
  using Severity = foundation::vorant::common::Severity;
  using TransportException = foundation::vorant::common::TransportException;

  /// The text of an error whose payload could not be read.
  static const std::string undefinedErrorText;  ///< "Undefined, missing error."

  ErrorMessage();
  /// The argument order of the TransportException constructor.
  ErrorMessage(const std::string& message, Severity severity, const std::string& errorID, std::uint64_t messageID);
  explicit ErrorMessage(const TransportException& e);
  ~ErrorMessage() override;

  const std::string& errorID() const { return errorID_; }
  Severity severity() const { return severity_; }
  const std::string& message() const { return message_; }
  std::uint64_t messageID() const { return messageID_; }

  /// Base text, padding, the wire text, newline (runs the logID step for writing).
  std::ostream& toString(std::ostream& os, int indent) const override;

  /// The wire text (runs the logID step for writing).
  std::string toJson() const;
  /// Reads the wire text; never null. Text that is not exactly one JSON object gives the error
  /// "Undefined, missing error." (severity 0, no error ID, message ID 0). The body is the object
  /// of "error", or the whole object; absent members are empty or 0. Wrongly typed members throw
  /// the value-conversion error.
  static boost::shared_ptr<const ErrorMessage> fromJson(const std::string& text);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::string errorID_;
  Severity severity_ = Severity::Error;
  std::string message_;
  std::uint64_t messageID_ = 0;
};

}  // namespace foundation::msg_svc::transport::layers::session
