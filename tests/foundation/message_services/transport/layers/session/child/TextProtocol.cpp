/*
 * Supplies a one-message text protocol and a self-delivering queue for tests. Once the initializer
 * is registered, negotiating version (1, 0) puts the serializer into the given registry, which
 * then turns a message into a single tagged text frame and back. Delivery ends in one process-wide
 * hook guarded by a mutex, so tests that set it share it. A queue joins the process exchange by
 * name and runs its deliveries on a thread that its destructor stops.
 */
#include "tests/foundation/message_services/transport/layers/session/child/TextProtocol.hpp"

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "platform/exchange/DefaultExchange.hpp"
#include "platform/exchange/ExchangeApi.hpp"

#include <mutex>
#include <ostream>
#include <stdexcept>

namespace lt_test {

namespace {

std::mutex hookMutex;
TextMessage::Hook hook;

}  // namespace

// Copies the hook under the lock but calls it after release, so a hook may itself call
// setDeliveryHook without deadlocking on the non-recursive mutex. A replacement made meanwhile
// affects later deliveries, not the call already running.
boost::shared_ptr<const exchange::Reply> TextMessage::deliver(const exchange::Routing& routing) const {
  Hook copy;
  {
    std::lock_guard lock(hookMutex);
    copy = hook;
  }
  if (copy) copy(*this, routing);
  return nullptr;
}

std::ostream& TextMessage::toString(std::ostream& os, int indent) const {
  exchange::Message::toString(os, indent);
  return os << " text=" << text_;
}

void TextMessage::setDeliveryHook(Hook newHook) {
  std::lock_guard lock(hookMutex);
  hook = std::move(newHook);
}

// The cast is unchecked, so `other` must already be known to be a TextMessage.
bool TextMessage::protectedEquals(const exchange::Message& other) const {
  return text_ == static_cast<const TextMessage&>(other).text_;
}

const std::string TextMessageSerializer::frameTag = "test:TextMessage";

TextMessageSerializer::TextMessageSerializer() : session::MessageSerializer(frameTag, typeid(TextMessage), {1, 0}) {}

std::uint64_t TextMessageSerializer::serialize(
    const boost::shared_ptr<const exchange::Message>& message, unsigned streamID, std::uint64_t frameIndex,
    const std::shared_ptr<foundation::msg_svc::transport::layers::message::MessageStream>& stream,
    const std::shared_ptr<const foundation::msg_svc::transport::layers::serialization::Registry>&,
    const foundation::msg_svc::transport::layers::serialization::SerializationContext&) const {
  // The reference cast throws std::bad_cast for any other message type instead of writing a wrong
  // frame.
  const auto& text = dynamic_cast<const TextMessage&>(*message);
  return session::SessionMessageWire::writeTextFrame(text.text(), frameTag, streamID, frameIndex, stream);
}

boost::shared_ptr<const exchange::Message> TextMessageSerializer::deserialize(
    std::uint64_t frameIndex, const std::unique_ptr<foundation::msg_svc::transport::layers::message::Message>& message,
    const std::shared_ptr<const foundation::msg_svc::transport::layers::serialization::Registry>&,
    const foundation::msg_svc::transport::layers::serialization::SerializationContext&) const {
  return boost::shared_ptr<const exchange::Message>(
      new TextMessage(session::SessionMessageWire::takeFrameText(frameIndex, message)));
}

const std::string textProtocolName = "test.Text";

void registerTextProtocol() {
  static std::once_flag once;
  std::call_once(once, [] {
    session::ProtocolRegistry::getRegistry()->registerProtocolInitializer(
        textProtocolName,
        [](const std::shared_ptr<foundation::msg_svc::transport::layers::serialization::Registry>& registry,
           const std::pair<unsigned int, unsigned int>& version,
           const std::unordered_map<std::string, std::string>&) -> std::pair<unsigned int, unsigned int> {
          // Only the exact pair matches: (1, 1) gets notInstalledVersion and leaves the registry
          // untouched.
          if (version != std::pair<unsigned int, unsigned int>{1, 0}) {
            return foundation::msg_svc::transport::layers::serialization::Registry::notInstalledVersion;
          }
          registry->insert(std::make_shared<const TextMessageSerializer>());
          return version;
        },
        [] { return std::vector<session::FeatureRequest>{}; });
  });
}

session::MessageProtocolConfig textProtocolConfig() { return session::MessageProtocolConfig(textProtocolName, {1, 0}, {}); }

TextQueue::TextQueue(std::string name)
    : name_(std::move(name)),
      queue_(boost::shared_ptr<exchange::DefaultMessageQueue>(
          new exchange::DefaultMessageQueue(exchange::ExchangeApi::defaultInstance()))) {
  // Throwing here is possible without cleanup of the thread, because it starts only after the name
  // has been claimed.
  if (!exchange::ExchangeApi::instance()->addQueue(name_, queue_)) {
    throw std::logic_error("queue name taken: " + name_);
  }
  thread_ = std::thread([queue = queue_] { queue->deliverMessages(); });
}

TextQueue::~TextQueue() {
  // The name goes first, so the exchange no longer lists a queue that is ending. The join comes
  // last and relies on terminate making deliverMessages return.
  exchange::ExchangeApi::instance()->removeQueue(name_);
  queue_->terminate();
  thread_.join();
}

}  // namespace lt_test
