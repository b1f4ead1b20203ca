// The monitor's message handlers. Each runs on the monitor thread, one message at a time, in
// arrival order; the states and their changes are drawn in TransportMonitor.hpp.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/CancelMessage.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/StartPingMessage.hpp"
#include "foundation/message_services/transport/layers/session/StartTerminationMessage.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/exchange/BooleanReply.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/LogLevel.hpp"
#include "platform/log/ScopeTrace.hpp"

#include <boost/pointer_cast.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <sstream>

namespace foundation::msg_svc::transport::layers::session {

namespace {

TransportMonitor::ReplyPtr booleanReply(bool value) { return boost::make_shared<exchange::BooleanReply>(value); }

std::string describe(const exchange::Message& message) {
  std::ostringstream text;
  message.toString(text, 0);
  return text.str();
}

// The message's debug text is made only when the trace record is wanted.
void traceReceived(const foundation::log::Logger& logger, SessionType type, const exchange::Message& message) {
  if (logger.isEnabled(foundation::log::level::trace)) {
    logger.log(foundation::log::level::trace, type, " received: ", describe(message));
  }
}

}  // namespace

// The hello handlers install into this private copy and publish it with setRegistry only once
// negotiation succeeded. An initializer that throws halfway therefore leaves the stream on its
// former registry, and no other thread sees a half-filled one. A stream without a registry starts
// from an empty one.
std::shared_ptr<serialization::Registry> TransportMonitor::privateConnectionRegistry() const {
  const auto current = stream_->registry();
  return current ? std::make_shared<serialization::Registry>(*current) : std::make_shared<serialization::Registry>();
}

// Call this only after privateCreatePostalCarrier has succeeded: transportID() is null before
// that, and the client stores the ID from this reply as its partner's.
void TransportMonitor::privateSendHelloReply(const boost::shared_ptr<exchange::ExchangeApi>& exchangeApi,
                                             const std::vector<MessageProtocolResolution>& resolutions) {
  const auto protocols = ProtocolRegistry::getRegistry();
  auto reply = boost::make_shared<HelloReply>(exchangeApi->getName(), resolutions, transportID(),
                                              protocols->softwareName(), protocols->softwareVersion());
  exchangeApi->send(reply, privatePartnerAddress(*exchangeApi), 0);
}

template <class Step>
TransportMonitor::ReplyPtr TransportMonitor::privateHandshakeStep(const char* messageName, Step&& step) {
  // The scope's name is built only when scope records are wanted.
  std::optional<foundation::log::ScopeTrace> scope;
  // The optional is declared outside this block so that the scope record spans the whole handler,
  // including a privateTerminate at its end.
  if (logger_.isEnabled(foundation::log::level::scope)) {
    scope.emplace(logger_, std::string("TransportMonitor::operator()(") + messageName + ")");
  }
  // This check keeps the negotiation to a single run: `step` moves the state to running, so a
  // repeated hello stops here without touching the registry or the carrier. The false answer does
  // not end the monitor in this case.
  if (state() != initialized) {
    // A second hello or hello reply (only the partner can send one): the connection stays as it is.
    logger_.log(foundation::log::level::error, "TransportMonitor::operator()(", messageName, ")(", type_,
                "): ignored in state ", state());
    return booleanReply(false);
  }
  bool ok = false;
  try {
    ok = step();
  } catch (const std::exception& e) {
    // A failed negotiation still answers the waiting handshake.
    logger_.log(foundation::log::level::error, "TransportMonitor::operator()(", messageName, ")(", type_, "): ",
                e.what());
    ok = false;
  }
  // Reached for a step that answered false as well as for one that threw. The step may already
  // have set running, so the termination can start from either initialized or running. Exceptions
  // not derived from std::exception pass through without reaching this line.
  if (!ok) privateTerminate();
  return booleanReply(ok);
}

namespace {

// A null reply, or one that is not a BooleanReply, counts as false.
bool isTrue(const TransportMonitor::ReplyPtr& reply) {
  const auto answer = boost::dynamic_pointer_cast<const exchange::BooleanReply>(reply);
  return answer && answer->value();
}

}  // namespace

// An empty Routing is enough because the hello handler does not read it.
bool TransportMonitor::handshake(const HelloMessage& message) { return isTrue((*this)(message, exchange::Routing())); }

// Bypasses the queue's operator() overload, which has no way to pass `offered` and so installs
// without that limit.
bool TransportMonitor::handshake(const HelloReply& message, const std::vector<MessageProtocolConfig>& offered) {
  return isTrue(privateHandleHelloReply(message, &offered));
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const HelloMessage& message, const exchange::Routing&) {
  // The strong pointer is held for the whole handler, so the exchange cannot go away between the
  // negotiation and the reply sent inside the step.
  const auto exchangeApi = exchange_.lock();
  FOUNDATION_ASSERT(static_cast<bool>(exchangeApi));
  return privateHandshakeStep("HelloMessage", [&] {
    const auto registry = privateConnectionRegistry();
    const auto resolutions = resolveProtocolRequests(message.protocolConfigurations(), registry);
    // The order from here on matters. The registry is published and the carrier registered before
    // the hello reply leaves, because the client may use the agreed protocols as soon as it has
    // the reply. When the carrier cannot be created, no hello reply is sent and the frame
    // terminates the monitor.
    stream_->setRegistry(registry);
    privateSetState(running);
    if (!privateCreatePostalCarrier()) {
      logger_.log(foundation::log::level::error, "Error in registering transport postal carrier");
      return false;
    }
    privateSendHelloReply(exchangeApi, resolutions);
    return true;
  });
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const HelloReply& message, const exchange::Routing&) {
  return privateHandleHelloReply(message, nullptr);
}

TransportMonitor::ReplyPtr TransportMonitor::privateHandleHelloReply(const HelloReply& message,
                                                                     const std::vector<MessageProtocolConfig>* offered) {
  return privateHandshakeStep("HelloReply", [&] {
    // Stored before the state becomes running, so a thread that sees running can already read the
    // partner's ID.
    privateSetPartnerTransportID(message.senderTransportID());
    const auto registry = privateConnectionRegistry();
    // Works on the copy: if an initializer throws, setRegistry below is skipped and the frame
    // turns the exception into a false answer.
    privateInstallResolutions(message.protocolResolutions(), registry, offered);
    stream_->setRegistry(registry);
    privateSetState(running);
    return privateCreatePostalCarrier();
  });
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const PingMessage& message, const exchange::Routing&) {
  traceReceived(logger_, type_, message);
  if (!message.isReply()) {
    if (const auto exchangeApi = exchange_.lock()) {
      // The answer goes out as a separate PingMessage with the same ID and text and the reply flag
      // set; the partner finds its waiting promise by that ID. Without an exchange nothing is
      // sent, and the partner's ping runs into its timeout.
      privateWriteToPartner(exchangeApi, boost::make_shared<PingMessage>(message.id(), message.message(), true));
    }
    return {};
  }
  const auto pending = pendingPings_.find(message.id());
  // The ping was swept already or answered before; a late or duplicate answer has no effect.
  if (pending == pendingPings_.end()) return {};
  try {
    pending->second.promise->set_value(message.message());
  } catch (const std::future_error&) {
    // Timed out already.
  }
  pendingPings_.erase(pending);
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const StartPingMessage& message, const exchange::Routing&) {
  logger_.log(foundation::log::level::trace, type_, " received: StartPingMessage ", message.message());
  privateSweepPendingPings();
  auto ping = boost::make_shared<PingMessage>(message.message());
  // With a pingTimeout of 10 s, a ping sent at second 0 gets deadline 10; a ping started at second
  // 12 sweeps it, while one started at second 5 leaves it. The entry stays even when the write
  // below fails or the exchange is gone, so that ping fails by timeout rather than at once.
  pendingPings_[ping->id()] = PendingPing{message.promise(), std::chrono::steady_clock::now() + pingTimeout};
  if (const auto exchangeApi = exchange_.lock()) privateWriteToPartner(exchangeApi, ping);
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const ErrorMessage& message, const exchange::Routing& routing) {
  traceReceived(logger_, type_, message);
  const TransportException exception(message.message(), message.severity(), message.errorID(), message.messageID());
  // A set callback replaces the log record and the stderr output below. It runs on the monitor
  // thread, so a slow callback holds up all later messages.
  if (onError_) {
    onError_(exception);
    return {};
  }
  const bool local = routing.isLocal();
  // Names the side where the error arose. On a client, a local error is reported as Client with
  // the local exchange's name, a remote one as Server with the partner's name.
  const SessionType side = local ? type_ : (type_ == SessionType::Client ? SessionType::Server : SessionType::Client);
  std::string name = partnerName_;
  if (local) {
    const auto exchangeApi = exchange_.lock();
    name = exchangeApi ? exchangeApi->getName() : std::string();
  }
  logger_.log(foundation::log::level::error, side, " ", name, " reported error: ", exception);
  std::cerr << side << " " << name << " reported error:" << std::endl << exception << std::endl;
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const StartTerminationMessage&, const exchange::Routing&) {
  logger_.log(foundation::log::level::trace, type_, " received: StartTerminationMessage");
  switch (state()) {
    case initialized:
      privateTerminate();
      break;
    case running:
      privateSendTerminateMessage();
      // The partner's answer cannot be handled before this line, since it waits in the queue until
      // this handler returns. From here the monitor stays up until a TerminateMessage or
      // CancelMessage arrives.
      privateSetState(terminationSent);
      break;
    default:
      break;
  }
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const TerminateMessage&, const exchange::Routing&) {
  logger_.log(foundation::log::level::trace, type_, " received: TerminateMessage");
  switch (state()) {
    case running:
      privateSendTerminateMessage();
      // Set before the callback, so that onTerminate already sees terminationAnswered, and a later
      // Cancel knows that the callback has run.
      privateSetState(terminationAnswered);
      privateShutdownCallback();
      break;
    // Either the answer to our own message or the partner's own request crossing it. If both sides
    // start at once, each is in terminationSent when the other's message arrives, and both finish
    // here without another answer.
    case terminationSent:
      privateTerminate();
      break;
    default:
      break;
  }
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const CancelMessage&, const exchange::Routing&) {
  logger_.log(foundation::log::level::trace, type_, " received: CancelMessage");
  // Must be read before privateTerminate changes the state. A Cancel while running reads 2 and
  // calls the callback; after the partner's Terminate it reads 4 and skips it, as that handler has
  // already called it.
  const State before = state();
  privateTerminate();
  if (before != terminationAnswered) privateShutdownCallback();
  return {};
}

}  // namespace foundation::msg_svc::transport::layers::session
