// Session: the client and server hello handshakes, and the reporting of transport errors to both
// monitors.
//
// Handshake, client (C) and server (S), after the transport type bytes:
//
//   C: sendHello --------HelloMessage (stream 1001+)--------> S: readHello
//   C: monitor thread made, waiting for its monitor           S: monitor; its hello handler:
//                                                                negotiate, install, carrier
//   C: readHelloReply <---HelloReply (envelope, carrier)-----    sendHelloReply
//   C: monitor; its hello reply handler: install, carrier     S: monitor thread -> handshake ok
//   C: monitor handed to its thread -> connect returns the server's transport ID
//
// The monitor's handler of the handshake message runs on the handshake's thread, before the
// monitor's own thread is started (TransportMonitor::handshake); the client makes that thread
// while it waits for the reply, and the thread runs nothing before it is handed the monitor.
// Every wait for the partner is bounded by Session::handshakeTimeout. The client that connected
// to an endpoint reads the reply on its own thread (readHelloReply with the byte stream held as a
// HandshakeStream): no pool thread's wake-up and hand-off through a future; otherwise (a byte
// stream given by the caller, a launched child's pipe) the reply is read on the pool as before.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/ChildProcess.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/HandshakeStream.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/pointer_cast.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace foundation::msg_svc::transport::layers::session {

namespace {

using MessagePtr = serialization::SerializationStream::MessagePtr;

// Waits for the partner's next message or envelope; a read that failed for that message (it could
// not be read) counts as a wrong first message.
template <class Future>
auto awaitPartner(Future& future, const char* wrongMessage, const char* timedOut,
                  std::chrono::steady_clock::time_point deadline) {
  if (future.wait_until(deadline) != std::future_status::ready) throw std::logic_error(timedOut);
  try {
    return future.get();
  } catch (const std::future_error&) {
    throw std::logic_error(wrongMessage);
  }
}

// Sends the hello and answers the protocols it offered.
std::vector<MessageProtocolConfig> sendHello(const std::shared_ptr<serialization::SerializationStream>& stream,
                                             const std::vector<MessageProtocolConfig>& protocols,
                                             const std::string& clientAlias) {
  const std::string sender = clientAlias.empty() ? exchange::ExchangeApi::instance()->getName() : clientAlias;
  const auto registry = ProtocolRegistry::getRegistry();
  std::vector<MessageProtocolConfig> offered;
  offered.reserve(protocols.size() + 1);
  const bool offersSession = std::any_of(protocols.begin(), protocols.end(), [](const MessageProtocolConfig& config) {
    return config.name == SessionProtocol::protocolName;
  });
  if (!offersSession) offered.emplace_back(SessionProtocol::protocolName, SessionProtocol::protocolVersion,
                                           std::vector<FeatureRequest>{});
  offered.insert(offered.end(), protocols.begin(), protocols.end());
  stream->writeMessage(
      boost::make_shared<HelloMessage>(sender, offered, registry->softwareName(), registry->softwareVersion()));
  return offered;
}

// With `direct` (the stream's byte stream, held), the reply is read and decoded on this thread
// while it waits; whatever the partner sent after the reply stays in the stream for the monitor's
// reader. `direct` is released before this returns (or throws).
boost::shared_ptr<const HelloReply> readHelloReply(const std::shared_ptr<serialization::SerializationStream>& stream,
                                                   HandshakeStream* direct) {
  static constexpr const char* wrong = "Error in reading HelloReply message";
  const auto deadline = std::chrono::steady_clock::now() + Session::handshakeTimeout;
  std::future<serialization::SerializationStream::EnvelopePtr> future;
  if (direct) {
    struct Release {
      HandshakeStream& direct;
      ~Release() { direct.release(); }
    } release{*direct};
    future = stream->readEnvelope();
    direct->runHeldReadsUntil(
        [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, deadline);
  } else {
    future = stream->readEnvelope();
  }
  const auto envelope = awaitPartner(future, wrong, "Timed out waiting for HelloReply message", deadline);
  if (!envelope) return {};
  auto reply = boost::dynamic_pointer_cast<const HelloReply>(envelope->getMessage());
  if (!reply) throw std::logic_error(wrong);
  return reply;
}

constexpr const char* wrongHello = "Error in reading Hello message";

// The partner's first message; empty when the read was cancelled.
MessagePtr readFirstMessage(const std::shared_ptr<serialization::SerializationStream>& stream) {
  auto future = stream->readMessage();
  return awaitPartner(future, wrongHello, "Timed out waiting for Hello message",
                      std::chrono::steady_clock::now() + Session::handshakeTimeout);
}

}  // namespace

// A thread made ahead of its monitor: it waits until `start` hands it the monitor and then runs
// the monitor's service loop, as a thread made at that moment would. Destroyed without having
// been started, it is told to leave and joined; it touches nothing else meanwhile. When no
// thread can be made, `made` is false and the monitor's thread is made later in the usual way.
// Used by one thread (the connecting one).
class Session::EarlyMonitorThread {
 public:
  EarlyMonitorThread() {
    try {
      thread_ = std::thread([future = monitor_.get_future()]() mutable {
        if (const auto monitor = future.get()) monitor->mainServiceLoop();
      });
    } catch (const std::system_error&) {
      // No thread now: the caller makes one when the monitor exists.
    }
  }
  ~EarlyMonitorThread() {
    if (!thread_.joinable()) return;
    monitor_.set_value({});
    thread_.join();
  }
  EarlyMonitorThread(const EarlyMonitorThread&) = delete;
  EarlyMonitorThread& operator=(const EarlyMonitorThread&) = delete;

  bool made() const { return thread_.joinable(); }

  // Hands the thread its monitor and the thread to the caller. Requires made().
  std::thread start(const boost::shared_ptr<TransportMonitor>& monitor) {
    monitor_.set_value(monitor);
    return std::move(thread_);
  }

 private:
  std::promise<boost::shared_ptr<TransportMonitor>> monitor_;
  std::thread thread_;
};

std::pair<bool, boost::optional<Session::IDType>> Session::privateClientHandshake(
    const std::shared_ptr<SerializationStream>& stream, TerminateCallback&& onTerminate, ErrorCallback&& onError,
    const std::vector<MessageProtocolConfig>& protocols, std::unique_lock<std::mutex>& lock, HandshakeStream* direct) {
  const auto offered = sendHello(stream, protocols, clientAlias_);
  // The monitor's thread is made while the hello travels and the server answers it.
  EarlyMonitorThread early;
  const auto reply = readHelloReply(stream, direct);
  if (!reply) return {false, boost::none};

  const std::string& serverName = reply->senderExchangeName();
  const std::string partner = serverAlias_.empty() ? serverName : serverAlias_;
  stream->setServerRealName(serverName, TransportMonitor::queueNamePrefix + serverName);
  {
    std::lock_guard monitorLock(monitorMutex_);
    partnerRealName_ = serverName;
  }
  const auto monitor = TransportMonitor::create(type_, shared_from_this(), partner, stream, std::move(onError),
                                                std::move(onTerminate), clientAlias_);
  if (!monitor) {
    privateAbandonConnection(lock);
    return {false, boost::none};
  }
  const bool ok = privateStartMonitor(monitor, [&] { return monitor->handshake(*reply, offered); }, lock, &early);
  return {ok, reply->senderTransportID()};
}

bool Session::serverHandshake(const std::shared_ptr<SerializationStream>& stream, TerminateCallback&& onTerminate,
                              ErrorCallback&& onError) {
  std::unique_lock lock(mutex_, std::defer_lock);
  return privateServerHandshake(stream, std::move(onTerminate), std::move(onError), lock);
}

bool Session::privateServerHandshake(const std::shared_ptr<SerializationStream>& stream,
                                     TerminateCallback&& onTerminate, ErrorCallback&& onError,
                                     std::unique_lock<std::mutex>& lock) {
  MessagePtr first;
  try {
    first = readFirstMessage(stream);
  } catch (const std::logic_error& e) {
    if (std::string_view(e.what()) != "Timed out waiting for Hello message") throw;
    logger_.log(foundation::log::level::error, "Session::serverHandshake(", type_, "): ", e.what());
  }
  if (!first) return false;
  return privateServerHandshakeWithHello(stream, first, std::move(onTerminate), std::move(onError), lock);
}

bool Session::privateServerHandshakeWithHello(const std::shared_ptr<SerializationStream>& stream,
                                              const MessagePtr& first, TerminateCallback&& onTerminate,
                                              ErrorCallback&& onError) {
  std::unique_lock lock(mutex_, std::defer_lock);
  return privateServerHandshakeWithHello(stream, first, std::move(onTerminate), std::move(onError), lock);
}

bool Session::privateServerHandshakeWithHello(const std::shared_ptr<SerializationStream>& stream,
                                              const MessagePtr& first, TerminateCallback&& onTerminate,
                                              ErrorCallback&& onError, std::unique_lock<std::mutex>& lock) {
  const auto hello = boost::dynamic_pointer_cast<const HelloMessage>(first);
  if (!hello) throw std::logic_error(wrongHello);

  // The partner's hello is in; from here the session's fields change.
  HeldLock held(lock);
  try {
    privateCheckUnconnected(lock);
  } catch (const std::logic_error& e) {
    logger_.log(foundation::log::level::error, "Session::serverHandshake(", type_, "): ", e.what());
    return false;
  }
  const auto monitor = TransportMonitor::create(type_, shared_from_this(), hello->senderExchangeName(), stream,
                                                std::move(onError), std::move(onTerminate), "");
  if (!monitor) {
    privateAbandonConnection(lock);
    return false;
  }
  return privateStartMonitor(monitor, [&] { return monitor->handshake(*hello); }, lock);
}

template <class Handshake>
bool Session::privateStartMonitor(const boost::shared_ptr<TransportMonitor>& monitor, Handshake&& handshake,
                                  std::unique_lock<std::mutex>& lock, EarlyMonitorThread* early) {
  privateSetMonitor(monitor);
  // The partner's message is handled on this thread before the monitor's thread exists: no
  // hand-off to that thread and back, and on the server the hello reply is on its way before the
  // thread is made.
  bool ok = false;
  try {
    ok = handshake();
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "Session::privateStartMonitor(", type_, "): ", e.what());
  }
  try {
    monitorThread_ =
        early && early->made() ? early->start(monitor) : std::thread([monitor] { monitor->mainServiceLoop(); });
  } catch (...) {
    // No thread to run the monitor: its loop runs here on the removed queue, which returns at once
    // and takes the postal carrier back, so that nothing refers to the monitor.
    exchange::ExchangeApi::instance()->removeQueue(monitor->queueName());
    monitor->mainServiceLoop();
    privateSetMonitor({});
    throw;
  }
  if (!ok) {
    // A monitor whose handshake failed has ended already (a request to end it again is dropped);
    // one left running by an exception is ended now.
    monitor->cancel();
    privateAbandonConnection(lock);
  }
  return ok;
}

void Session::privateAbandonConnection(std::unique_lock<std::mutex>& lock) {
  {
    HeldLock held(lock);
    // A launched child must end before the completion waits for it.
    if (child_) child_->terminate();
  }
  privateCompleteTermination(false, lock);
}

void Session::sendErrorToPartner(const TransportException& exception, const std::shared_ptr<SerializationStream>& stream) {
  logger_.log(foundation::log::level::error, exception);
  const auto monitor = privateMonitor();
  if (!monitor || !stream) return;
  const auto exchangeApi = exchange::ExchangeApi::instance();
  const exchange::Address own(exchangeApi->getName(), monitor->queueName());
  const exchange::Address partner(monitor->partnerName(), monitor->partnerQueueName());
  const auto error = boost::make_shared<ErrorMessage>(exception);
  try {
    exchangeApi->send(error, own, message::MessageStream::errorStreamID);
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "Session::sendErrorToPartner(", type_, "): local report failed: ",
                e.what());
  }
  try {
    stream->writeEnvelope(exchange::Envelope(error, exchange::Routing(partner, own), message::MessageStream::errorStreamID));
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "Session::sendErrorToPartner(", type_, "): report to the partner failed: ",
                e.what());
  }
}

}  // namespace foundation::msg_svc::transport::layers::session
