#pragma once
// A small message protocol for the end-to-end tests of the session layer: protocol "test.Text"
// version (1, 0) with one message kind, `TextMessage` (a text), serialized as one tagged frame
// (type 26, tag "test:TextMessage") holding the text. A TextMessage delivered at a plain queue
// calls the process's delivery hook with the message and its routing.
//
// `TextQueue` is a queue of the process exchange under a name, delivering on a thread of its own
// until it goes.
//
// Thread safety: the hook may be set from any thread; it runs on the delivering queue's thread.

#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"
#include "platform/exchange/DefaultMessageQueue.hpp"
#include "platform/exchange/Message.hpp"
#include "platform/exchange/Routing.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <functional>
#include <string>
#include <thread>

namespace lt_test {

namespace session = foundation::msg_svc::transport::layers::session;
namespace exchange = foundation::msg_svc::exchange;

class TextMessage : public exchange::Message {
 public:
  using Hook = std::function<void(const TextMessage& message, const exchange::Routing& routing)>;

  explicit TextMessage(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

  boost::shared_ptr<const exchange::Reply> deliver(const exchange::Routing& routing) const override;
  std::ostream& toString(std::ostream& os, int indent) const override;

  /// Replaces the process's delivery hook (empty: deliveries are dropped).
  static void setDeliveryHook(Hook hook);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::string text_;
};

class TextMessageSerializer : public session::MessageSerializer {
 public:
  static const std::string frameTag;  ///< "test:TextMessage"
  TextMessageSerializer();
  std::uint64_t serialize(const boost::shared_ptr<const exchange::Message>& message, unsigned streamID,
                          std::uint64_t frameIndex,
                          const std::shared_ptr<foundation::msg_svc::transport::layers::message::MessageStream>& stream,
                          const std::shared_ptr<const foundation::msg_svc::transport::layers::serialization::Registry>&,
                          const foundation::msg_svc::transport::layers::serialization::SerializationContext&)
      const override;
  boost::shared_ptr<const exchange::Message> deserialize(
      std::uint64_t frameIndex,
      const std::unique_ptr<foundation::msg_svc::transport::layers::message::Message>& message,
      const std::shared_ptr<const foundation::msg_svc::transport::layers::serialization::Registry>&,
      const foundation::msg_svc::transport::layers::serialization::SerializationContext&) const override;
};

/// "test.Text".
extern const std::string textProtocolName;

/// Registers "test.Text" in the process's protocol registry (once; later calls do nothing).
void registerTextProtocol();

/// The configuration that offers "test.Text" version (1, 0).
session::MessageProtocolConfig textProtocolConfig();

/// A plain queue of the process exchange, delivering on its own thread until destroyed.
class TextQueue {
 public:
  explicit TextQueue(std::string name);
  ~TextQueue();
  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  boost::shared_ptr<exchange::DefaultMessageQueue> queue_;
  std::thread thread_;
};

}  // namespace lt_test
