#pragma once
// A server that accepts connections of one medium on one endpoint: `TcpSocket::Server` and
// `NamedPipe::Server` are this template for the two media.
//
// `create` opens the listening socket at once (so an endpoint in use is reported by `create`);
// `start` begins accepting; `stop` ends it. Each accepted connection is handed to the accept
// handler as a medium of its own, on a pool thread: handler(medium, error code, false). The next
// accept is under way before the handler runs, so a handler may block its thread (a handshake,
// say) while other connections are accepted and handled on other threads.
//
// When accepting has ended — `stop` was called, or the listening socket failed for good — the
// handler is called exactly once more with (empty medium, the reason, true). That last call comes
// after every handler call for a connection has returned; the future of `stop` becomes ready once
// the last call has returned. A handler therefore never sees a call overlap `last`.
//
// Ownership: while accepting, the pending accept keeps the server alive; an owner that wants it
// gone calls `stop`. Dropping a server that never started closes its listening socket. A named
// pipe server removes its socket file when it stops (unless another server has replaced it).
//
// Thread safety: every member may be called from any thread. `stop` returns at once; waiting for
// its future from a handler of this server would wait for itself and must not be done.

#include "platform/carrier/common/EndPoint.hpp"
#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/log/Logger.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace foundation::vorant::carrier::media {

template <class Medium>
class MediumServer : public std::enable_shared_from_this<MediumServer<Medium>> {
 public:
  using Protocol = typename Medium::Protocol;
  /// handler(medium, error, last): medium set and last false for a connection; medium empty and
  /// last true, once, when accepting has ended (error: operation_aborted after `stop`, or the
  /// listening socket's failure).
  using AcceptHandler =
      std::function<void(std::shared_ptr<Medium> medium, const boost::system::error_code& error, bool last)>;

  /// Opens the listening socket on `options.endPoint()`. Throws std::invalid_argument for an
  /// endpoint of another network protocol or a bad address, std::runtime_error when the endpoint
  /// cannot be listened on (in use, a non-socket file at a pipe path, a directory not private).
  static std::shared_ptr<MediumServer> create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                              const common::EndpointOptions& options);

  ~MediumServer();
  MediumServer(const MediumServer&) = delete;
  MediumServer& operator=(const MediumServer&) = delete;

  /// Installs the accept handler; only before `start` (std::logic_error
  /// "Accept handler must be set before the server starts" afterwards).
  void setAcceptHandler(AcceptHandler handler);

  /// Begins accepting. Needs an accept handler (std::logic_error "Server has no accept handler").
  /// A second call, or a call after `stop`, does nothing.
  void start();

  /// Ends accepting: closes the listening socket. Idempotent; every call returns the same future,
  /// ready once the last handler call has returned. Never blocks.
  std::shared_future<void> stop();

  /// The endpoint listened on; for TCP with the port actually bound (useful with port 0).
  const common::EndPoint& endPoint() const { return endPoint_; }

 private:
  MediumServer(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, const common::EndpointOptions& options);
  void privateAccept();
  void privateOnAccept(const boost::system::error_code& error, typename Protocol::socket socket);
  void privateRetryLater();
  void privateEndLoop(std::unique_lock<std::mutex>& lock, const boost::system::error_code& reason);
  void privateFinishIfDone();

  std::shared_ptr<threadpool::IOServiceThreadpool> pool_;
  typename Protocol::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  common::EndPoint endPoint_;
  std::function<void()> cleanup_;  // removes what opening the listener left behind
  foundation::log::Logger logger_;

  std::mutex mutex_;  // guards everything below, and every use of acceptor_ and retryTimer_
  AcceptHandler handler_;
  bool started_ = false;
  bool stopping_ = false;
  bool loopEnded_ = false;       // no accept is pending and none will be started
  bool lastDelivered_ = false;
  std::size_t handlersRunning_ = 0;
  boost::system::error_code endReason_;
  std::promise<void> stopped_;
  std::shared_future<void> stoppedFuture_;
};

}  // namespace foundation::vorant::carrier::media
