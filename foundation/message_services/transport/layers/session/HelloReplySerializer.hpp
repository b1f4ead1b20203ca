#pragma once
// HelloReplySerializer: tag "s:HelloReply", wire version (1, 0); the message is one TaggedFrame of type 26
// holding its JSON text (see HelloReply).
// A message of another class is skipped: nothing is written and the frame index is returned
// unchanged. A payload that holds no reply reads as null.
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageSerializer.hpp"

#include <string>

namespace foundation::msg_svc::transport::layers::session {

class HelloReplySerializer : public SessionMessageSerializer<HelloReply> {
 public:
  static const std::string frameTag;  ///< "s:HelloReply"

  HelloReplySerializer();
  HelloReplySerializer(const HelloReplySerializer& other) = default;
  ~HelloReplySerializer() override;
};

}  // namespace foundation::msg_svc::transport::layers::session
