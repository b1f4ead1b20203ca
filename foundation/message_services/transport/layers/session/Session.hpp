#pragma once
// Session: one end of a layered-transport connection between two processes, a client end or a
// server end.
//
// Client road: `Session::create(SessionType::Client, pool, clientAlias)`, then `connect(endPoint,
// onTerminate, onError, protocols)`: the byte stream is opened, the transport type byte 3 is
// exchanged (both ways, 120-second limit on the answer), the message and serialization layers are
// built (`createSessionStream`) and the client hello handshake runs; it leaves a running
// TransportMonitor on a thread of its own and answers the server's transport ID. Server road (the
// session server, or a launched child): `Session::create(SessionType::Server, pool, "")`,
// `createSessionStream`, `serverHandshake`. Either side ends with `terminate(detach)` and a wait
// on the returned future (or the partner ends it, or the connection breaks: `onTerminate`).
//
// Ownership: always held by std::shared_ptr (only `create` makes one). The session owns its
// monitor (`monitor_`, a boost::shared_ptr because the exchange's actor queue holds the monitor
// that way too), the monitor's thread and, when it launched its server, the child process holder.
// The monitor owns the connection's SerializationStream, which owns the message stream, which
// owns the frame stream and the byte stream. The postal carrier and the byte stream's error hook
// reach the session only through weak references.
// Before the last reference goes, the owner terminates the session and waits for the future of
// `terminate`: destroying a session that still has a monitor or a child is a fatal error.
//
// Name bookkeeping: a client alias A makes the client's hello name A and the client's monitor
// name its partner "A-server" (`serverAlias_`); the server's monitor then names its partner A.
// Two sessions of one process can therefore talk to each other through the one process exchange
// as long as they use an alias; without one the client names itself by its exchange's name and
// its partner by the server's real exchange name.
//
// Threads and locks:
// - `mutex_` (the session mutex) is held for the whole of `connect` (both forms) and of the
//   handshake inside it; it guards the thread, the child holder and the termination future.
//   `terminate` takes it briefly, so a `terminate` from another thread waits for a connection
//   attempt in progress to end.
// - `monitorMutex_` guards only the `monitor_` pointer and `partnerRealName_` and is held only to
//   copy or replace them. The accessors (`messageStream`, `serializationStream`, `partnerName`,
//   `transportID`, `registerDomain`, `partnerRealName`), `cancel`, `ping` and
//   `sendErrorToPartner` take only this one, so they never wait for a handshake: they run on
//   carrier pool threads and in user callbacks, and blocking a pool thread behind a handshake
//   that itself needs the pool could stall it.
// - `connect`, `serverHandshake` and the wait on a termination future block their caller; the
//   termination future must not be waited on from the monitor's own thread (fatal assertion).
//   `connect` to an endpoint reads the hello reply on the connecting thread itself (the byte
//   stream is a HandshakeStream until then): the frames of that read are decoded and delivered to
//   the stream's reader there, while the session mutex is held; what follows the reply waits in
//   the stream for the monitor's reader.
// - Callbacks: `onError` and `onTerminate` run on the monitor thread; for a duplicate transport
//   found while the monitor is created they run on the connecting thread, which holds the session
//   mutex then: they may call the accessors, `cancel` and `ping`, but not `connect` or
//   `terminate` in that case. On the monitor thread they may call `terminate` but must not wait
//   for its future there.
// - Time limits: 120 s for the transport type answer (`transportTypeTimeout`); 120 s for the
//   partner's hello or hello reply (`handshakeTimeout`);
//   30 s for the partner's part of a termination (`terminationTimeout`), after which the
//   connection is cancelled; at a termination that does not detach, 30 s for a launched child's
//   own end (`ChildProcess::exitTimeout`), then SIGTERM and 5 s more
//   (`ChildProcess::terminateTimeout`), then SIGKILL and a wait for its end.

#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/SessionType.hpp"
#include "platform/carrier/common/DomainType.hpp"
#include "platform/carrier/common/EndPoint.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/common/TransportType.hpp"
#include "platform/carrier/media/MediaType.hpp"
#include "platform/carrier/stream/FrameStream.hpp"
#include "platform/carrier/stream/StreamAPI.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/exchange/IDType.hpp"
#include "platform/log/Logger.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace foundation::core::process {
class command;
class context;
}  // namespace foundation::core::process

namespace foundation::msg_svc::transport::layers::message {
class MessageStream;
}  // namespace foundation::msg_svc::transport::layers::message

namespace foundation::msg_svc::transport::layers::serialization {
class SerializationStream;
}  // namespace foundation::msg_svc::transport::layers::serialization

namespace foundation::msg_svc::exchange {
class Message;
}  // namespace foundation::msg_svc::exchange

namespace foundation::msg_svc::transport::layers::session {

class ChildProcess;
class HandshakeStream;
class SessionServer;
class TransportMonitor;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using IOServiceThreadpool = foundation::vorant::threadpool::IOServiceThreadpool;
  using StreamAPI = foundation::vorant::carrier::stream::StreamAPI;
  using FrameStream = foundation::vorant::carrier::stream::FrameStream;
  using EndPoint = foundation::vorant::common::EndPoint;
  using TransportException = foundation::vorant::common::TransportException;
  using TransportType = foundation::vorant::common::TransportType;
  using DomainType = foundation::vorant::common::DomainType;
  using SerializationStream = serialization::SerializationStream;
  using IDType = foundation::msg_svc::exchange::IDType;
  using TerminateCallback = std::function<void()>;
  using ErrorCallback = std::function<void(const TransportException&)>;

  /// Longest wait for the transport type byte of the partner.
  static constexpr std::chrono::seconds transportTypeTimeout{120};
  /// Longest wait for the partner's hello (server) or hello reply (client).
  static constexpr std::chrono::seconds handshakeTimeout{120};
  /// Longest wait, at termination, for the monitor's service loop to end by the termination
  /// protocol; the connection is then cancelled (which ends the loop at once).
  static constexpr std::chrono::seconds terminationTimeout{30};

  /// The argument that marks a launched layered-transport server on its command line.
  static const std::string transportCommandLineFlag;  ///< "-layeredTransport"
  /// The medium of the parent/child link: an anonymous pipe passed by handle.
  static constexpr foundation::vorant::carrier::media::MediaType transportType =
      foundation::vorant::carrier::media::MediaType::AnonymousPipe;

  /// A new session without connection. `pool` must not be empty (fatal assertion). A non-empty
  /// `clientAlias` makes the partner's alias `clientAlias` + "-server".
  static std::shared_ptr<Session> create(SessionType type, const std::shared_ptr<IOServiceThreadpool>& pool,
                                         const std::string& clientAlias);

  /// Fatal assertions: no monitor and no child are left (terminate and wait first).
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SessionType type() const { return type_; }
  const std::string& clientAlias() const { return clientAlias_; }
  const std::string& serverAlias() const { return serverAlias_; }

  // --- Client connection -----------------------------------------------------------------------

  /// Client only (fatal assertion "type_ == SessionType::Client"). Opens a byte stream to
  /// `endPoint` and continues as the other form. Blocks until the handshake has ended.
  /// Result: the server's transport ID, or empty when no reply came. Failures: `onError` once,
  /// then MissingServerException, both with "Unable to connect to " + endpoint + "\nbecause: " +
  /// reason. A session that is connected (or was terminated) refuses with std::logic_error
  /// "Session is already connected" ("Session has been terminated") before anything else.
  boost::optional<IDType> connect(const EndPoint& endPoint, TerminateCallback&& onTerminate,
                                  ErrorCallback&& onError, const std::vector<MessageProtocolConfig>& protocols);

  /// Client only. The same over a connected byte stream; `endPoint` only names the partner in
  /// failure texts. A failed attempt closes the stream.
  boost::optional<IDType> connect(const std::shared_ptr<StreamAPI>& stream, const EndPoint& endPoint,
                                  TerminateCallback&& onTerminate, ErrorCallback&& onError,
                                  const std::vector<MessageProtocolConfig>& protocols);

  /// The client's transport type exchange over a connected medium, on the calling thread, in two
  /// halves so that work can be done while the answer travels: `send` writes the type byte,
  /// `receive` waits for the answer and checks it (the failures of writeTransportType and
  /// readTransportType). Both empty for a byte stream without a medium. Made by `connect`.
  /// `direct`, when set, is the byte stream itself, held for the handshake: the connecting thread
  /// reads the hello reply on it (see HandshakeStream) and releases it afterwards.
  struct TypeExchange {
    std::function<void()> send;
    std::function<void()> receive;
    std::shared_ptr<HandshakeStream> direct;
  };

  /// Opens a named-pipe or TCP byte stream to `endPoint` (blocks until connected or refused).
  /// std::invalid_argument "Protocol not supported: " + protocol text (TLS, or another protocol,
  /// before any attempt); "Unable to connect to: " + endpoint [+ "\n Error: " + reason].
  static std::shared_ptr<StreamAPI> connectTransportStream(const EndPoint& endPoint,
                                                           const std::shared_ptr<IOServiceThreadpool>& pool);

  /// Sends the one transport type byte; waits for no completion.
  static void writeTransportType(std::shared_ptr<StreamAPI> stream, TransportType type);

  /// Reads one transport type byte, waiting at most `transportTypeTimeout`. std::logic_error
  /// "Client-Server transport closed while reading transport type byte", "Failed to read
  /// transport byte from transport", "Timed out reading transport byte from transport".
  static TransportType readTransportType(std::shared_ptr<StreamAPI> stream);

  // --- Server handshake ------------------------------------------------------------------------

  /// Reads the client's hello from `stream`, starts the monitor and lets it negotiate and answer.
  /// True when the connection is up. On false the session has no monitor; the caller terminates
  /// the stream. Takes the session mutex only briefly (the caller need not hold it).
  /// std::logic_error "Error in reading Hello message" when the first message is no hello.
  bool serverHandshake(const std::shared_ptr<SerializationStream>& stream, TerminateCallback&& onTerminate,
                       ErrorCallback&& onError);

  /// Reports `exception` to the local monitor (its `onError`) and to the partner's monitor over
  /// the error stream. Without a monitor only an error record is written. Runs on carrier threads.
  void sendErrorToPartner(const TransportException& exception, const std::shared_ptr<SerializationStream>& stream);

  // --- Connection accessors (never wait for a handshake) ----------------------------------------

  /// A further frame stream of `domain` over the connection; empty (and an error record) without
  /// a connection. Throws what FrameStream::clone throws (a domain already registered).
  std::shared_ptr<FrameStream> registerDomain(DomainType domain);
  /// The connection's message stream; empty without a monitor.
  std::shared_ptr<message::MessageStream> messageStream() const;
  /// The connection's serialization stream; empty without a monitor.
  std::shared_ptr<SerializationStream> serializationStream() const;
  /// The monitor's partner name; empty without a monitor.
  std::string partnerName() const;
  /// The monitor's transport ID (its postal carrier's); the null ID without a monitor.
  IDType transportID() const;
  /// The server's own exchange name, as its hello reply named it (client); empty otherwise.
  std::string partnerRealName() const;

  // --- Ending ----------------------------------------------------------------------------------

  /// Starts the orderly termination (first call only) and answers the shared future of its
  /// completion, which runs deferred on the first thread that waits on it (never the monitor
  /// thread): it waits for the monitor's service loop (cancelling the connection after
  /// `terminationTimeout`), joins the thread, releases the monitor and settles the child (detached,
  /// or waited for within the bounds above, SIGTERM and then SIGKILL ending a child that does not
  /// end in time). Value: the child's exit status (128 + the signal number for a child ended by a
  /// signal) when a child was launched and `detach` is false, else 0. Later calls
  /// answer the same future; their `detach` is ignored.
  std::shared_future<unsigned int> terminate(bool detach);

  /// Ends this side of the connection at once (the local `onTerminate` is called); the partner
  /// sees its connection break. Does nothing without a monitor.
  void cancel();

  /// Pings the partner; the future yields the echoed text (10-second limit from the first wait:
  /// std::runtime_error "Ping timed out"). The future is deferred: `wait_for` answers
  /// std::future_status::deferred at once; use `get`, which is bounded. std::logic_error "Session has been terminated" without
  /// a monitor, "Transport is shutdown" once the monitor has ended.
  std::future<std::string> ping(const std::string& text);

  // --- Child server launch and parent attach -----------------------------------------------------

  /// Client: starts `command` as the server, connected over an inherited pipe, and runs the client
  /// handshake over it.
  bool launchServer(const foundation::core::process::command& command,
                    const foundation::core::process::context& context, TerminateCallback&& onTerminate,
                    ErrorCallback&& onError, const std::vector<MessageProtocolConfig>& protocols,
                    const bool probeCarrierTransport);
  /// Server, in a launched child: attaches to the parent over the inherited pipe named by the
  /// command-line texts and runs the server handshake.
  bool attachToParentClient(const std::string& mediaText, const std::string& handleText,
                            TerminateCallback&& onTerminate, ErrorCallback&& onError);
  /// The launched child's process ID; 0 without a child.
  long long getpid() const;
  /// Kills the launched child (SIGKILL); does nothing without one.
  void kill();

 private:
  Session(SessionType type, const std::shared_ptr<IOServiceThreadpool>& pool, const std::string& clientAlias);

  // Fails with std::logic_error when the session has a monitor, a running monitor thread or was
  // terminated. Requires `lock` (the session mutex) held.
  void privateCheckUnconnected(const std::unique_lock<std::mutex>& lock) const;

  // Opens the byte stream to `endPoint` (as connectTransportStream) and answers it with the
  // client's transport type exchange over its medium.
  static std::pair<std::shared_ptr<StreamAPI>, TypeExchange> privateOpenTransport(
      const EndPoint& endPoint, const std::shared_ptr<IOServiceThreadpool>& pool);

  // The second half of `connect`, with the session mutex held by `lock`. `exchangeType` runs the
  // client's transport type exchange, and the stack is built between its halves; empty:
  // writeTransportType and readTransportType over `stream`, then the stack.
  boost::optional<IDType> privateConnect(const std::shared_ptr<StreamAPI>& stream,
                                         const TypeExchange& exchangeType, const EndPoint& endPoint,
                                         TerminateCallback&& onTerminate, ErrorCallback&& onError,
                                         const std::vector<MessageProtocolConfig>& protocols,
                                         std::unique_lock<std::mutex>& lock);

  // The client hello handshake. `lock` is the session mutex as the caller holds it (connect and
  // launchServer hold it); the failure cleanup releases it only while it joins the monitor thread
  // and hands it back held. `direct`: the stream's byte stream held for the handshake, or null;
  // when given, the reply is read on this thread and `direct` is released before the monitor
  // starts. Result: (monitor up, the reply's transport ID or empty).
  std::pair<bool, boost::optional<IDType>> privateClientHandshake(const std::shared_ptr<SerializationStream>& stream,
                                                                  TerminateCallback&& onTerminate,
                                                                  ErrorCallback&& onError,
                                                                  const std::vector<MessageProtocolConfig>& protocols,
                                                                  std::unique_lock<std::mutex>& lock,
                                                                  HandshakeStream* direct = nullptr);

  // The server hello handshake. `lock` may or may not own the session mutex (attachToParentClient
  // holds it, the session server does not); it is left as it came.
  bool privateServerHandshake(const std::shared_ptr<SerializationStream>& stream, TerminateCallback&& onTerminate,
                              ErrorCallback&& onError, std::unique_lock<std::mutex>& lock);

  // The server hello handshake from its first message, already read by the caller (the session
  // server reads it without holding a thread): `first` must be the client's hello, else (also when
  // empty: the message could not be read) std::logic_error "Error in reading Hello message".
  // Otherwise as `serverHandshake`; the first form takes the session mutex only briefly, the
  // second leaves `lock` as it came.
  bool privateServerHandshakeWithHello(const std::shared_ptr<SerializationStream>& stream,
                                       const boost::shared_ptr<const exchange::Message>& first,
                                       TerminateCallback&& onTerminate, ErrorCallback&& onError);
  bool privateServerHandshakeWithHello(const std::shared_ptr<SerializationStream>& stream,
                                       const boost::shared_ptr<const exchange::Message>& first,
                                       TerminateCallback&& onTerminate, ErrorCallback&& onError,
                                       std::unique_lock<std::mutex>& lock);
  // Reads the hello asynchronously and then runs the handshake from it.
  friend class SessionServer;

  // A monitor thread made before its monitor exists (SessionHandshake.cpp), so that making it
  // overlaps the wait for the partner's answer.
  class EarlyMonitorThread;

  // Stores `monitor`, runs `handshake` (the monitor's handler of the partner's handshake message,
  // answering whether the connection is up) on this thread, then starts the monitor's thread: the
  // one `early` holds ready when there is one, else a new one. A false answer or a failed
  // handler is false: the monitor is cancelled and the connection abandoned before returning.
  // Requires `lock` held.
  template <class Handshake>
  bool privateStartMonitor(const boost::shared_ptr<TransportMonitor>& monitor, Handshake&& handshake,
                           std::unique_lock<std::mutex>& lock, EarlyMonitorThread* early = nullptr);

  // The failure cleanup of a handshake: terminates a launched child (so that nothing waits for a
  // running one) and completes the termination. `lock` as in privateCompleteTermination.
  void privateAbandonConnection(std::unique_lock<std::mutex>& lock);

  // The completion of a termination (the body of the future of `terminate`).
  unsigned int privateCompleteTermination(bool detach);
  // The same with the session mutex as `lock` holds it (owned or not); it is released while the
  // monitor thread is joined and the child is waited for, and left as it came.
  unsigned int privateCompleteTermination(bool detach, std::unique_lock<std::mutex>& lock);

  // Holds the session mutex through `lock` for a scope when `lock` does not hold it already, and
  // leaves it as it came.
  class HeldLock {
   public:
    explicit HeldLock(std::unique_lock<std::mutex>& lock) : lock_(lock), taken_(!lock.owns_lock()) {
      if (taken_) lock_.lock();
    }
    ~HeldLock() {
      if (taken_ && lock_.owns_lock()) lock_.unlock();
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

   private:
    std::unique_lock<std::mutex>& lock_;
    const bool taken_;
  };

  boost::shared_ptr<TransportMonitor> privateMonitor() const;
  void privateSetMonitor(boost::shared_ptr<TransportMonitor> monitor);

  const SessionType type_;
  const std::string clientAlias_;
  const std::string serverAlias_;
  mutable std::mutex mutex_;  // the session mutex; see the header comment
  mutable std::mutex monitorMutex_;  // guards monitor_ and partnerRealName_
  std::string partnerRealName_;
  boost::shared_ptr<TransportMonitor> monitor_;
  std::unique_ptr<ChildProcess> child_;
  std::thread monitorThread_;
  std::shared_future<unsigned int> termination_;
  const std::shared_ptr<IOServiceThreadpool> pool_;
  const foundation::log::Logger logger_;
};

/// Builds the message and serialization layers of a connection over `stream` (both sides): a
/// serializer registry with the session protocol installed (built once while the process's
/// protocol table stays as it is, and shared: streams only read it), an AsyncMessageStream and a
/// SerializationStream with the given aliases (empty for the server and for pipe links), and the
/// byte stream's error hook, which reports errors through `session->sendErrorToPartner` while the
/// session and the stream live.
std::shared_ptr<serialization::SerializationStream> createSessionStream(
    const std::shared_ptr<foundation::vorant::carrier::stream::StreamAPI>& stream, SessionType type,
    const std::shared_ptr<Session>& session, const std::string& clientAlias, const std::string& serverAlias);

/// The parent/child pipe link: wraps the pipe end `handle`, negotiates the transport type over it
/// and builds the layers with `createSessionStream` (no aliases).
std::shared_ptr<serialization::SerializationStream> createPipeSessionStream(
    void* handle, SessionType type, const std::shared_ptr<Session::IOServiceThreadpool>& pool,
    const std::shared_ptr<Session>& session, bool probeCarrierTransport);

}  // namespace foundation::msg_svc::transport::layers::session
