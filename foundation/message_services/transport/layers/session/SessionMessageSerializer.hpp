#pragma once
// The serializer of one session message class M: the message travels as one TaggedFrame of type
// 26 whose tag is the serializer's tag and whose data is M's JSON text (M::toJson), and is read
// back by M::fromJson from the root frame's data. Wire version (1, 0).
//
// Writing a message of another class: the hello serializers write nothing and return the frame
// index unchanged; the control message serializers are never handed one (the stream picks the
// serializer by the message's class), so for them it is a programming error that stops the
// process with their condition text.
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"
#include "platform/core/diag/Terminate.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace foundation::msg_svc::transport::layers::session {

template <class M>
class SessionMessageSerializer : public MessageSerializer {
 public:
  static constexpr std::pair<unsigned int, unsigned int> wireVersion{1, 0};

  SessionMessageSerializer(const SessionMessageSerializer& other) = default;
  ~SessionMessageSerializer() override = default;

  /// Writes the message's frame at `frameIndex` on `streamID` and returns frameIndex + 1 (see
  /// above for a message of another class). The registry and the context are not used.
  std::uint64_t serialize(const boost::shared_ptr<const exchange::Message>& message, unsigned streamID,
                          std::uint64_t frameIndex, const std::shared_ptr<message::MessageStream>& stream,
                          const std::shared_ptr<const serialization::Registry>&,
                          const serialization::SerializationContext&) const override {
    const auto* typed = dynamic_cast<const M*>(message.get());
    if (typed == nullptr) {
      if (requiredClassCondition_ == nullptr) return frameIndex;
      foundation::core::diag::terminate(requiredClassCondition_, __FILE__, __func__);
    }
    return SessionMessageWire::writeTextFrame(typed->toJson(), tag(), streamID, frameIndex, stream);
  }

  /// Rebuilds the message from the root frame at `frameIndex`, which is taken out of the message
  /// (M::fromJson decides what an unreadable payload gives). std::bad_cast when that frame is not
  /// a TaggedFrame; the value-conversion error (std::runtime_error) for wrongly typed members.
  boost::shared_ptr<const exchange::Message> deserialize(std::uint64_t frameIndex,
                                                         const std::unique_ptr<message::Message>& message,
                                                         const std::shared_ptr<const serialization::Registry>&,
                                                         const serialization::SerializationContext&) const override {
    return M::fromJson(SessionMessageWire::takeFrameText(frameIndex, message));
  }

 protected:
  /// `requiredClassCondition`: null to skip messages of another class, else the condition text
  /// that the fatal diagnostic names for them.
  SessionMessageSerializer(const std::string& tag, const char* requiredClassCondition)
      : MessageSerializer(tag, typeid(M), wireVersion), requiredClassCondition_(requiredClassCondition) {}

 private:
  const char* requiredClassCondition_;
};

}  // namespace foundation::msg_svc::transport::layers::session
