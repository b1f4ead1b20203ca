#include "examples/protocol/PayloadSerializer.hpp"

#include "examples/protocol/Payload.hpp"
#include "platform/carrier/framing/HandOffBlockPool.hpp"
#include "platform/carrier/framing/LargeBlockCache.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <typeinfo>

namespace example {

const std::string PayloadSerializer::frameTag = "example:Payload";
const std::pair<unsigned int, unsigned int> PayloadSerializer::wireVersion{1, 0};

PayloadSerializer::PayloadSerializer(std::unordered_map<std::string, std::string> acceptedFeatures)
    : session::MessageSerializer(frameTag, typeid(Payload), wireVersion),
      acceptedFeatures_(std::move(acceptedFeatures)) {}

PayloadSerializer::~PayloadSerializer() = default;

std::uint64_t PayloadSerializer::serialize(const boost::shared_ptr<const exchange::Message>& message,
                                           unsigned streamID, std::uint64_t frameIndex,
                                           const std::shared_ptr<lt_message::MessageStream>& stream,
                                           const std::shared_ptr<const serialization::Registry>&,
                                           const serialization::SerializationContext&) const {
  const exchange::Message* const object = message.get();
  // The class itself first: a cast by its type_info costs no walk of the class graph.
  const auto* payload = object != nullptr && typeid(*object) == typeid(Payload) ? static_cast<const Payload*>(object)
                                                                                : dynamic_cast<const Payload*>(object);
  if (payload == nullptr) return frameIndex;
  const std::string_view bytes = payload->bytes();
  if (bytes.size() < framing::LargeBlockCache::minLength) {
    // A small payload's bytes are copied in any case: inside the envelope's write group they go
    // straight into the group's bytes, with no frame object and no block of their own.
    stream->writeFrameParts(framing::FrameType::RootAlternate, streamID, frameIndex, {}, frameTag, bytes);
    return frameIndex + 1;
  }
  // The frame holds what it carries until it is on the wire, while the message may be shared with
  // other writers: a large payload's block is shared with the frame (its bytes never change).
  stream->writeFrame(std::make_unique<framing::TaggedFrame>(framing::FrameType::RootAlternate, streamID, frameTag,
                                                            payload->sharedBlock(), frameIndex));
  return frameIndex + 1;
}

boost::shared_ptr<const exchange::Message> PayloadSerializer::deserialize(
    std::uint64_t frameIndex, const std::unique_ptr<lt_message::Message>& message,
    const std::shared_ptr<const serialization::Registry>&, const serialization::SerializationContext&) const {
  if (framing::frameCast<framing::TaggedFrame>(message->frame(frameIndex).get()) == nullptr) throw std::bad_cast();
  const std::unique_ptr<framing::Frame> frame = std::move(message->moveFrame(frameIndex));
  // Made on the reading thread, released where the envelope is delivered: the block comes from
  // the pool made for such hand-offs.
  return boost::allocate_shared<const Payload>(framing::HandOffBlockPool::Allocator<Payload>(), frame->dataBlock());
}

}  // namespace example
