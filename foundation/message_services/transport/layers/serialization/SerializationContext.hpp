#pragma once
// Options handed to every serializer call of a serialization stream. The stream owns its context
// for its whole life; serializers receive it by const reference.
//
// Thread safety: immutable after construction; safe to read from any thread.

namespace foundation::msg_svc::transport::layers::serialization {

class SerializationContext {
 public:
  /// `sendEndMsgName`: whether the end frame of a written message repeats the message name.
  explicit SerializationContext(bool sendEndMsgName = false) : sendEndMsgName_(sendEndMsgName) {}

  bool sendEndMsgName() const { return sendEndMsgName_; }

 private:
  bool sendEndMsgName_;
};

}  // namespace foundation::msg_svc::transport::layers::serialization
