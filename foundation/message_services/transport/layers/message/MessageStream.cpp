#include "foundation/message_services/transport/layers/message/MessageStream.hpp"

#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace foundation::msg_svc::transport::layers::message {

namespace {

// Serial numbers of message streams, never reused (unlike addresses).
std::atomic<std::uint64_t> streamSerials{0};

// The stream ID the calling thread last took from a stream, so that a thread writing on one
// stream finds its ID without a map lookup.
struct LastThreadStreamID {
  std::uint64_t serial = 0;  // 0: none (serials start at 1)
  std::uint32_t streamID = 0;
};
// Initial-exec: the library is loaded with the program, and these are read for every message.
[[gnu::tls_model("initial-exec")]] thread_local LastThreadStreamID lastThreadStreamID;

// The message the calling thread writes, and on which stream.
struct WritingMessage {
  std::uint64_t serial = 0;  // 0: none
  std::uint64_t messageID = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local WritingMessage writingMessage;

}  // namespace

struct MessageStream::Identities {
  const std::uint64_t serial = streamSerials.fetch_add(1, std::memory_order_relaxed) + 1;
  // The next stream ID to hand out; 0 once the last 32-bit ID has gone.
  std::atomic<std::uint32_t> nextStreamID{maxReservedStreamID + 1};
  // The per-thread IDs. A thread looks here only when its thread-local copy is of another stream
  // (its first write on this one, or writes that alternate between streams), so a plain map
  // under a lock serves: cheaper to fill on a connection's first writes than a concurrent map.
  std::mutex threadStreamMutex;
  std::unordered_map<std::thread::id, std::uint32_t> threadStreamIDs;
};

MessageStream::MessageStream() : identities_(std::make_unique<Identities>()), serial_(identities_->serial) {}

MessageStream::~MessageStream() = default;

namespace framing = foundation::vorant::carrier::framing;

void MessageStream::writeFrameParts(FrameType type, std::uint32_t streamID, std::uint64_t index,
                                    std::string_view label, std::string_view tag, std::string_view data) {
  writeFrame(framing::Frame::fromWire(framing::Frame::WireParts{partsHeader(type, streamID, index), std::string(label),
                                                                std::string(tag), framing::DataBlock::copyOf(data)},
                                      false));
}

framing::FrameHeader MessageStream::partsHeader(FrameType type, std::uint32_t streamID, std::uint64_t index) const {
  framing::FrameHeader header;
  header.type = static_cast<std::uint8_t>(type);
  header.streamID = streamID;
  header.messageID = writingMessageID();
  header.index = index;
  return header;
}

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
  if (last.serial == serial_) return last.streamID;
  std::uint32_t streamID;
  {
    const std::lock_guard<std::mutex> lock(identities_->threadStreamMutex);
    const auto [entry, added] = identities_->threadStreamIDs.try_emplace(std::this_thread::get_id(), 0);
    if (added) {
      try {
        entry->second = allocStreamID();
      } catch (...) {
        // Nobody may see a thread without its ID.
        identities_->threadStreamIDs.erase(entry);
        throw;
      }
    }
    streamID = entry->second;
  }
  last = LastThreadStreamID{identities_->serial, streamID};
  return streamID;
}

std::uint64_t MessageStream::writingMessageID() const {
  const WritingMessage& writing = writingMessage;
  return writing.serial == serial_ ? writing.messageID : messageID();
}

void MessageStream::beginMessageWrite(std::uint64_t messageID) {
  writingMessage = WritingMessage{serial_, messageID};
}

void MessageStream::endMessageWrite() {
  WritingMessage& writing = writingMessage;
  if (writing.serial == serial_) writing = WritingMessage{};
}

void MessageStream::readAllMessagesBatched(ReadHandler&& handler, BatchEndHandler&& batchEnded) {
  if (!handler) throw std::invalid_argument("Empty ReadAsyncHandler");
  if (!batchEnded) {
    readAllMessages(std::move(handler));
    return;
  }
  readAllMessages([handler = std::move(handler), batchEnded = std::move(batchEnded)](MessagePtr&& message,
                                                                                      bool error) {
    handler(std::move(message), error);
    if (!error) batchEnded();
  });
}

}  // namespace foundation::msg_svc::transport::layers::message
