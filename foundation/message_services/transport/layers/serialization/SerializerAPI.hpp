#pragma once
// The interface of a serializer of objects of type T: `serialize` writes an object (passed as In)
// as data frames of the message being written on a message stream, `deserialize` rebuilds it (as
// Out) from the frames of a received, complete message. Two instantiations are used:
//   SerializerAPI<exchange::Routing, exchange::Routing, exchange::Routing>            routing
//   SerializerAPI<exchange::Message, boost::shared_ptr<exchange::Message const>,
//                 boost::shared_ptr<exchange::Message const>>                         messages
// A message serializer's type() is the concrete message class, never the base class.
//
// Frame indexes are unsigned 64-bit (std::uint64_t), the index type of message::Message.
//
// Thread safety: implementations are stateless after construction; both operations may run on
// any number of threads at once.

#include "foundation/message_services/transport/layers/serialization/SerializationContext.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializerBase.hpp"

#include "foundation/message_services/transport/layers/message/Message.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

namespace foundation::msg_svc::transport::layers::serialization {

class Registry;

template <class T, class In, class Out>
class SerializerAPI : public SerializerBase {
 public:
  using ObjectType = T;
  using InType = In;
  using OutType = Out;

  SerializerAPI(const SerializerAPI& other) = default;
  ~SerializerAPI() override = default;

  /// Writes `object` through `stream->writeFrame` as data frames of the message being written on
  /// `streamID`, numbered from `frameIndex`; returns the index the next frame of that message must
  /// take. Whatever the stream or the object's encoding throws passes to the caller.
  virtual std::uint64_t serialize(const In& object, unsigned streamID, std::uint64_t frameIndex,
                                       const std::shared_ptr<message::MessageStream>& stream,
                                       const std::shared_ptr<const Registry>& registry,
                                       const SerializationContext& context) const = 0;

  /// Rebuilds the object from the frame at `frameIndex` of the received, complete `message` (and
  /// the frames after it when the format has more). It may take frames out of the message.
  virtual Out deserialize(std::uint64_t frameIndex, const std::unique_ptr<message::Message>& message,
                          const std::shared_ptr<const Registry>& registry,
                          const SerializationContext& context) const = 0;

 protected:
  SerializerAPI(std::string tag, const std::type_info& type, WireVersion wireVersion)
      : SerializerBase(std::move(tag), type, std::move(wireVersion), &typeid(SerializerAPI)) {}
};

}  // namespace foundation::msg_svc::transport::layers::serialization
