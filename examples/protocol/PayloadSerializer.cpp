#include "examples/protocol/PayloadSerializer.hpp"

#include "examples/protocol/Payload.hpp"
#include "platform/carrier/framing/HandOffBlockPool.hpp"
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
  const auto* payload = dynamic_cast<const Payload*>(message.get());
  if (payload == nullptr) return frameIndex;
  // The frame holds what it carries until it is on the wire, while the message may be shared with
  // other writers: a large payload's block is shared with the frame (its bytes never change), a
  // small one is copied.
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
