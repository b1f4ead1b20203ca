#include "foundation/message_services/transport/layers/message/Message.hpp"

#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/SmallBlockPool.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/log/Logger.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace foundation::msg_svc::transport::layers::message {

namespace framing = foundation::vorant::carrier::framing;
namespace common = foundation::vorant::common;

namespace {

const foundation::log::Logger& logger() {
  // Never destroyed: a thread that outlives main may still log while the process exits.
  static const auto* const instance =
      new foundation::log::Logger("foundation::msg_svc::transport::layers::message::Message");
  return *instance;
}

// The routing text is read soon after its message completes, on this thread, and was written by
// the thread that decoded its frame: its first lines are asked for now, so that they are on their
// way while the message's other frames are filed.
void prefetchText(std::string_view text) {
  constexpr std::size_t line = 64;
  constexpr std::size_t maxLines = 4;
  const char* const at = text.data();
  const std::size_t lines = std::min(maxLines, (text.size() + line - 1) / line);
  for (std::size_t i = 0; i < lines; ++i) __builtin_prefetch(at + i * line, 0, 3);
}

}  // namespace

Message::Message(std::uint32_t streamID, const std::string& messageName, std::uint64_t messageID,
                 const std::string& tag)
    : messageName_(messageName), streamID_(streamID), messageID_(messageID), tag_(tag) {
  frames_.push_back(std::make_unique<framing::StartMessage>(streamID, messageName, messageID, tag));
}

Message::Message(std::unique_ptr<framing::StartMessage>&& start)
    : messageName_(start->name()), streamID_(start->streamID()), messageID_(start->messageID()), tag_(start->tag()) {
  if (start->index() != 0 || start->dataLength() != 0) {
    frames_.push_back(std::make_unique<framing::StartMessage>(streamID_, messageName_, messageID_, tag_));
    return;
  }
  start->setDomain(common::DomainType::None);
  frames_.push_back(std::move(start));
}

namespace {

// The block of the last message destroyed on a thread, kept for the next message made there: the
// read path makes and destroys one message per envelope on the same thread, which then finds
// the message's lines in its own cache, and the pool sees neither call. Plain data (initial-exec
// TLS); the object that gives the block back when the thread ends is used once per thread.
// Where the pool hands out heap blocks (AddressSanitizer) no block is kept either, so that a use
// of a destroyed message is caught.
constexpr bool keepSpare = framing::SmallBlockPool::carvesSlabs();

struct SpareBlock {
  void* block;
  bool registered;  // spareExit was used on this thread
  bool gone;        // the thread is ending: no block is kept any more
};
[[gnu::tls_model("initial-exec")]] thread_local SpareBlock spareBlock{};

struct SpareExit {
  ~SpareExit() {
    spareBlock.gone = true;
    framing::SmallBlockPool::release(spareBlock.block);
    spareBlock.block = nullptr;
  }
  bool used = false;
};
thread_local SpareExit spareExit;

}  // namespace

void* Message::operator new(std::size_t size) {
  SpareBlock& spare = spareBlock;
  if (size == sizeof(Message) && spare.block != nullptr) return std::exchange(spare.block, nullptr);
  return framing::SmallBlockPool::allocate(size);
}

void Message::operator delete(void* block, std::size_t size) noexcept {
  SpareBlock& spare = spareBlock;
  if (keepSpare && block != nullptr && size == sizeof(Message) && spare.block == nullptr && !spare.gone) {
    if (!spare.registered) {
      spareExit.used = true;
      spare.registered = true;
    }
    spare.block = block;
    return;
  }
  framing::SmallBlockPool::release(block);
}

Message::~Message() = default;

std::uint64_t Message::append(FramePtr&& frame) {
  if (closed_) throw std::logic_error("Can't append to closed Message");
  if (!frame) throw std::invalid_argument("Null frame");
  if (frame->streamID() != streamID_) {
    throw std::logic_error("StreamID mismatch between message and frame");
  }
  // A received frame mostly carries its message's ID already: its line, which the decoding
  // thread wrote, is then not written here as well.
  if (frame->messageID() != messageID_) frame->setMessageID(messageID_);
  const std::uint64_t n = frames_.size();
  if (frame->index() != n) {
    std::string text = indexMismatchText(n, *frame, *this);
    logger().log(foundation::log::level::error,
                 "append: consistency failure (file "
                 "foundation/message_services/transport/layers/message/Message, function append)",
                 text);
    throw common::TransportException(text, common::Severity::Error, indexMismatchErrorID,
                                     messageID_);
  }
  switch (frame->type()) {
    case framing::FrameType::Root:
    case framing::FrameType::RootAlternate:
      root_ = n;
      break;
    case framing::FrameType::Routing:
      routing_ = n;
      prefetchText(frame->dataView());
      break;
    default:
      break;
  }
  frames_.push_back(std::move(frame));
  return n;
}

void Message::close() {
  if (closed_) return;
  auto end = std::make_unique<framing::EndMessage>(streamID_, frames_.size(), messageName_);
  end->setMessageID(messageID_);
  frames_.push_back(std::move(end));
  closed_ = true;
}

void Message::close(FramePtr&& end) {
  if (closed_) return;
  auto* received = framing::frameCast<framing::EndMessage>(end.get());
  if (received == nullptr || !received->tagPart().empty() || received->dataLength() != 0 ||
      received->streamID() != streamID_) {
    close();
    return;
  }
  // Only the fields that differ are written (see append).
  if (received->index() != frames_.size() || received->label() != messageName_) {
    received->reuseAs(frames_.size(), messageName_);
  }
  if (received->domain() != common::DomainType::None) received->setDomain(common::DomainType::None);
  if (received->messageID() != messageID_) received->setMessageID(messageID_);
  frames_.push_back(std::move(end));
  closed_ = true;
}

void Message::clear() {
  frames_.clear();
  closed_ = true;
}

const Message::FramePtr& Message::frame(std::uint64_t index) const {
  if (index >= frames_.size()) throw std::out_of_range("Frame index out of range");
  return frames_[index];
}

Message::FramePtr& Message::moveFrame(std::uint64_t index) {
  if (!closed_) throw std::logic_error("Can't move frames if Message is not closed");
  if (index >= frames_.size()) throw std::out_of_range("Frame index out of range");
  return frames_[index];
}

std::ostream& Message::toStream(std::ostream& os) const {
  os << "MessageName: " << messageName_ << '\n'
     << "StreamID: " << streamID_ << '\n'
     << "Tag: " << tag_ << '\n'
     << "IsClosed:" << (closed_ ? "Yes" : "No") << '\n'
     << " Frames size:" << frames_.size() << '\n';
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    os << "Index: " << i << '\n';
    if (frames_[i]) {
      os << *frames_[i];
    } else {
      os << "(moved out)";
    }
    os << '\n';
  }
  return os;
}

std::string Message::indexMismatchText(std::uint64_t expected, const Frame& frame,
                                       const Message& message) {
  std::ostringstream os;
  os << '\n'
     << "Expected index: " << expected << '\n'
     << "Frame index: " << frame.index() << " for frame " << frame << '\n'
     << " while reading message " << '\n';
  message.toStream(os);
  os << '\n';
  return os.str();
}

}  // namespace foundation::msg_svc::transport::layers::message
