#pragma once
// The serializer of every JSON-bodied message of the example protocol: the message is one
// TaggedFrame of type 26 whose tag is M::frameTag and whose data is M::toJson(); reading gives
// M::fromJson(text). M provides `frameTag`, `toJson() const` and `static fromJson(const std::string&)`.
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "examples/protocol/Namespaces.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"

#include <typeinfo>

namespace example {

template <class M>
class JsonMessageSerializer : public session::MessageSerializer {
 public:
  JsonMessageSerializer() : session::MessageSerializer(M::frameTag, typeid(M), {1, 0}) {}

  /// Writes the message's one frame and returns frameIndex + 1; a message of another class
  /// writes nothing and returns `frameIndex`.
  std::uint64_t serialize(const boost::shared_ptr<const exchange::Message>& message, unsigned streamID,
                          std::uint64_t frameIndex, const std::shared_ptr<lt_message::MessageStream>& stream,
                          const std::shared_ptr<const serialization::Registry>&,
                          const serialization::SerializationContext&) const override {
    const auto* typed = dynamic_cast<const M*>(message.get());
    if (typed == nullptr) return frameIndex;
    return session::SessionMessageWire::writeTextFrame(typed->toJson(), M::frameTag, streamID, frameIndex, stream);
  }

  /// Rebuilds the message from the root frame at `frameIndex` (taken out of the message).
  boost::shared_ptr<const exchange::Message> deserialize(std::uint64_t frameIndex,
                                                         const std::unique_ptr<lt_message::Message>& message,
                                                         const std::shared_ptr<const serialization::Registry>&,
                                                         const serialization::SerializationContext&) const override {
    return M::fromJson(session::SessionMessageWire::takeFrameText(frameIndex, message));
  }
};

}  // namespace example
