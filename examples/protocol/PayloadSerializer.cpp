#include "examples/protocol/PayloadSerializer.hpp"

#include "examples/protocol/Payload.hpp"
#include "foundation/message_services/transport/layers/serialization/ReadAheadBlock.hpp"
#include "platform/carrier/framing/HandOffBlockPool.hpp"
#include "platform/carrier/framing/LargeBlockCache.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstddef>
#include <new>
#include <typeinfo>

namespace example {

namespace {

// A received payload and its reference count share one block of the HandOffBlockPool: the
// payload at the start, the count after it. The count is built by shared_ptr's constructor from
// a pointer, deleter and allocator, which sets its counts without an atomic operation
// (allocate_shared takes a share and drops one again, two atomic operations on a line that the
// delivering thread wrote last: each waits for the stores before it).
constexpr std::size_t payloadRoom = (sizeof(Payload) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);
// Room for the count (its virtual table, two counts, the pointer, the deleter, the allocator).
constexpr std::size_t countRoom = 64;

// Destroys the payload only: its memory goes with the count's block.
struct DestroyInPlace {
  void operator()(const Payload* payload) const noexcept { payload->~Payload(); }
};

// Places the count in the block's room after the payload, and gives the whole block back when
// the count is released.
template <class T>
struct CountInBlock {
  using value_type = T;
  explicit CountInBlock(void* whole) noexcept : block(whole) {}
  template <class U>
  CountInBlock(const CountInBlock<U>& other) noexcept : block(other.block) {}
  T* allocate(std::size_t n) noexcept {
    static_assert(sizeof(T) <= countRoom && alignof(T) <= alignof(std::max_align_t));
    (void)n;  // shared_ptr asks for one count
    return static_cast<T*>(static_cast<void*>(static_cast<char*>(block) + payloadRoom));
  }
  void deallocate(T*, std::size_t) noexcept { framing::HandOffBlockPool::release(block); }
  template <class U>
  bool operator==(const CountInBlock<U>& other) const noexcept {
    return block == other.block;
  }
  void* block;
};

boost::shared_ptr<const Payload> adopt(framing::DataBlock&& data) {
  void* const block = serialization::ReadAheadBlock<Payload>::take(payloadRoom + countRoom);
  const Payload* payload = nullptr;
  try {
    payload = ::new (block) Payload(std::move(data));
  } catch (...) {
    framing::HandOffBlockPool::release(block);
    throw;
  }
  // The allocator cannot fail, so the constructor does not throw.
  return boost::shared_ptr<const Payload>(payload, DestroyInPlace(), CountInBlock<char>(block));
}

}  // namespace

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
  // Made on the reading thread, released where the envelope is delivered: the block comes from
  // the pool made for such hand-offs. The frame, without its data now, goes with the message,
  // together with its other frames.
  return adopt(message->moveFrame(frameIndex)->dataBlock());
}

}  // namespace example
