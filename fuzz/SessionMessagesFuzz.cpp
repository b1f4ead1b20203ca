// Fuzz target: the read paths of the session message serializers.
//
// The input is the data of a root frame. It is handed, as the root frame of a received message,
// to the deserializer of each session message (HelloMessage, HelloReply, ErrorMessage,
// PingMessage, TerminateMessage). Each must give its message (or null, for the hello messages)
// or the documented value-conversion error, nothing else. A message read must write and read
// back to an equal message, and its debug text form must be writable.

#include "foundation/message_services/transport/layers/session/ErrorMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloReplySerializer.hpp"
#include "foundation/message_services/transport/layers/session/PingMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessageSerializer.hpp"

#include "fuzz/FuzzCheck.hpp"
#include "platform/carrier/framing/FrameType.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace {

namespace framing = foundation::vorant::carrier::framing;
namespace message = foundation::msg_svc::transport::layers::message;
namespace session = foundation::msg_svc::transport::layers::session;
using foundation::msg_svc::exchange::Message;
using foundation::msg_svc::transport::layers::serialization::SerializationContext;

// A received message of the control stream whose frame 1 is the root frame holding `payload`.
std::unique_ptr<message::Message> receivedMessage(const std::string& tag, std::string_view payload) {
  auto received = std::make_unique<message::Message>(2, tag, 7, "");
  received->append(
      std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 2, tag, framing::DataBlock::copyOf(payload), 1));
  received->close();
  return received;
}

template <class M, class Serializer>
void readWith(std::string_view payload, bool mayBeNull) {
  static const Serializer serializer;
  const SerializationContext context(true);
  auto received = receivedMessage(serializer.tag(), payload);
  boost::shared_ptr<const Message> read;
  try {
    read = serializer.deserialize(1, received, nullptr, context);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("invalid conversion: "));
    return;
  }
  FUZZ_CHECK(!received->frame(1));  // the root frame was taken out
  if (!read) {
    FUZZ_CHECK(mayBeNull);
    return;
  }
  const auto* typed = dynamic_cast<const M*>(read.get());
  FUZZ_CHECK(typed != nullptr);
  const boost::shared_ptr<const M> back = M::fromJson(typed->toJson());
  FUZZ_CHECK(back);
  FUZZ_CHECK(*back == *read);
  std::ostringstream text;
  read->toString(text, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  readWith<session::HelloMessage, session::HelloMessageSerializer>(payload, true);
  readWith<session::HelloReply, session::HelloReplySerializer>(payload, true);
  readWith<session::ErrorMessage, session::ErrorMessageSerializer>(payload, false);
  readWith<session::PingMessage, session::PingMessageSerializer>(payload, false);
  readWith<session::TerminateMessage, session::TerminateMessageSerializer>(payload, false);
  return 0;
}
