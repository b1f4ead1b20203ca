#include "foundation/message_services/transport/layers/message/MessageStream.hpp"

#include "foundation/message_services/threadutil/ConcurrentTBBHashMap.hpp"

#include <stdexcept>
#include <thread>

namespace foundation::msg_svc::transport::layers::message {

using ThreadStreamMap = foundation::msg_svc::threadutil::ConcurrentMap<std::thread::id, unsigned int>;

namespace {

// Serial numbers of message streams, never reused (unlike addresses).
std::atomic<std::uint64_t> streamSerials{0};

// The stream ID the calling thread last took from a stream, so that a thread writing on one
// stream finds its ID without a map lookup.
struct LastThreadStreamID {
  std::uint64_t serial = 0;  // 0: none (serials start at 1)
  std::uint32_t streamID = 0;
};
thread_local LastThreadStreamID lastThreadStreamID;

}  // namespace

struct MessageStream::Identities {
  const std::uint64_t serial = streamSerials.fetch_add(1, std::memory_order_relaxed) + 1;
  // The next stream ID to hand out; 0 once the last 32-bit ID has gone.
  std::atomic<std::uint32_t> nextStreamID{maxReservedStreamID + 1};
  std::unique_ptr<ThreadStreamMap> threadStreamIDs =
      std::make_unique<foundation::msg_svc::threadutil::ConcurrentTBBHashMap<ThreadStreamMap>>();
};

MessageStream::MessageStream() : identities_(std::make_unique<Identities>()) {}

MessageStream::~MessageStream() = default;

std::uint32_t MessageStream::allocStreamID() {
  std::uint32_t current = identities_->nextStreamID.load(std::memory_order_relaxed);
  do {
    // The counter wraps to 0 after the highest ID; it stays there rather than hand out reserved
    // or already used IDs.
    if (current == 0) throw std::overflow_error("Stream IDs exhausted");
  } while (!identities_->nextStreamID.compare_exchange_weak(current, current + 1,
                                                             std::memory_order_relaxed));
  return current;
}

std::uint64_t MessageStream::allocMessageID() {
  return messageID_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t MessageStream::messageID() const { return messageID_.load(std::memory_order_relaxed); }

std::uint32_t MessageStream::threadStreamID() {
  // The map's entry for this thread never changes once made, so the copy stays right.
  LastThreadStreamID& last = lastThreadStreamID;
  if (last.serial == identities_->serial) return last.streamID;
  const std::uint32_t streamID = identities_->threadStreamIDs->getOrCreate(std::this_thread::get_id(),
                                                                          [this] { return allocStreamID(); });
  last = LastThreadStreamID{identities_->serial, streamID};
  return streamID;
}

}  // namespace foundation::msg_svc::transport::layers::message
