#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"

#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"
#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"
#include "platform/carrier/common/FastLogger.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/framing/HandOffBlockPool.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/core/demangle.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace foundation::msg_svc::transport::layers::serialization {

namespace level = foundation::log::level;
namespace framing = foundation::vorant::carrier::framing;
using exchange::Address;
using exchange::Envelope;
using exchange::Routing;
using foundation::vorant::common::Severity;
using foundation::vorant::common::TransportException;

namespace {

const std::string emptyTag;

// Streams a message's debug text (indent 0), or "null".
struct Printed {
  const exchange::Message* message;
  friend std::ostream& operator<<(std::ostream& os, const Printed& printed) {
    if (printed.message == nullptr) return os << "null";
    return printed.message->toString(os, 0);
  }
};

// Ends the calling thread's message on the stream when a serializer fails before its end frame,
// so that no later frame of the thread carries that message's ID.
struct MessageWrite {
  message::MessageStream& stream;
  ~MessageWrite() { stream.endMessageWrite(); }
};

// Distinct for every stream object of the process (a thread's kept write state names it).
std::atomic<std::uint64_t> streamSerials{0};

// The registry (and the server's real name) the thread wrote with last: the stream and the
// generation of that stream's state they were copied at. A thread that writes on one stream
// again and again copies them (state lock, reference counts) only when `setRegistry` or
// `setServerRealName` has replaced them since.
struct KeptWriteState {
  std::uint64_t stream = 0;  // 0: none (serials start at 1)
  std::uint64_t generation = 0;
  std::shared_ptr<const Registry> registry;
  std::shared_ptr<const std::string> serverRealName;
  bool routingSerializer = false;
  // The message class written last and its serializer (one of `registry`'s).
  const std::type_info* messageType = nullptr;
  const SerializationStream::MessageSerializer* serializer = nullptr;
};
[[gnu::tls_model("initial-exec")]] thread_local KeptWriteState keptWriteState;

}  // namespace

// The registry (and for an alias stream the server's real name) one write works with: the
// thread's kept ones when they are still this stream's, else copies made under the state lock.
// They are taken out of the thread's keeping for the write, so that a write the serializers make
// meanwhile on this thread (on any stream) cannot release them, and are kept again when the
// write ends.
class SerializationStream::WriteState {
 public:
  explicit WriteState(const SerializationStream& stream) : serial_(stream.serial_) {
    KeptWriteState& kept = keptWriteState;
    const std::uint64_t generation = stream.registryGeneration_.load(std::memory_order_acquire);
    if (kept.stream == serial_ && kept.generation == generation) {
      kept.stream = 0;
      registry_ = std::move(kept.registry);
      serverRealName_ = std::move(kept.serverRealName);
      routingSerializer_ = kept.routingSerializer;
      messageType_ = kept.messageType;
      serializer_ = kept.serializer;
      generation_ = generation;
      return;
    }
    const std::lock_guard<std::mutex> lock(stream.stateMutex_);
    registry_ = stream.registry_;
    if (stream.hasAliases_) serverRealName_ = stream.serverRealName_;
    routingSerializer_ = stream.routingSerializerFound_;
    generation_ = stream.registryGeneration_.load(std::memory_order_relaxed);
  }
  ~WriteState() {
    KeptWriteState& kept = keptWriteState;
    kept.stream = serial_;
    kept.generation = generation_;
    kept.routingSerializer = routingSerializer_;
    kept.messageType = messageType_;
    kept.serializer = serializer_;
    // May release what was kept before, outside any lock.
    kept.registry = std::move(registry_);
    kept.serverRealName = std::move(serverRealName_);
  }
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;

  const std::shared_ptr<const Registry>& registry() const { return registry_; }
  bool routingSerializer() const { return routingSerializer_; }
  /// Null unless the stream has aliases.
  const std::shared_ptr<const std::string>& serverRealName() const { return serverRealName_; }
  /// The registry's serializer of `message` (throws as privateLookupSerializer); looked up only
  /// when the thread wrote a message of another class last.
  const MessageSerializer* serializer(const exchange::Message& message) {
    const std::type_info& type = typeid(message);
    if (messageType_ == nullptr || *messageType_ != type) {
      serializer_ = privateLookupSerializer(registry_, message);
      messageType_ = &type;
    }
    return serializer_;
  }

 private:
  const std::uint64_t serial_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<const std::string> serverRealName_;
  bool routingSerializer_ = false;
  const std::type_info* messageType_ = nullptr;
  const MessageSerializer* serializer_ = nullptr;
};

// What the error guard needs to know about the operation it guards.
struct SerializationStream::Operation {
  const char* name;          // operation named in fast logger records
  const char* boostErrorID;  // error ID of a Boost system_error
  const char* stdErrorID;    // error ID of any other std::exception
  bool write;                // writes leave fast logger records

  static const Operation writeMessage;
  static const Operation writeEnvelope;
  static const Operation readMessage;
  static const Operation readEnvelope;
};

const SerializationStream::Operation SerializationStream::Operation::writeMessage{
    "writeMessage", "SerializationStream::WriteMessageBoostException", "SerializationStream::WriteMessageStdException",
    true};
const SerializationStream::Operation SerializationStream::Operation::writeEnvelope{
    "writeEnvelope", "SerializationStream::WriteEnvelopeBoostException",
    "SerializationStream::WriteEnvelopeStdException", true};
const SerializationStream::Operation SerializationStream::Operation::readMessage{
    "readMessage", "SerializationStream::readMessageBoostException", "SerializationStream::readMessageStdException",
    false};
const SerializationStream::Operation SerializationStream::Operation::readEnvelope{
    "readEnvelope", "SerializationStream::ReadEnvelopeBoostException", "SerializationStream::ReadEnvelopeStdException",
    false};

std::shared_ptr<SerializationStream> SerializationStream::create(
    const std::shared_ptr<message::MessageStream>& messageStream, const SerializationContext& context,
    const std::shared_ptr<const Registry>& registry, session::SessionType type, const std::string& clientAlias,
    const std::string& serverAlias, const std::string& aliasMonitorQueue) {
  FOUNDATION_ASSERT(static_cast<bool>(messageStream));
  FOUNDATION_ASSERT(static_cast<bool>(registry));
  FOUNDATION_ASSERT((type == session::SessionType::Client) || (clientAlias.empty() && serverAlias.empty()));
  FOUNDATION_ASSERT((clientAlias.empty() && serverAlias.empty()) || (!clientAlias.empty() && !serverAlias.empty()));
  return std::shared_ptr<SerializationStream>(
      new SerializationStream(messageStream, context, registry, type, clientAlias, serverAlias, aliasMonitorQueue));
}

SerializationStream::SerializationStream(const std::shared_ptr<message::MessageStream>& messageStream,
                                         const SerializationContext& context,
                                         const std::shared_ptr<const Registry>& registry, session::SessionType type,
                                         const std::string& clientAlias, const std::string& serverAlias,
                                         const std::string& aliasMonitorQueue)
    : messageStream_(messageStream),
      context_(context),
      clientAlias_(clientAlias),
      serverAlias_(serverAlias),
      localExchangeName_(exchange::ExchangeApi::instance()->getName()),
      aliasMonitorQueue_(clientAlias.empty() ? std::string() : aliasMonitorQueue),
      registry_(registry),
      routingSerializerFound_(privateHasRoutingSerializer(registry)),
      type_(type),
      logger_("foundation::msg_svc::transport::layers::serialization::SerializationStream"),
      fastLogger_(foundation::vorant::common::FastLogger::instance()),
      hasAliases_(!clientAlias.empty() && !serverAlias.empty()),
      serial_(streamSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

SerializationStream::~SerializationStream() = default;

// ---------------------------------------------------------------------------------------------
// Writing

void SerializationStream::writeMessage(MessagePtr&& message) {
  if (logger_.isEnabled(level::trace)) {
    logger_.log(level::trace, "SerializationStream::writeMessage(", type_, "): ", Printed{message.get()});
  }
  if (closed_.load(std::memory_order_acquire)) {
    throw TransportException("Unable to write message to closed stream.", Severity::Error,
                             "SerializationStream::ClosedStream", 0);
  }
  WriteState state(*this);
  std::uint64_t messageID = 0;
  privateGuard(Operation::writeMessage, messageID, [&] { privateWriteMessage(message, state, messageID); });
}

void SerializationStream::privateWriteMessage(const MessagePtr& message, WriteState& state, std::uint64_t& messageID) {
  if (!message) throw std::invalid_argument("Null message");
  const std::shared_ptr<const Registry>& registry = state.registry();
  const auto serializer = state.serializer(*message);
  const std::uint32_t streamID = messageStream_->threadStreamID();
  const std::string& tag = serializer->tag();
  // The message's frames leave in one write.
  const message::MessageStream::FrameStream::WriteGroup group(messageStream_->frameStream());
  const MessageWrite write{*messageStream_};
  messageID = message::sendMessageStart(messageStream_, streamID, tag, emptyTag);
  const std::uint64_t end = serializer->serialize(message, streamID, 1, messageStream_, registry, context_);
  message::sendMessageEnd(messageStream_, streamID, end, tag, context_.sendEndMsgName());
}

void SerializationStream::writeEnvelope(const Envelope& envelope) {
  if (closed_.load(std::memory_order_acquire)) {
    throw TransportException("Unable to write envelope to closed stream.", Severity::Error,
                             "SerializationStream::ClosedStream", 0);
  }
  // The registry and, for the alias rewriting, the server's name: without the state lock while
  // they are the ones this thread wrote with last.
  WriteState state(*this);
  const std::shared_ptr<const Registry>& registry = state.registry();
  const bool routingSerializer = state.routingSerializer();
  const std::shared_ptr<const std::string>& serverRealName = state.serverRealName();
  const MessagePtr& message = envelope.getMessage();
  if (logger_.isEnabled(level::trace)) {
    logger_.log(level::trace, "SerializationStream::writeEnvelope(", type_, "): ", Printed{message.get()});
  }

  std::uint64_t messageID = 0;
  privateGuard(Operation::writeEnvelope, messageID, [&] {
    if (!message) throw std::invalid_argument("Envelope without message");
    // Every lookup and the routing text come before the start frame, so that a failure leaves
    // nothing of the envelope on the wire, and the write lock covers the frame writes alone.
    const auto serializer = state.serializer(*message);
    if (!routingSerializer) privateMissingRoutingSerializer();
    const std::uint32_t streamID =
        envelope.getStreamID() != 0 ? envelope.getStreamID() : messageStream_->threadStreamID();
    const Routing& routing = envelope.getRouting();
    RoutingSerializer::TextBuffer routingBuffer;
    std::string routingSpill;
    const std::string_view routingText =
        serverRealName ? RoutingSerializer::writeText(*serverRealName, routing.getDestination().getQueueName(),
                                                      clientAlias_, routing.getSource().getQueueName(),
                                                      routing.getID(), routing.getRequestReply(), routingBuffer,
                                                      routingSpill)
                       : RoutingSerializer::writeText(routing, routingBuffer, routingSpill);
    const std::string& tag = serializer->tag();

    // Only this thread writes on its own stream ID, and the write group hands the envelope's
    // frames to the carrier in one go: writers on their own stream IDs need no lock. Writers of
    // an envelope's explicit stream ID take turns, so that no frame of another message on that
    // stream ID comes between, however large the message.
    std::unique_lock<std::mutex> lock(writeMutex_, std::defer_lock);
    if (envelope.getStreamID() != 0) lock.lock();
    // The envelope's frames leave in one write.
    const message::MessageStream::FrameStream::WriteGroup group(messageStream_->frameStream());
    const MessageWrite write{*messageStream_};
    // The start and routing frames go to the write group in one call.
    const auto routingFrame = RoutingSerializer::frameParts(routingText, streamID, 1);
    messageID = message::sendMessageStart(messageStream_, streamID, tag, emptyTag, {&routingFrame, 1});
    const std::uint64_t end = serializer->serialize(message, streamID, 2, messageStream_, registry, context_);
    message::sendMessageEnd(messageStream_, streamID, end, tag, context_.sendEndMsgName());
  });
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class Handler>
void SerializationStream::privateReadHandler(
    Handler&& handler, void (SerializationStream::*step)(const Handler&, std::unique_ptr<message::Message>&&, bool),
    bool all, BatchEndHandler&& batchEnded) {
  if (!handler) throw std::invalid_argument("Empty ReadAsyncHandler");
  message::MessageStream::ReadHandler reader = [self = shared_from_this(), handler = std::move(handler), step](
                                                   std::unique_ptr<message::Message>&& message, bool canceled) {
    ((*self).*step)(handler, std::move(message), canceled);
  };
  if (all) {
    messageStream_->readAllMessagesBatched(std::move(reader), std::move(batchEnded));
  } else {
    messageStream_->readMessageAsync(std::move(reader));
  }
}

void SerializationStream::readMessageAsync(MessageHandler&& handler) {
  privateReadHandler<MessageHandler>(std::move(handler), &SerializationStream::privateReadMessage, false);
}

void SerializationStream::readEnvelopeAsync(EnvelopeHandler&& handler) {
  privateReadHandler<EnvelopeHandler>(std::move(handler), &SerializationStream::privateReadEnvelope, false);
}

void SerializationStream::readAllEnvelopes(EnvelopeHandler&& handler) {
  privateReadHandler<EnvelopeHandler>(std::move(handler), &SerializationStream::privateReadEnvelope, true);
}

void SerializationStream::readAllOwnedEnvelopes(OwnedEnvelopeHandler&& handler) {
  readAllOwnedEnvelopes(std::move(handler), {});
}

void SerializationStream::readAllOwnedEnvelopes(OwnedEnvelopeHandler&& handler, BatchEndHandler&& batchEnded) {
  privateReadHandler<OwnedEnvelopeHandler>(std::move(handler), &SerializationStream::privateReadEnvelope, true,
                                           std::move(batchEnded));
}

namespace {

// A future of the object that `read` delivers to the handler it is given: null when cancelled,
// a broken promise when the handler is dropped.
template <class T, class Read>
std::future<T> futureOf(Read&& read) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  read([promise](T&& object, bool canceled) { promise->set_value(canceled ? T() : std::move(object)); });
  return future;
}

}  // namespace

std::future<SerializationStream::MessagePtr> SerializationStream::readMessage() {
  return futureOf<MessagePtr>([this](MessageHandler&& handler) { readMessageAsync(std::move(handler)); });
}

std::future<SerializationStream::EnvelopePtr> SerializationStream::readEnvelope() {
  return futureOf<EnvelopePtr>([this](EnvelopeHandler&& handler) { readEnvelopeAsync(std::move(handler)); });
}

void SerializationStream::privateReadMessage(const MessageHandler& handler, std::unique_ptr<message::Message>&& message,
                                             bool canceled) {
  if (canceled || !message) {
    logger_.log(level::trace, "SerializationStream::privateReadMessage(", type_, "): canceled");
    handler(MessagePtr(), true);
    return;
  }
  const std::shared_ptr<const Registry>& registry = privateReadRegistry();
  std::uint64_t messageID = message->messageID();
  privateGuard(Operation::readMessage, messageID, [&] {
    MessagePtr object = privateDeserializeMessage(registry, message);
    logger_.log(level::trace, "SerializationStream::privateReadMessage(", type_, "): ", Printed{object.get()});
    handler(std::move(object), false);
  });
}

template <class Handler>
void SerializationStream::privateReadEnvelope(const Handler& handler, std::unique_ptr<message::Message>&& message,
                                              bool canceled) {
  if (canceled || !message) {
    logger_.log(level::trace, "SerializationStream::privateReadEnvelope(", type_, "): canceled");
    handler({}, true);
    return;
  }
  const std::shared_ptr<const Registry>& registry = privateReadRegistry();
  std::uint64_t messageID = message->messageID();
  privateGuard(Operation::readEnvelope, messageID, [&] {
    if (message->routing() == 0) {
      throw TransportException("Unable to find routing frame within message read from the wire.", Severity::Error,
                               "SerializationStream::MissingRoutingFrame", 0);
    }
    // The routing is built straight in its shared block: it dies on the thread of the queue that
    // delivers the envelope, and its block, and the envelope's, come from the pool made for such
    // hand-offs.
    if (!readRoutingSerializer_) privateMissingRoutingSerializer();
    std::shared_ptr<const Routing> routing = RoutingSerializer::deserializeShared(message->routing(), message);
    MessagePtr object = privateDeserializeMessage(registry, message);
    if (hasAliases_) {
      routing = std::allocate_shared<const Routing>(framing::HandOffBlockPool::Allocator<Routing>(),
                                                    privateTranslateIncoming(*routing));
    }
    if (logger_.isEnabled(level::trace)) {
      logger_.log(level::trace, "SerializationStream::privateReadEnvelope(", type_, "): ", Printed{object.get()});
    }
    if constexpr (std::is_same_v<Handler, OwnedEnvelopeHandler>) {
      Envelope envelope(std::move(object), std::move(routing), std::uint32_t{0});
      handler(&envelope, false);
    } else {
      handler(boost::allocate_shared<const Envelope>(framing::HandOffBlockPool::Allocator<Envelope>(),
                                                     std::move(object), std::move(routing), std::uint32_t{0}),
              false);
    }
  });
}

SerializationStream::MessagePtr SerializationStream::privateDeserializeMessage(
    const std::shared_ptr<const Registry>& registry, const std::unique_ptr<message::Message>& message) const {
  const std::uint64_t root = message->root();
  if (root == 0) {
    throw TransportException("Unable to find root message frame within message read from the wire.",
                             Severity::Error, "SerializationStream::MissingRootFrame", 0);
  }
  const auto* frame = framing::frameCast<framing::TaggedFrame>(message->frame(root).get());
  if (frame == nullptr) throw std::bad_cast();
  return privateLookupSerializer(registry, frame->tag())->deserialize(root, message, registry, context_);
}

Routing SerializationStream::privateTranslateIncoming(const Routing& routing) const {
  const std::string& queue = routing.getDestination().getQueueName();
  bool toMonitor = false;
  {
    const std::lock_guard<std::mutex> lock(stateMutex_);
    toMonitor = queue == serverRealQueue_;
  }
  return Routing(Address(localExchangeName_, toMonitor ? aliasMonitorQueue_ : queue),
                 Address(serverAlias_, routing.getSource().getQueueName()), routing.getID(),
                 routing.getRequestReply());
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool SerializationStream::privateHasRoutingSerializer(const std::shared_ptr<const Registry>& registry) {
  return registry && registry->find<RoutingSerializer>(typeid(Routing)) != nullptr;
}

void SerializationStream::privateMissingRoutingSerializer() {
  throw TransportException("No serializer registered for Routing message component", Severity::Fatal,
                           "SerializationStream::MissingRoutingSerializer", 0);
}

const SerializationStream::MessageSerializer* SerializationStream::privateLookupSerializer(
    const std::shared_ptr<const Registry>& registry, const std::string& tag) {
  const auto* serializer = registry->findPointer<MessageSerializer>(tag);
  if (!serializer) {
    throw TransportException("Unknown message type: " + tag, Severity::Error,
                             "SerializationStream::MissingReadSerializer", 0);
  }
  return serializer;
}

const SerializationStream::MessageSerializer* SerializationStream::privateLookupSerializer(
    const std::shared_ptr<const Registry>& registry, const exchange::Message& message) {
  const std::type_info& type = typeid(message);
  const auto* serializer = registry->findPointer<MessageSerializer>(type);
  if (!serializer) {
    throw TransportException("Unknown message type: " + boost::core::demangle(type.name()), Severity::Error,
                             "SerializationStream::MissingWriteSerializer", 0);
  }
  return serializer;
}

// ---------------------------------------------------------------------------------------------
// Error guard

template <class Body>
void SerializationStream::privateGuard(const Operation& operation, std::uint64_t& messageID, Body&& body) {
  const auto record = [&](const char* kind, const char* text) {
    if (!operation.write) return;
    const auto saved = fastLogger_->save(text);
    fastLogger_->log("SerializationStream", operation.name, kind, *saved);
  };
  try {
    body();
  } catch (TransportException& e) {
    e.setMessageID(messageID);
    record("TransportException", e.what());
    messageStream_->reportError(e);
  } catch (const boost::system::system_error& e) {
    const TransportException report(e.what(), Severity::Error, operation.boostErrorID, messageID);
    record("system_error", report.what());
    messageStream_->reportError(report);
  } catch (const std::exception& e) {
    const TransportException report(e.what(), Severity::Error, operation.stdErrorID, messageID);
    record("std::exception", report.what());
    messageStream_->reportError(report);
  }
}

// ---------------------------------------------------------------------------------------------
// State

std::shared_ptr<const Registry> SerializationStream::privateRegistry() const {
  const std::lock_guard<std::mutex> lock(stateMutex_);
  return registry_;
}

std::shared_ptr<const Registry> SerializationStream::registry() const { return privateRegistry(); }

const std::shared_ptr<const Registry>& SerializationStream::privateReadRegistry() {
  if (registryGeneration_.load(std::memory_order_acquire) != readGeneration_) {
    std::shared_ptr<const Registry> previous;
    {
      const std::lock_guard<std::mutex> lock(stateMutex_);
      previous = std::exchange(readRegistry_, registry_);
      readRoutingSerializer_ = routingSerializerFound_;
      readGeneration_ = registryGeneration_.load(std::memory_order_relaxed);
    }
    // `previous` may be the last owner: it is released here, outside the lock.
  }
  return readRegistry_;
}

void SerializationStream::setRegistry(const std::shared_ptr<const Registry>& registry) {
  if (!registry) throw std::invalid_argument("Null registry");
  const bool found = privateHasRoutingSerializer(registry);
  std::shared_ptr<const Registry> previous;
  {
    const std::lock_guard<std::mutex> lock(stateMutex_);
    previous = std::exchange(registry_, registry);
    routingSerializerFound_ = found;
    registryGeneration_.fetch_add(1, std::memory_order_release);
  }
  // `previous` may be the last owner: it is released here, outside the lock.
}

void SerializationStream::setServerRealName(const std::string& serverRealName, const std::string& serverRealQueue) {
  auto name = std::make_shared<const std::string>(serverRealName);
  const std::lock_guard<std::mutex> lock(stateMutex_);
  name.swap(serverRealName_);
  serverRealQueue_ = serverRealQueue;
  registryGeneration_.fetch_add(1, std::memory_order_release);
}

std::future<bool> SerializationStream::flush(bool close) {
  closed_.exchange(close, std::memory_order_acq_rel);
  return messageStream_->flush();
}

std::shared_future<void> SerializationStream::terminate() { return messageStream_->terminate(); }

std::uint64_t SerializationStream::errorCount() const { return messageStream_->errorCount(); }

}  // namespace foundation::msg_svc::transport::layers::serialization
