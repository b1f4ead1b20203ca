#pragma once
// TerminateMessageSerializer: tag "s:TerminateMessage", wire version (1, 0); the message is one TaggedFrame of type 26
// holding its JSON text (see TerminateMessage).
// Only TerminateMessages are written (anything else stops the process). Any payload reads as a
// TerminateMessage.
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageSerializer.hpp"

#include <string>

namespace foundation::msg_svc::transport::layers::session {

class TerminateMessageSerializer : public SessionMessageSerializer<TerminateMessage> {
 public:
  static const std::string frameTag;  ///< "s:TerminateMessage"

  TerminateMessageSerializer();
  TerminateMessageSerializer(const TerminateMessageSerializer& other) = default;
  ~TerminateMessageSerializer() override;
};

}  // namespace foundation::msg_svc::transport::layers::session
