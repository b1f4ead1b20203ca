#pragma once
// PingMessageSerializer: tag "s:PingMessage", wire version (1, 0); the message is one TaggedFrame of type 26
// holding its JSON text (see PingMessage).
// Only PingMessages are written (anything else stops the process). Never reads as null: an
// unreadable payload is a fresh probe with the text "Undefined".
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageSerializer.hpp"

#include <string>

namespace foundation::msg_svc::transport::layers::session {

class PingMessageSerializer : public SessionMessageSerializer<PingMessage> {
 public:
  static const std::string frameTag;  ///< "s:PingMessage"

  PingMessageSerializer();
  PingMessageSerializer(const PingMessageSerializer& other) = default;
  ~PingMessageSerializer() override;
};

}  // namespace foundation::msg_svc::transport::layers::session
