#pragma once
// Serializer of Payload: tag "example:Payload", wire version (1, 0). A payload is one root frame,
// a TaggedFrame of type 27 (the carrier's second root type) whose data are the payload's bytes.
// The features accepted for the connection are kept here, so that a caller can read back what was
// negotiated (ExampleProtocol::negotiated).
//
// Thread safety: immutable after construction; shared read-only through registries by every
// stream, so both operations may run on several threads at once.

#include "examples/protocol/Namespaces.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace example {

class PayloadSerializer : public session::MessageSerializer {
 public:
  static const std::string frameTag;  ///< "example:Payload"
  static const std::pair<unsigned int, unsigned int> wireVersion;

  explicit PayloadSerializer(std::unordered_map<std::string, std::string> acceptedFeatures = {});
  ~PayloadSerializer() override;

  /// Writes the payload's bytes as one TaggedFrame (type 27, `streamID`, `frameIndex`); returns
  /// frameIndex + 1. A large payload (from LargeBlockCache::minLength bytes) is written as a frame
  /// object that shares the payload's block (Payload::sharedBlock, no copy); a smaller one by its
  /// parts (MessageStream::writeFrameParts: inside a write group its bytes are copied straight into
  /// the group's, with no frame object). The bytes on the wire are the same either way. A message
  /// of another class writes nothing and returns `frameIndex`. The registry and the context are
  /// not used.
  std::uint64_t serialize(const boost::shared_ptr<const exchange::Message>& message, unsigned streamID,
                          std::uint64_t frameIndex, const std::shared_ptr<lt_message::MessageStream>& stream,
                          const std::shared_ptr<const serialization::Registry>& registry,
                          const serialization::SerializationContext& context) const override;

  /// Adopts the data of the root frame at `frameIndex` as the payload (no copy); the frame stays
  /// in the message, without data. std::bad_cast when that frame is not a TaggedFrame.
  boost::shared_ptr<const exchange::Message> deserialize(std::uint64_t frameIndex,
                                                         const std::unique_ptr<lt_message::Message>& message,
                                                         const std::shared_ptr<const serialization::Registry>& registry,
                                                         const serialization::SerializationContext& context) const override;

  /// The features accepted when the protocol was installed: name to value.
  const std::unordered_map<std::string, std::string>& acceptedFeatures() const { return acceptedFeatures_; }

 private:
  std::unordered_map<std::string, std::string> acceptedFeatures_;
};

}  // namespace example
