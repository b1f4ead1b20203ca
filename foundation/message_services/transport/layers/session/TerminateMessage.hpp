#pragma once
// TerminateMessage: announces an orderly end of the session to the partner, and answers the
// partner's announcement. No fields. An actor message of the TransportMonitor.
//
// Wire text: {} (or {"logID":...} when tracing is enabled for the message). Any payload reads as
// a TerminateMessage.
//
// Thread safety: immutable once built.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ActorMessage.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <ostream>
#include <string>

namespace foundation::msg_svc::transport::layers::session {

class TerminateMessage : public exchange::ActorMessage<TerminateMessage, TransportMonitor> {
 public:
  TerminateMessage();
  ~TerminateMessage() override;

  /// The base text, then a newline and a flush.
  std::ostream& toString(std::ostream& os, int indent) const override;

  /// The wire text (runs the logID step for writing).
  std::string toJson() const;
  /// A new TerminateMessage; when the text is exactly one JSON object its logID step for reading
  /// runs on it, any other text is ignored. Never null.
  static boost::shared_ptr<const TerminateMessage> fromJson(const std::string& text);

 protected:
  /// All terminate messages are equal.
  bool protectedEquals(const exchange::Message& other) const override;
};

}  // namespace foundation::msg_svc::transport::layers::session
