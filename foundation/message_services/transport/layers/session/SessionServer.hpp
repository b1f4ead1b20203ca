#pragma once
// SessionServer: accepts connections on one or more endpoints (named pipes and TCP) and turns
// each accepted layered-transport connection into a connected server `Session`.
//
// Road of one connection:
//
//   accepted ──► read type byte ──┬─ 3 ──► answer 3, server Session and its stack ──► wait for
//      (pool thread, returns     │        the first hello byte (no thread held; a hello in by
//                                │        then: the stack is made after the handler's start) ──►
//       at once; every read is   ├─ 2, child-service handler set ──► answer 2 ──►
//       asynchronous, at most    │        raw socket to the child-service server handshake
//       `typeByteTimeout` each)  └─ anything else ──► answer 0, read the next byte (after
//                                     `maxRefusedTypeBytes` refused ones: dropped, "Error
//                                     reading transport type")
//
//   ──► pool thread: at once ─┬─ read of the whole hello (no thread held; its first read is
//                             │  made on this thread, which decodes a hello that is in whole)
//                             └─ handshake thread: session handler
//       ──► when both have ended: the server handshake from that hello, as far as the hello
//       reply and the monitor thread on the thread that ended last (the read's pool thread
//       too: none of it waits for the partner) ──► handshake thread: accepted handler (ok), or
//       the cleanup of a failure and the error handler "Connection attempt closed unexpectedly"
//
// A silent connection therefore holds no thread at all, nor does one that stops halfway through
// its hello, and the blocking part of the hello handshake runs on a few threads of the server's
// own (`handshakeThreads`), never on carrier pool threads (a pool thread runs the handshake only
// from a hello already read, and only while the session is free), so it cannot starve the I/O of
// established sessions, and hellos that never end cannot keep other partners from a handshake
// thread. From the moment the type byte 3 has been answered, the partner has `helloTimeout` to
// deliver its whole hello: a connection without a hello byte by then is dropped; one whose hello
// is still incomplete then has its stream terminated, which ends the handshake with a failure.
//
// Ownership: made only by `create`; the owner holds it by shared pointer. The carrier servers
// (one per endpoint, in endpoint order) belong to it. A connection being negotiated or
// handshaken holds the session server alive until it is handed on. The session of a connection
// belongs to whoever received it through the handlers. An owner ends accepting with `terminate`;
// a session server dropped without it stops its carrier servers without waiting.
//
// Handlers: the session handler is called on a handshake thread with (session, false) for each
// layered-transport connection once its partner has begun its hello (while the hello is being
// read), and returns the connection's termination and error handlers, which the handshake waits
// for; the accepted handler is called on a handshake thread with (session, false) when the
// handshake succeeded (on the thread that ran the handshake only when no handshake thread can
// be made). When a carrier server has stopped
// accepting and every connection it accepted has been handed on, both are called once with
// (empty, true) (the session handler only when an accepted handler is set; its result is
// dropped). The child-service handler is passed unchanged to the child-service library. The
// error handler given to `create` receives every failure of a connection before it is handed
// on (on a pool or handshake thread); errors of an established session reach the handlers the
// session handler returned. Handlers are called without any lock of the server held; they may
// call `terminate`.
//
// Thread safety: every member may be called from any thread. `terminate` waits for the carrier
// servers to stop; it must not be called from an accept handler of the carrier (the session
// server's own handlers run elsewhere and may call it). The handlers set by `acceptAll` are
// fixed from then on; every connection uses the handlers that were in force when it was
// accepted, also after `terminate`.

#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "platform/carrier/common/EndPoint.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/childservice/ServerHandshake.hpp"
#include "platform/log/Logger.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

class SessionServer : public std::enable_shared_from_this<SessionServer> {
 public:
  using TransportException = foundation::vorant::common::TransportException;
  using EndPoint = foundation::vorant::common::EndPoint;
  using Threadpool = foundation::vorant::threadpool::IOServiceThreadpool;

  using TerminationHandler = std::function<void()>;
  using ErrorHandler = std::function<void(const TransportException&)>;
  /// (session, last) → the connection's (termination handler, error handler).
  using SessionHandler =
      std::function<std::pair<TerminationHandler, ErrorHandler>(std::shared_ptr<Session> session, bool last)>;
  /// (session, last): a connection completed its handshake, or (empty, true) at the end.
  using AcceptedHandler = std::function<void(std::shared_ptr<Session> session, bool last)>;
  /// (peer text, connection) of the child-service transport (transport type 2).
  using ChildServiceHandler = foundation::msg_svc::transport::async::ServerHandler;

  enum class State : int { constructed = 0, initialised = 1, accepting = 2, terminated = 3 };

  /// How long each transport type byte of a connection may take to arrive.
  static constexpr std::chrono::milliseconds typeByteTimeout{std::chrono::seconds(120)};
  /// How long the partner may take, from the answer 3 on, until its whole hello has been read.
  static constexpr std::chrono::milliseconds helloTimeout{std::chrono::seconds(120)};
  /// Refused transport type bytes a connection may send; the next one ends it with the error
  /// "Error reading transport type", so that no partner keeps a connection by refusals alone.
  static constexpr std::size_t maxRefusedTypeBytes = 16;
  /// Threads that run the blocking server handshakes, per session server (made when needed).
  static constexpr std::size_t handshakeThreads = 8;

  /// One carrier server per endpoint, in order. Throws std::domain_error
  /// "Server support for network protocol: <protocol>Not Implemented" for an endpoint that is
  /// neither a named pipe nor TCP, or that asks for TLS; whatever the carrier throws for an
  /// endpoint that cannot be listened on. Nothing is accepted before `acceptAll`.
  static std::shared_ptr<SessionServer> create(const std::vector<EndPoint>& endPoints,
                                               const std::shared_ptr<Threadpool>& pool, ErrorHandler&& onError);
  /// Endpoint texts; a text without a scheme names a named pipe. std::invalid_argument for a bad text.
  static std::shared_ptr<SessionServer> create(const std::vector<std::wstring>& endPoints,
                                               const std::shared_ptr<Threadpool>& pool, ErrorHandler&& onError);
  static std::shared_ptr<SessionServer> create(const std::wstring& endPoint, const std::shared_ptr<Threadpool>& pool,
                                               ErrorHandler&& onError);

  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  /// Stores the handlers and starts every carrier server; only in the initialised state (any
  /// later call does nothing and drops its handlers). The session handler must be set.
  void acceptAll(SessionHandler&& onSession, AcceptedHandler&& onAccepted, ChildServiceHandler&& onChildService);

  /// A temporary endpoint for application protocol 3: a fresh private pipe name, or a free TCP
  /// port on 127.0.0.1. std::logic_error "Temporary network endpoint not supported for: <protocol>"
  /// for any other protocol.
  static EndPoint tempEndPoint(foundation::vorant::common::NetProtocol protocol);

  /// Stops accepting: stops every carrier server and waits for each to stop, then drops the
  /// servers and the handlers. Idempotent. Connections under way go on to their end.
  void terminate();

  /// Shortens the limits of the type bytes and the hello (for instance in tests); only before
  /// `acceptAll` (ignored afterwards). A limit beyond the clock's range (such as
  /// milliseconds::max()) ends at the clock's last instant, that is, never.
  void setHandshakeTimeouts(std::chrono::milliseconds typeByte, std::chrono::milliseconds hello);

  State state() const;
  /// The endpoints listened on, in order (TCP with the port actually bound); empty after `terminate`.
  std::vector<EndPoint> endPoints() const;

 private:
  struct Handlers;
  struct Track;
  class HandshakeExecutor;
  template <class Medium>
  class Connection;
  struct CarrierServer;

  SessionServer(const std::shared_ptr<Threadpool>& pool, ErrorHandler&& onError);
  void privateInit(const std::vector<EndPoint>& endPoints);
  template <class Medium>
  void privateAddServer(const EndPoint& endPoint);
  template <class Medium>
  void privateAccept(const std::shared_ptr<Track>& track, std::shared_ptr<Medium>&& medium, bool last);
  void privateReportError(const std::string& text) const;
  static void privateDeliverLast(const std::shared_ptr<const Handlers>& handlers);

  const std::shared_ptr<Threadpool> pool_;
  const ErrorHandler onError_;  // fixed at construction, read without the mutex
  const foundation::log::Logger logger_;
  std::unique_ptr<HandshakeExecutor> executor_;  // made at construction, lives as long as the server

  mutable std::mutex mutex_;  // guards everything below
  State state_ = State::constructed;
  bool terminating_ = false;  // a terminate is waiting for the carrier servers
  // Set by acceptAll before any carrier server starts and reset by terminate after every one
  // has stopped, so accept calls read it without the mutex.
  std::shared_ptr<const Handlers> handlers_;
  std::chrono::milliseconds typeByteTimeout_ = typeByteTimeout;
  std::chrono::milliseconds helloTimeout_ = helloTimeout;
  std::vector<std::shared_ptr<CarrierServer>> servers_;
};

}  // namespace foundation::msg_svc::transport::layers::session
