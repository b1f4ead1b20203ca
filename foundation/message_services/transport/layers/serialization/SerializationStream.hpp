#pragma once
// The message pipe of one connection as the session layer sees it: turns exchange messages and
// envelopes into serialized messages of a message stream and back, with the serializers of its
// registry. Owned by the connection's transport monitor; it owns the message stream below it.
//
// Wire layout of one serialized message on stream ID s (index = frame index in the message):
//   0        start frame: message name = the serializer's tag, empty tag, a new message ID
//   1        routing frame (envelopes only): StringFrame type 25, the routing as JSON
//   2 (1)    the serializer's frames for an envelope (a message); the first is the root frame,
//            a TaggedFrame type 26 whose tag is the serializer's tag
//   last     end frame: the index after the last frame; the message name repeated only when
//            the context's sendEndMsgName() is true
//
// Aliases: a client stream created with a client alias A and a server alias S (both or neither;
// only a client stream has them) rewrites every routing that crosses it. Outgoing envelopes are
// addressed to the server's real exchange (empty until `setServerRealName`) and come from A;
// incoming envelopes come from S, are addressed to the local exchange, and a destination queue
// equal to the server's real monitor queue becomes the alias monitor queue. Queue names are
// otherwise kept.
//
// Failures: a write to a closed stream throws TransportException "SerializationStream::
// ClosedStream" to the caller. Every other failure of a write or a read (missing serializer,
// missing frame, a serializer's exception) is reported to the message stream's `reportError`
// as a TransportException carrying the message ID, and the operation returns normally: nothing
// more is written for that message, and the read handler is not called for it (a future of
// `readMessage`/`readEnvelope` then ends with std::future_error broken_promise; `readAllEnvelopes`
// goes on with the next message).
//
// Thread safety: every member may be called from any thread. `writeMessage` and `writeEnvelope`
// write on the calling thread's own stream ID without a lock: each message's frames are handed to
// the carrier together by one write group (FrameStream::WriteGroup), so that no other writer's
// frame comes between them, and carry that message's ID. An envelope with a stream ID of its own
// is written under the write lock, one such envelope at a time. Read handlers run on the
// carrier's I/O threads, never inline in the registering call except when the message stream is
// already cancelled (then the handler runs at once with (null, true)). The state lock guards
// the registry pointer and the server's real names and is never held while frames are written;
// when both are taken the write lock comes first. A write or read works with the registry it
// copied at its start, so `setRegistry` affects only later operations. Reads keep their copy
// from one message to the next and take the state lock only when `setRegistry` has replaced
// the registry since (one atomic load per message otherwise); that copy keeps a replaced
// registry alive until the next message is read or the stream is destroyed. Each writing thread
// keeps the registry and server name it wrote with last (and that registry's serializer of the
// message class it wrote last, so that a run of one class looks it up once) and takes the state
// lock for them only when `setRegistry` or `setServerRealName` has replaced them since, or when
// the thread wrote on another stream meanwhile (one atomic load per write otherwise); that copy
// keeps a replaced registry, or that of a destroyed stream, alive until the thread's next write
// or its end.

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationContext.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializerAPI.hpp"
#include "foundation/message_services/transport/layers/session/SessionType.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/Message.hpp"
#include "platform/exchange/Routing.hpp"
#include "platform/log/Logger.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace foundation::vorant::common {
class FastLogger;
}  // namespace foundation::vorant::common

namespace foundation::msg_svc::transport::layers::serialization {

class RoutingSerializer;

class SerializationStream : public std::enable_shared_from_this<SerializationStream> {
 public:
  using MessagePtr = boost::shared_ptr<const exchange::Message>;
  using EnvelopePtr = boost::shared_ptr<const exchange::Envelope>;
  /// Serializer interface of exchange messages.
  using MessageSerializer = SerializerAPI<exchange::Message, MessagePtr, MessagePtr>;
  /// (message, false) for a received message, (null, true) when the read was cancelled.
  using MessageHandler = std::function<void(MessagePtr&&, bool)>;
  /// (envelope, false) for a received envelope, (null, true) when the read was cancelled.
  using EnvelopeHandler = std::function<void(EnvelopePtr&&, bool)>;
  /// (envelope, false) for a received envelope that the handler may take over (move from) during
  /// the call; (null, true) when the read was cancelled.
  using OwnedEnvelopeHandler = std::function<void(exchange::Envelope*, bool)>;
  /// Told that the handler has been given every envelope of one go (see readAllOwnedEnvelopes).
  using BatchEndHandler = message::MessageStream::BatchEndHandler;

  /// The only way to make a stream. Fatal assertions (programming errors): `messageStream` and
  /// `registry` are set; only a client has aliases; both aliases are given or neither.
  /// The local exchange's name is taken from `exchange::ExchangeApi::instance()` now.
  static std::shared_ptr<SerializationStream> create(const std::shared_ptr<message::MessageStream>& messageStream,
                                                     const SerializationContext& context,
                                                     const std::shared_ptr<const Registry>& registry,
                                                     session::SessionType type, const std::string& clientAlias,
                                                     const std::string& serverAlias,
                                                     const std::string& aliasMonitorQueue);

  SerializationStream(const SerializationStream&) = delete;
  SerializationStream& operator=(const SerializationStream&) = delete;
  ~SerializationStream();

  /// Writes one message without routing on the calling thread's stream ID. The frames are handed
  /// to the message stream before the call returns (the carrier sends them later; `flush` waits
  /// for that). Throws TransportException "SerializationStream::ClosedStream" after `flush(true)`.
  void writeMessage(MessagePtr&& message);

  /// Writes the envelope's message with its routing, on the envelope's stream ID or, when that is
  /// 0, the calling thread's; all its frames leave together (under the write lock for the
  /// envelope's own stream ID). An envelope
  /// without message is reported as a failure like any other. Throws TransportException
  /// "SerializationStream::ClosedStream" after `flush(true)`.
  void writeEnvelope(const exchange::Envelope& envelope);

  // Reading. Each read registers one reader with the message stream below; the message stream
  // owns the handler (and, through it, a shared pointer to this stream) until it is called.
  // Handlers run on the carrier pool's threads, never inline in the registering call, except on
  // a message stream that is already cancelled: then the handler runs at once, in the calling
  // thread, with (null, true). The end of the connection or `terminate()` cancels a pending read:
  // its handler is called once with (null, true). A message that cannot be read is reported
  // (see above) and its handler is not called. Registration throws std::invalid_argument
  // "Empty ReadAsyncHandler" for an empty handler and std::bad_weak_ptr for a stream that is no
  // longer owned by a shared pointer.

  /// The next message, as a future: the message; null when the read was cancelled; a
  /// std::future_error (broken_promise) when the message could not be read.
  std::future<MessagePtr> readMessage();
  /// The next message to `handler(message, canceled)`.
  void readMessageAsync(MessageHandler&& handler);

  /// The next envelope, as a future: the envelope (stream ID 0, routing rewritten when the stream
  /// has aliases); null when the read was cancelled; a std::future_error (broken_promise) when
  /// the envelope could not be read.
  std::future<EnvelopePtr> readEnvelope();
  /// The next envelope to `handler(envelope, canceled)`.
  void readEnvelopeAsync(EnvelopeHandler&& handler);
  /// Every following envelope to `handler(envelope, false)`, then `handler(null, true)` once when
  /// reading ends. An envelope that cannot be read is skipped after its report. Throws
  /// std::logic_error "readAllMessages is already active" when continuous reading is on already.
  void readAllEnvelopes(EnvelopeHandler&& handler);
  /// The same for a handler that takes each envelope over: the envelope is made on the reading
  /// thread's stack for the call, not in a shared block, and lives until the handler returns.
  void readAllOwnedEnvelopes(OwnedEnvelopeHandler&& handler);
  /// The same, with `batchEnded` (may be empty) called on the handler's thread after each run
  /// of envelopes (MessageStream::readAllMessagesBatched): a handler may gather the envelopes it
  /// takes over and pass them on together at the end of the run. Not called after (null, true)
  /// but to end a run that was open when the end came (see MessageStream::readAllMessagesBatched).
  void readAllOwnedEnvelopes(OwnedEnvelopeHandler&& handler, BatchEndHandler&& batchEnded);

  /// The server's real exchange name and its real monitor queue name (alias rewriting).
  void setServerRealName(const std::string& serverRealName, const std::string& serverRealQueue);

  /// Replaces the registry as a whole; operations already under way keep the one they copied.
  /// Throws std::invalid_argument "Null registry" for an empty pointer.
  void setRegistry(const std::shared_ptr<const Registry>& registry);
  std::shared_ptr<const Registry> registry() const;

  /// `close` true refuses further writes, false allows them again; returns the message stream's
  /// flush future (true when everything written before is on the wire).
  std::future<bool> flush(bool close);

  /// The message stream's termination: reading stops, pending reads are cancelled.
  std::shared_future<void> terminate();

  std::uint64_t errorCount() const;
  std::shared_ptr<message::MessageStream> messageStream() const { return messageStream_; }
  session::SessionType type() const { return type_; }
  const SerializationContext& context() const { return context_; }
  /// Whether this stream rewrites routings (a client alias and a server alias were given).
  bool hasAliases() const { return hasAliases_; }

 private:
  SerializationStream(const std::shared_ptr<message::MessageStream>& messageStream,
                      const SerializationContext& context, const std::shared_ptr<const Registry>& registry,
                      session::SessionType type, const std::string& clientAlias, const std::string& serverAlias,
                      const std::string& aliasMonitorQueue);

  struct Operation;
  class WriteState;

  void privateWriteMessage(const MessagePtr& message, WriteState& state, std::uint64_t& messageID);
  // Registers `handler` with the message stream (continuously when `all`); `step` turns each
  // received message into the handler's object.
  template <class Handler>
  void privateReadHandler(Handler&& handler,
                          void (SerializationStream::*step)(const Handler&, std::unique_ptr<message::Message>&&, bool),
                          bool all, BatchEndHandler&& batchEnded = {});
  // Handler: EnvelopeHandler or OwnedEnvelopeHandler.
  template <class Handler>
  void privateReadEnvelope(const Handler& handler, std::unique_ptr<message::Message>&& message, bool canceled);
  void privateReadMessage(const MessageHandler& handler, std::unique_ptr<message::Message>&& message,
                          bool canceled);
  MessagePtr privateDeserializeMessage(const std::shared_ptr<const Registry>& registry,
                                       const std::unique_ptr<message::Message>& message) const;
  exchange::Routing privateTranslateIncoming(const exchange::Routing& routing) const;
  std::shared_ptr<const Registry> privateRegistry() const;
  // The registry of the reads: the one they copied last, copied again (under the state lock) only
  // once `setRegistry` has replaced it. Called by the reading handlers alone; the reference
  // stays valid until the next call.
  const std::shared_ptr<const Registry>& privateReadRegistry();
  template <class Body>
  void privateGuard(const Operation& operation, std::uint64_t& messageID, Body&& body);

  static bool privateHasRoutingSerializer(const std::shared_ptr<const Registry>& registry);
  [[noreturn]] static void privateMissingRoutingSerializer();
  // The serializers live as long as `registry`, which the caller holds.
  static const MessageSerializer* privateLookupSerializer(const std::shared_ptr<const Registry>& registry,
                                                          const std::string& tag);
  static const MessageSerializer* privateLookupSerializer(const std::shared_ptr<const Registry>& registry,
                                                          const exchange::Message& message);

  const std::shared_ptr<message::MessageStream> messageStream_;
  const SerializationContext context_;
  const std::string clientAlias_;
  const std::string serverAlias_;
  const std::string localExchangeName_;
  const std::string aliasMonitorQueue_;
  mutable std::mutex stateMutex_;
  std::shared_ptr<const Registry> registry_;
  // Whether registry_ has the Routing serializer, found when it was set (a shared registry never
  // changes), so that a write need not look it up.
  bool routingSerializerFound_ = false;
  // Counts the registries and server names set (bumped under stateMutex_), so that a read or a
  // write sees with one load whether its copy is still the stream's.
  std::atomic<std::uint64_t> registryGeneration_{1};
  // The reads' copy of registry_ and routingSerializerFound_, with the generation it was copied
  // at (0: none yet). Touched only by the read handlers, which the message stream runs one at a
  // time.
  std::shared_ptr<const Registry> readRegistry_;
  std::uint64_t readGeneration_ = 0;
  bool readRoutingSerializer_ = false;
  const session::SessionType type_;
  const foundation::log::Logger logger_;
  // Shared with the writes that copied it; never null.
  std::shared_ptr<const std::string> serverRealName_ = std::make_shared<const std::string>();
  std::string serverRealQueue_;
  std::mutex writeMutex_;
  std::atomic<bool> closed_{false};
  const std::shared_ptr<foundation::vorant::common::FastLogger> fastLogger_;
  const bool hasAliases_;
  // Distinct for every stream of the process: names the stream in a thread's kept write state.
  const std::uint64_t serial_;
};

}  // namespace foundation::msg_svc::transport::layers::serialization
