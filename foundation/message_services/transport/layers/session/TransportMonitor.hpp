#pragma once
// TransportMonitor: the actor that owns one live connection after the hello handshake. Every
// session message addressed to a connection (hello, hello reply, ping, error, terminate, and the
// monitor's local requests to itself) reaches it through its actor queue, registered with the
// exchange as `queueNamePrefix` + partner name, and is handed to the `operator()` overload for the
// message's type on the monitor's own thread (`mainServiceLoop`); each overload returns the reply
// to send back to the requester, or null for none. Once the hello (server) or hello reply
// (client) is processed, the monitor registers the connection's PostalCarrier, which carries all
// other exchange traffic.
//
// Termination states (`state()`), changed only on the monitor thread (and in `create`):
//
//                  queue name taken (onError, onTerminate)
//   created(0) ----------------------------------------------------------> terminated(6)
//       | queue registered                                                     ^
//       v                                                                      | done
//   initialized(1) --StartTermination or Cancel--------------------------> terminating(5)
//       | hello (server) / hello reply (client)                               ^  ^  ^
//       v                                                                     |  |  |
//   running(2) --Cancel: onTerminate------------------------------------------+  |  |
//       |  |                                                                     |  |
//       |  +--StartTermination: send Terminate--> terminationSent(3) --Terminate-+  |
//       |                                                             or Cancel     |
//       +--partner's Terminate: answer it, onTerminate--> terminationAnswered(4) ---+
//                                                           Cancel (no second onTerminate)
//
// terminating(5) is `privateTerminate`: the serialization stream is terminated (the connection
// closes) and the queue is removed, which ends `mainServiceLoop`; the loop then removes the
// postal carrier and the thread ends. Messages not shown for a state are ignored there. A Cancel
// comes from `cancel` or from the postal carrier when the connection broke (so the partner of a
// terminationSent side, having answered, ends by its Cancel). A monitor in state 1 ends by itself
// without telling the partner.
//
// The negotiation of message protocols and features is three static functions without state of
// their own: `resolveProtocolRequests` and `resolveFeatures` (server side), and
// `handleProtocolResolutions` (client side). They work on the serializer registry they are given
// and on the process's ProtocolRegistry.
//
// Ownership: always held by boost::shared_ptr (the form in which the exchange's actor queue holds
// its actor); not copyable. The owning Session holds it in its `monitor_`, the monitor thread
// holds it while it runs, and the queue holds it while it is registered (removing the queue
// breaks that cycle). The monitor owns the connection's SerializationStream and holds the
// exchange and the session weakly.
//
// Thread safety: the handlers run only on the monitor's thread, one message at a time, and call
// `onError`/`onTerminate` there (a duplicate queue name calls them on the thread of `create`).
// The one exception is the handshake: the session hands the partner's hello or hello reply to
// `handshake` on its own thread before it starts the monitor thread, so that the handshake pays
// no hand-off to another thread and back; starting the thread orders that handler before every
// later one.
// `ping`, `terminate`, `cancel` and the accessors may be called from any thread; `terminate` and
// `cancel` only post a message to the monitor's own queue (each at most once). The transport IDs
// are read under a mutex of their own and `initialized`/`state` are atomic, so the accessors never
// race with the monitor thread. The static negotiation functions may run on any thread; the
// registry they are given must not be shared with another thread while they run (callers work on
// a private copy and publish it afterwards).

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "foundation/message_services/transport/layers/session/FeatureResolution.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolResolution.hpp"
#include "foundation/message_services/transport/layers/session/SessionType.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/exchange/Address.hpp"
#include "platform/exchange/IDType.hpp"
#include "platform/exchange/Message.hpp"
#include "platform/exchange/Reply.hpp"
#include "platform/exchange/Routing.hpp"
#include "platform/log/Logger.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace foundation::msg_svc::exchange {
class ExchangeApi;
template <class A>
class ActorMessageQueue;
}  // namespace foundation::msg_svc::exchange

namespace foundation::msg_svc::transport::layers::message {
class MessageStream;
}  // namespace foundation::msg_svc::transport::layers::message

namespace foundation::msg_svc::transport::layers::serialization {
class SerializationStream;
}  // namespace foundation::msg_svc::transport::layers::serialization

namespace foundation::msg_svc::transport::layers::session {

class HelloMessage;
class HelloReply;
class PingMessage;
class StartPingMessage;
class ErrorMessage;
class StartTerminationMessage;
class TerminateMessage;
class CancelMessage;
class Session;

class TransportMonitor {
 public:
  using ReplyPtr = boost::shared_ptr<const exchange::Reply>;
  /// Feature name to accepted feature value.
  using AcceptedFeatures = std::unordered_map<std::string, std::string>;
  using TransportException = foundation::vorant::common::TransportException;
  using ErrorCallback = std::function<void(const TransportException&)>;
  using TerminateCallback = std::function<void()>;
  using SerializationStream = serialization::SerializationStream;

  /// The prefix of every monitor queue name.
  static const std::string queueNamePrefix;  ///< "/TransportMonitor/"
  /// Longest wait for the partner's answer to a ping, counted from the first wait on its future.
  static constexpr std::chrono::seconds pingTimeout{10};
  /// Longest wait for the stream's termination (in the monitor's termination and in the postal
  /// carrier's); an error record follows when it passes, and the termination goes on.
  static constexpr std::chrono::seconds streamTerminationTimeout{30};

  /// The termination states (see the diagram above).
  enum State : int {
    created = 0,
    initialized = 1,
    running = 2,
    terminationSent = 3,
    terminationAnswered = 4,
    terminating = 5,
    terminated = 6,
  };

  /// A monitor for the connection of `session` over `stream`, its queue registered as
  /// `queueNamePrefix` + `partnerName`. Empty when the exchange is gone or the queue name is taken;
  /// in the second case `onError` gets TransportException "Attempted to initialized duplicate
  /// transport." (error ID "TransportMonitor::DuplicateTransport") and `onTerminate` is called,
  /// both on this thread. `alias` is the local alias (a client's client alias; empty on a server).
  static boost::shared_ptr<TransportMonitor> create(SessionType type, const std::shared_ptr<Session>& session,
                                                    const std::string& partnerName,
                                                    const std::shared_ptr<SerializationStream>& stream,
                                                    ErrorCallback&& onError, TerminateCallback&& onTerminate,
                                                    const std::string& alias);

  ~TransportMonitor();
  TransportMonitor(const TransportMonitor&) = delete;
  TransportMonitor& operator=(const TransportMonitor&) = delete;

  /// Delivers the queue's messages to the handlers until the queue is removed (termination),
  /// then removes the postal carrier and releases the queue. Runs on the session's monitor thread.
  void mainServiceLoop();

  /// Ready once `mainServiceLoop` has ended (the session waits on it, bounded, before joining).
  std::shared_future<void> serviceLoopEnded() const { return loopEnded_; }

  /// Pings the partner with `text`. The future is deferred (`wait_for` answers
  /// std::future_status::deferred at once; use `get`): the first `get` waits at most `pingTimeout`
  /// for the answer and then fails with std::runtime_error "Ping timed out"; it yields the echoed
  /// text. A ping still unanswered `pingTimeout` after it was sent is given up at the next ping
  /// (its future fails so, unless it has failed already). Fails at once with std::logic_error "Transport is shutdown" once the
  /// monitor has ended or without an exchange; a ping pending when the connection ends fails so
  /// too.
  std::future<std::string> ping(const std::string& text);

  /// Starts the orderly termination with the partner (posts StartTerminationMessage; once).
  void terminate();
  /// Ends this side at once (posts CancelMessage; once).
  void cancel();

  /// `queueNamePrefix` + partner name: this monitor's own queue.
  std::string queueName() const { return queueNamePrefix + partnerName_; }
  /// The queue of the partner's monitor: `queueNamePrefix` + the alias, or + the local exchange's
  /// name without alias.
  std::string partnerQueueName() const;
  const std::string& partnerName() const { return partnerName_; }
  const std::string& alias() const { return alias_; }
  SessionType type() const { return type_; }
  /// The ID of this connection's postal carrier; null before it is registered and after the
  /// service loop ended.
  exchange::IDType transportID() const;
  /// The partner's transport ID from its hello reply (client side); null otherwise.
  exchange::IDType partnerTransportID() const;
  /// The serialization stream's message stream; empty without stream.
  std::shared_ptr<message::MessageStream> messageStream() const;
  const std::shared_ptr<SerializationStream>& serializationStream() const { return stream_; }
  /// The current termination state.
  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  /// True while the queue is registered and the monitor accepts local requests.
  bool isInitialized() const { return initialized_.load(std::memory_order_acquire); }

  /// Runs the handler of the partner's hello (server) or hello reply (client) on the calling
  /// thread and answers whether the connection is up (on false the monitor has ended as after a
  /// false BooleanReply). Only before `mainServiceLoop` has started, by the one thread that will
  /// start it: the handler is then the first and only one running, and messages that arrive
  /// meanwhile wait in the queue for the loop.
  /// `offered`: the protocols the client's hello offered; resolutions of others are ignored.
  bool handshake(const HelloMessage& message);
  bool handshake(const HelloReply& message, const std::vector<MessageProtocolConfig>& offered);

  // --- Handlers: run on the monitor thread, called through the messages' dispatch (the
  // handshake's first one may run before the thread starts, see `handshake`). ---

  /// Server: negotiates the offered protocols, starts carrying traffic and answers the hello.
  ReplyPtr operator()(const HelloMessage& message, const exchange::Routing& routing);
  /// Client: installs the protocols the server resolved and starts carrying traffic.
  ReplyPtr operator()(const HelloReply& message, const exchange::Routing& routing);
  /// A probe from the partner (answered) or the partner's answer to one of ours.
  ReplyPtr operator()(const PingMessage& message, const exchange::Routing& routing);
  /// Local request: sends a probe to the partner and remembers its promise.
  ReplyPtr operator()(const StartPingMessage& message, const exchange::Routing& routing);
  /// An error report, from the partner or from this process.
  ReplyPtr operator()(const ErrorMessage& message, const exchange::Routing& routing);
  /// Local request: starts the orderly termination.
  ReplyPtr operator()(const StartTerminationMessage& message, const exchange::Routing& routing);
  /// The partner's termination message: answers or finishes the termination.
  ReplyPtr operator()(const TerminateMessage& message, const exchange::Routing& routing);
  /// Local request: ends this side at once.
  ReplyPtr operator()(const CancelMessage& message, const exchange::Routing& routing);

  // --- Negotiation ---

  /// Server side: decides every request in order and installs the accepted protocols into
  /// `registry`. A protocol unknown to the ProtocolRegistry comes back as (name, (65535, 65535),
  /// no feature resolutions); a request for version (65535, 65535), and a protocol whose
  /// initializer installs nothing, come back not at all; an installed one as (name, installed
  /// version, its feature resolutions). std::logic_error "Incompatible message protocol versions
  /// requested" (the registry holds the protocol at another version) and whatever an initializer
  /// or configuration getter throws leave the function; what was installed before stays.
  static std::vector<MessageProtocolResolution> resolveProtocolRequests(
      const std::vector<MessageProtocolConfig>& requests, const std::shared_ptr<serialization::Registry>& registry);

  /// Decides the requested features of one protocol against the locally supported ones (several
  /// supported entries may share a name, each naming one acceptable value). Answers one
  /// resolution per decision, in request order, each carrying the requested value as its message,
  /// and the accepted features (the first accepted value of a name wins).
  static std::pair<std::vector<FeatureResolution>, AcceptedFeatures> resolveFeatures(
      const std::vector<FeatureRequest>& requested, const std::vector<FeatureRequest>& supported);

  /// Client side: installs each resolved protocol (those with a version other than
  /// (65535, 65535)) into `registry` at the resolved version, with the features the server
  /// accepted. A protocol its initializer refuses stays uninstalled without a report; the
  /// version conflict of resolveProtocolRequests and initializer failures leave the function.
  static void handleProtocolResolutions(const std::vector<MessageProtocolResolution>& resolutions,
                                        const std::shared_ptr<serialization::Registry>& registry);
  /// The same for the protocols named in `offered` only: a resolution of a protocol the client
  /// never offered is ignored, so that a server cannot make the client install it.
  static void handleProtocolResolutions(const std::vector<MessageProtocolResolution>& resolutions,
                                        const std::shared_ptr<serialization::Registry>& registry,
                                        const std::vector<MessageProtocolConfig>& offered);

 private:
  using Queue = exchange::ActorMessageQueue<TransportMonitor>;

  TransportMonitor(SessionType type, const std::shared_ptr<Session>& session, const std::string& partnerName,
                   const std::shared_ptr<SerializationStream>& stream, ErrorCallback&& onError,
                   TerminateCallback&& onTerminate, const std::string& alias);

  // The frame of the hello and hello-reply handlers: only in state initialized; `step` answers
  // whether the connection is up; false or an exception terminates the monitor. Answers the
  // BooleanReply that the waiting handshake gets.
  template <class Step>
  ReplyPtr privateHandshakeStep(const char* messageName, Step&& step);
  // The hello reply handler; `offered` (when given) limits what is installed.
  ReplyPtr privateHandleHelloReply(const HelloReply& message, const std::vector<MessageProtocolConfig>* offered);
  // handleProtocolResolutions, for the protocols of `offered` only when it is given.
  static void privateInstallResolutions(const std::vector<MessageProtocolResolution>& resolutions,
                                        const std::shared_ptr<serialization::Registry>& registry,
                                        const std::vector<MessageProtocolConfig>* offered);
  // Registers the queue; false (and the duplicate report) when that fails.
  bool privateInit(const boost::shared_ptr<TransportMonitor>& self);
  // Creates and registers the postal carrier; false when that fails.
  bool privateCreatePostalCarrier();
  // The serializer registry a hello handler installs into: a copy of the stream's.
  std::shared_ptr<serialization::Registry> privateConnectionRegistry() const;
  void privateSendHelloReply(const boost::shared_ptr<exchange::ExchangeApi>& exchangeApi,
                             const std::vector<MessageProtocolResolution>& resolutions);
  void privateStartTerminateMessage();
  void privateCancelMessage();
  void privateSendTerminateMessage();
  void privateShutdownCallback();
  void privateTerminate();
  // Posts a local request to the own queue while the monitor is initialized. Requires mutex_.
  void privatePostToSelf(const boost::shared_ptr<const exchange::Message>& message);
  // Writes `message` to the partner's monitor on the error stream; false when the write threw.
  bool privateWriteToPartner(const boost::shared_ptr<exchange::ExchangeApi>& exchangeApi,
                             const boost::shared_ptr<const exchange::Message>& message);
  exchange::Address privateOwnAddress(const exchange::ExchangeApi& exchangeApi) const;
  exchange::Address privatePartnerAddress(const exchange::ExchangeApi& exchangeApi) const;
  std::string privatePartnerQueueName(const std::string& localExchangeName) const;
  void privateSetTransportID(const exchange::IDType& id);
  void privateSetPartnerTransportID(const exchange::IDType& id);
  void privateSetState(State state) { state_.store(state, std::memory_order_release); }
  // Gives up the pings sent more than `pingTimeout` ago ("Ping timed out"), so that pings whose
  // answer never comes do not pile up. Monitor thread.
  void privateSweepPendingPings();
  // Fails every ping still waiting for its answer with "Transport is shutdown".
  void privateFailPendingPings();

  const SessionType type_;
  const std::string partnerName_;
  const boost::weak_ptr<exchange::ExchangeApi> exchange_;
  const std::shared_ptr<SerializationStream> stream_;
  const ErrorCallback onError_;
  const TerminateCallback onTerminate_;
  const std::weak_ptr<Session> session_;
  std::mutex mutex_;  // queue registration, postal carrier creation, posting local requests
  std::atomic<bool> initialized_{false};
  boost::shared_ptr<Queue> serviceQueue_;
  mutable std::mutex idMutex_;  // guards transportID_ and partnerTransportID_
  exchange::IDType transportID_;
  exchange::IDType partnerTransportID_;
  std::atomic<int> state_{created};
  std::once_flag terminateOnce_;
  std::once_flag cancelOnce_;
  const foundation::log::Logger logger_;
  const std::string alias_;
  // Touched on the monitor thread only.
  struct PendingPing {
    std::shared_ptr<std::promise<std::string>> promise;
    std::chrono::steady_clock::time_point deadline;  // sent + pingTimeout: swept after it
  };
  std::unordered_map<std::uint64_t, PendingPing> pendingPings_;
  std::promise<void> loopEndedPromise_;
  const std::shared_future<void> loopEnded_;
};

}  // namespace foundation::msg_svc::transport::layers::session
