#include "foundation/message_services/transport/layers/message/Message.hpp"

#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/SmallBlockPool.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/log/Logger.hpp"

#include <sstream>
#include <stdexcept>

namespace foundation::msg_svc::transport::layers::message {

namespace framing = foundation::vorant::carrier::framing;
namespace common = foundation::vorant::common;

namespace {

const foundation::log::Logger& logger() {
  static const foundation::log::Logger instance(
      "foundation::msg_svc::transport::layers::message::Message");
  return instance;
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

void* Message::operator new(std::size_t size) { return framing::SmallBlockPool::allocate(size); }

void Message::operator delete(void* block) noexcept { framing::SmallBlockPool::release(block); }

Message::~Message() = default;

std::uint64_t Message::append(FramePtr&& frame) {
  if (closed_) throw std::logic_error("Can't append to closed Message");
  if (!frame) throw std::invalid_argument("Null frame");
  if (frame->streamID() != streamID_) {
    throw std::logic_error("StreamID mismatch between message and frame");
  }
  frame->setMessageID(messageID_);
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
  received->reuseAs(frames_.size(), messageName_);
  received->setDomain(common::DomainType::None);
  received->setMessageID(messageID_);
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
