#pragma once
// Test support for the serialization stream: a test message type with its own serializer, a
// message whose serializer fails on purpose, a message stream that records frames, and a bounded
// inbox for what handlers deliver. Socket pairs and bounded waits come from the message layer's
// test support.

#include "foundation/message_services/transport/layers/message/Message.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/framing/FrameType.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/exchange/Message.hpp"
#include "tests/foundation/message_services/transport/layers/message/LocalSocketPair.hpp"

#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace serialization_test {

namespace exchange = foundation::msg_svc::exchange;
namespace framing = foundation::vorant::carrier::framing;
namespace ser = foundation::msg_svc::transport::layers::serialization;
namespace msg = foundation::msg_svc::transport::layers::message;
using MessagePtr = ser::SerializationStream::MessagePtr;
using TransportException = foundation::vorant::common::TransportException;
using Severity = foundation::vorant::common::Severity;

using message_test::waitLimit;

/// A message of one text, serialized as one root frame holding the text.
class NoteMessage : public exchange::Message {
 public:
  explicit NoteMessage(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::ostream& toString(std::ostream& os, int indent) const override {
    return exchange::Message::toString(os, indent) << " " << text_;
  }

 protected:
  bool protectedEquals(const exchange::Message& other) const override {
    return text_ == static_cast<const NoteMessage&>(other).text_;
  }

 private:
  std::string text_;
};

inline MessagePtr note(std::string text) { return boost::make_shared<NoteMessage>(std::move(text)); }

/// The text of a note, or "<not a note>".
inline std::string textOf(const MessagePtr& message) {
  const auto* n = dynamic_cast<const NoteMessage*>(message.get());
  return n != nullptr ? n->text() : "<not a note>";
}

using MessageSerializer = ser::SerializationStream::MessageSerializer;

class NoteSerializer : public MessageSerializer {
 public:
  static constexpr const char* noteTag = "t:Note";
  NoteSerializer() : MessageSerializer(noteTag, typeid(NoteMessage), {1, 0}) {}

  std::uint64_t serialize(const MessagePtr& message, unsigned streamID, std::uint64_t frameIndex,
                          const std::shared_ptr<msg::MessageStream>& stream, const std::shared_ptr<const ser::Registry>&,
                          const ser::SerializationContext&) const override {
    const auto& text = static_cast<const NoteMessage&>(*message).text();
    stream->writeFrame(std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, streamID, tag(),
                                                              framing::DataBlock::copyOf(text), frameIndex));
    return frameIndex + 1;
  }

  MessagePtr deserialize(std::uint64_t frameIndex, const std::unique_ptr<msg::Message>& message,
                         const std::shared_ptr<const ser::Registry>&, const ser::SerializationContext&) const override {
    if (dynamic_cast<const framing::TaggedFrame*>(message->frame(frameIndex).get()) == nullptr) throw std::bad_cast();
    const msg::Message::FramePtr frame = std::move(message->moveFrame(frameIndex));
    return boost::make_shared<NoteMessage>(std::string(frame->dataView()));
  }
};

/// How a faulty message's serializer fails.
enum class Fault { Transport, System, Std };

/// A message whose serializer throws, writing nothing, when it is written; its root frame's text
/// ("transport", "system", "std") makes the serializer throw when it is read.
class FaultyMessage : public exchange::Message {
 public:
  explicit FaultyMessage(Fault fault) : fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

[[noreturn]] inline void throwFault(Fault fault) {
  switch (fault) {
    case Fault::Transport:
      throw TransportException("faulty transport", Severity::Critical, "Faulty::Transport", 77);
    case Fault::System:
      throw boost::system::system_error(make_error_code(boost::system::errc::io_error), "faulty system");
    case Fault::Std:
      break;
  }
  throw std::runtime_error("faulty std");
}

class FaultySerializer : public MessageSerializer {
 public:
  static constexpr const char* faultyTag = "t:Faulty";
  FaultySerializer() : MessageSerializer(faultyTag, typeid(FaultyMessage), {1, 0}) {}

  std::uint64_t serialize(const MessagePtr& message, unsigned, std::uint64_t, const std::shared_ptr<msg::MessageStream>&,
                          const std::shared_ptr<const ser::Registry>&, const ser::SerializationContext&) const override {
    throwFault(static_cast<const FaultyMessage&>(*message).fault());
  }

  MessagePtr deserialize(std::uint64_t frameIndex, const std::unique_ptr<msg::Message>& message,
                         const std::shared_ptr<const ser::Registry>&, const ser::SerializationContext&) const override {
    const std::string_view text = message->frame(frameIndex)->dataView();
    throwFault(text == "transport" ? Fault::Transport : text == "system" ? Fault::System : Fault::Std);
  }
};

/// What handlers deliver, kept for the test thread; every wait is bounded.
template <class T>
class Inbox {
 public:
  // Notified under the lock: a test thread that takes the last item may destroy the inbox as soon
  // as it returns, which it cannot do before this handler has released the lock.
  void push(T value) {
    const std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }

  /// The oldest item; a test failure when none arrives within `limit` (then T{}, or an exception
  /// for a type without default value).
  T pop(std::chrono::milliseconds limit = waitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return !items_.empty(); })) {
      ADD_FAILURE() << "nothing arrived within the limit";
      if constexpr (std::is_default_constructible_v<T>) {
        return T{};
      } else {
        throw std::runtime_error("nothing arrived within the limit");
      }
    }
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  /// Waits until at least `count` items are held; false after the limit.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, waitLimit, [&] { return items_.size() >= count; });
  }

  std::size_t size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

/// A message stream without connection that keeps the frames written through `writeFrame`.
class RecordingStream : public msg::MessageStream {
 public:
  void reportError(const TransportException&) override {}
  void writeFrame(FramePtr&& frame) override { frames.push_back(std::move(frame)); }
  void writeMessage(MessagePtr&&) override {}
  std::future<MessagePtr> readMessage() override { return {}; }
  void readMessageAsync(ReadHandler&&) override {}
  void readAllMessages(ReadHandler&&) override {}
  std::future<bool> flush() override { return {}; }
  std::shared_future<void> terminate() override { return {}; }
  std::uint64_t errorCount() const override { return 0; }
  const std::shared_ptr<FrameStream>& frameStream() const override { return frameStream_; }

  std::vector<FramePtr> frames;

 private:
  std::shared_ptr<FrameStream> frameStream_;
};

using message_test::getWithin;
using message_test::makeStreamPair;
using message_test::waitWithin;

/// Whether the future ends with a broken promise within the limit.
template <class T>
bool endsWithBrokenPromise(std::future<T>& future) {
  if (future.wait_for(waitLimit) != std::future_status::ready) return false;
  try {
    future.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

}  // namespace serialization_test
