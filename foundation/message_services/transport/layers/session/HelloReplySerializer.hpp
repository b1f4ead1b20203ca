#pragma once
// Serializer of HelloReply: tag "s:HelloReply", wire version (1, 0). The message is one
// TaggedFrame of type 26 holding its JSON text (see HelloReply).
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"

#include <string>
#include <utility>

namespace foundation::msg_svc::transport::layers::session {

class HelloReplySerializer : public MessageSerializer {
 public:
  static const std::string frameTag;  ///< "s:HelloReply"
  static const std::pair<unsigned int, unsigned int> wireVersion;

  HelloReplySerializer();
  HelloReplySerializer(const HelloReplySerializer& other) = default;
  ~HelloReplySerializer() override;

  /// Writes the reply's frame and returns frameIndex + 1; a message of another class writes
  /// nothing and returns frameIndex. The registry and the context are not used.
  std::uint64_t serialize(const boost::shared_ptr<const exchange::Message>& message, unsigned streamID,
                          std::uint64_t frameIndex, const std::shared_ptr<message::MessageStream>& stream,
                          const std::shared_ptr<const serialization::Registry>& registry,
                          const serialization::SerializationContext& context) const override;

  /// Rebuilds the reply from the root frame at frameIndex (taken out of the message): null when
  /// the payload holds no reply; std::bad_cast when the frame is not a TaggedFrame; the
  /// value-conversion error for wrongly typed members.
  boost::shared_ptr<const exchange::Message> deserialize(
      std::uint64_t frameIndex, const std::unique_ptr<message::Message>& message,
      const std::shared_ptr<const serialization::Registry>& registry,
      const serialization::SerializationContext& context) const override;
};

}  // namespace foundation::msg_svc::transport::layers::session
