#pragma once
// Serializer of ErrorMessage: tag "s:ErrorMessage", wire version (1, 0). The message is one
// TaggedFrame of type 26 holding its JSON text (see ErrorMessage).
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"

#include <string>
#include <utility>

namespace foundation::msg_svc::transport::layers::session {

class ErrorMessageSerializer : public MessageSerializer {
 public:
  static const std::string frameTag;  ///< "s:ErrorMessage"
  static const std::pair<unsigned int, unsigned int> wireVersion;

  ErrorMessageSerializer();
  ErrorMessageSerializer(const ErrorMessageSerializer& other) = default;
  ~ErrorMessageSerializer() override;

  /// Writes the message's frame and returns frameIndex + 1. The message must be a ErrorMessage
  /// (the stream picks the serializer by the message's class); anything else is a programming
  /// error that stops the process. The registry and the context are not used.
  std::uint64_t serialize(const boost::shared_ptr<const exchange::Message>& message, unsigned streamID,
                          std::uint64_t frameIndex, const std::shared_ptr<message::MessageStream>& stream,
                          const std::shared_ptr<const serialization::Registry>& registry,
                          const serialization::SerializationContext& context) const override;

  /// Rebuilds the message from the root frame at frameIndex (taken out of the message); never
  /// null (see ErrorMessage::fromJson). std::bad_cast when the frame is not a TaggedFrame; the
  /// value-conversion error for wrongly typed members.
  boost::shared_ptr<const exchange::Message> deserialize(
      std::uint64_t frameIndex, const std::unique_ptr<message::Message>& message,
      const std::shared_ptr<const serialization::Registry>& registry,
      const serialization::SerializationContext& context) const override;
};

}  // namespace foundation::msg_svc::transport::layers::session
