#pragma once
// HelloMessageSerializer: tag "s:HelloMessage", wire version (1, 0); the message is one TaggedFrame of type 26
// holding its JSON text (see HelloMessage).
// A message of another class is skipped: nothing is written and the frame index is returned
// unchanged. A payload that holds no hello reads as null.
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageSerializer.hpp"

#include <string>

namespace foundation::msg_svc::transport::layers::session {

class HelloMessageSerializer : public SessionMessageSerializer<HelloMessage> {
 public:
  static const std::string frameTag;  ///< "s:HelloMessage"

  HelloMessageSerializer();
  HelloMessageSerializer(const HelloMessageSerializer& other) = default;
  ~HelloMessageSerializer() override;
};

}  // namespace foundation::msg_svc::transport::layers::session
