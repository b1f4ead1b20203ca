/*
 * Makes, adopts, connects and hands out stream sockets for TCP and Unix-domain media from one
 * template body, and exchanges single bytes on them. `privateConnect` posts a ConnectOperation to
 * a strand on the pool's io_context and answers through a future; `privateConnectNow` walks the
 * endpoints with raw connect and poll on the calling thread. Both work directly on `socket_`, so
 * they must not overlap on one medium. Either way the timeout becomes one absolute deadline shared
 * by all endpoints, and `privateOnConnected` runs before success is reported. The byte exchange
 * goes past Asio to the descriptor, so it needs no running io_context.
 */
#include "platform/carrier/media/StreamMedium.hpp"

#include "platform/core/diag/Terminate.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <type_traits>

namespace foundation::vorant::carrier::media {

namespace asio = boost::asio;

// The old flags are read first so that setting FD_CLOEXEC keeps the others; a failed read gives a
// negative value, and then nothing is written.
void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

// Overloads chosen by pointer type alone, so a null pointer will do and no protocol object is
// needed.
constexpr bool isTcp(const asio::ip::tcp*) { return true; }
constexpr bool isTcp(const asio::local::stream_protocol*) { return false; }

// The protocol object for adopting `fd`, or empty when `fd` is no open stream socket of the
// medium's family.
template <class Protocol>
std::optional<Protocol> adoptableProtocol(int fd) {
  // fstat turns away closed descriptors and anything that is not a socket, such as a regular file,
  // before the socket options are asked for.
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof(domain);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return std::nullopt;
  // getsockopt writes the result's size back into `length`, so it is set again before the second
  // call.
  length = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return std::nullopt;
  // Only one branch is compiled per protocol, because the two return different protocol types. TCP
  // must also tell IPv4 from IPv6, as Asio needs the right family to adopt the descriptor.
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    if (domain == AF_INET) return asio::ip::tcp::v4();
    if (domain == AF_INET6) return asio::ip::tcp::v6();
    return std::nullopt;
  } else {
    if (domain == AF_UNIX) return Protocol();
    return std::nullopt;
  }
}

// The time `timeout` from now. The longest limits (milliseconds::max() for "no limit") would
// overflow the clock's nanoseconds; they end at the clock's last instant instead.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The clock is read once, so the range check and the sum use the same instant. Comparing with
  // the time left on the clock, instead of adding first, is what avoids the overflow.
  const auto now = Clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on timeout or error.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The cast drops fractions, so 1 ms is added back: with 2.7 ms left, the count is 2 and poll
    // waits up to 3 ms. Below 1 ms the count is 0 and poll returns at once, looping until the
    // deadline. Long waits are cut into slices of 60,000 ms, which fit poll's int. A deadline
    // already past still gets one poll, so a zero timeout notices data that is there.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int wait = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait);
    if (n > 0) return true;  // readable, writable, or an error/hang-up the next call reports
    // An interrupted poll goes round again with the remaining time worked out afresh.
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// A function, so that the check can run inside the constructors' initializer lists, before the
// pool is dereferenced.
asio::io_context& ioContextOf(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool) {
  FOUNDATION_ASSERT(static_cast<bool>(pool));
  return pool->ioContext();
}

}  // namespace

// One connect attempt: resolves (TCP, when asked), then tries the endpoints in order until one
// accepts, all within one deadline. Every step runs on one strand, so the timer and the socket
// operations never meet on two threads.
template <class P>
struct StreamMedium<P>::ConnectOperation : std::enable_shared_from_this<ConnectOperation> {
  // `m` is moved away by the first initializer, so the strand reads the pool through `medium`.
  // This relies on `medium` being declared before `strand`, and `strand` before the timers.
  ConnectOperation(std::shared_ptr<StreamMedium> m, std::vector<typename P::endpoint> e, std::string h,
                   std::uint16_t p)
      : medium(std::move(m)),
        strand(asio::make_strand(medium->pool_->ioContext())),
        deadline(strand),
        retry(strand),
        endpoints(std::move(e)),
        host(std::move(h)),
        port(p) {}

  // Runs on the strand. The deadline is armed before the first step, so name resolution counts
  // against the same timeout as the connects.
  void start(std::chrono::milliseconds timeout) {
    deadline.expires_at(deadlineAfter(timeout));
    deadline.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->done) return;
      boost::system::error_code ignored;
      // Set before the close and the cancels, whose aborted handlers then see it. This handler
      // does not finish the operation itself: whichever step is pending, resolve, connect or retry
      // wait, completes and calls `finish(false)`.
      self->timedOut = true;
      self->medium->socket_.close(ignored);
      self->retry.cancel();
      self->cancelResolve();
    });
    // With neither endpoints nor a host, `tryNext` finds the list used up and finishes with false.
    if (endpoints.empty() && !host.empty()) {
      resolve();
    } else {
      tryNext();
    }
  }

  void resolve() {
    if constexpr (std::is_same_v<P, asio::ip::tcp>) {
      // Built on the strand, so its handler runs there without an explicit binding, as the timers'
      // handlers do.
      resolver.emplace(strand);
      resolver->async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                              [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                asio::ip::tcp::resolver::results_type results) {
                                if (self->done) return;
                                if (ec || self->timedOut) return self->finish(false);
                                for (const auto& entry : results) self->endpoints.push_back(entry.endpoint());
                                self->tryNext();
                              });
    } else {
      finish(false);
    }
  }

  void cancelResolve() {
    if constexpr (std::is_same_v<P, asio::ip::tcp>) {
      if (resolver) resolver->cancel();
    }
  }

  // Each try closes the socket and opens a new one, since a failed connect leaves the old one
  // unfit for reuse and the next endpoint may be of another family. An endpoint whose socket
  // cannot be opened is skipped.
  void tryNext() {
    if (timedOut || next >= endpoints.size()) return finish(false);
    auto& socket = medium->socket_;
    const auto& endpoint = endpoints[next];
    boost::system::error_code ec;
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      ++next;
      return tryNext();
    }
    setCloseOnExec(socket.native_handle());
    // The socket's own executor is the pool's io_context, not the strand, so the handler has to be
    // bound to the strand by hand.
    socket.async_connect(endpoint, asio::bind_executor(strand, [self = this->shared_from_this()](
                                                                      const boost::system::error_code& error) {
                           self->onConnect(error);
                         }));
  }

  void onConnect(const boost::system::error_code& error) {
    if (done) return;
    // An aborted connect means the socket was closed, so the whole operation ends instead of
    // moving on to the next endpoint.
    if (timedOut || error == asio::error::operation_aborted) return finish(false);
    if (error) {
      ++next;
      return tryNext();
    }
    // A local socket whose listener's backlog is full answers "try again" to connect, which the
    // reactor reports as success; such a socket has no peer. Try the same endpoint again shortly.
    boost::system::error_code peerError;
    medium->socket_.remote_endpoint(peerError);
    if (peerError) {
      // `next` stays as it is, so the same endpoint is tried again. Only the deadline limits the
      // retries: a timeout of 100 ms leaves room for about ten.
      retry.expires_after(std::chrono::milliseconds(10));
      retry.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (self->done) return;
        if (ec || self->timedOut) return self->finish(false);
        self->tryNext();
      });
      return;
    }
    medium->privateOnConnected();
    finish(true);
  }

  // The single way out. The `done` test keeps the promise from being set twice, which would throw.
  // Cancelling the timers lets go of the references their handlers hold on this operation, which
  // would otherwise live until the deadline.
  void finish(bool connected) {
    if (done) return;
    // From here on `medium` is moved away, so every handler must test `done` before it touches the
    // medium.
    done = true;
    deadline.cancel();
    retry.cancel();
    if (!connected) {
      boost::system::error_code ignored;
      medium->socket_.close(ignored);
    }
    auto keep = std::move(medium);  // the medium may go once the caller has the answer
    promise.set_value(connected);
  }

  std::shared_ptr<StreamMedium> medium;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer deadline;
  asio::steady_timer retry;
  // Only TCP resolves names; for Unix-domain sockets the optional<int> merely fills the place.
  std::conditional_t<std::is_same_v<P, asio::ip::tcp>, std::optional<asio::ip::tcp::resolver>, std::optional<int>>
      resolver;
  std::vector<typename P::endpoint> endpoints;
  std::string host;
  std::uint16_t port;
  std::size_t next = 0;
  bool done = false;
  bool timedOut = false;
  std::promise<bool> promise;
};

template <class P>
StreamMedium<P>::StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool)
    : pool_(pool), socket_(ioContextOf(pool)) {}

template <class P>
StreamMedium<P>::StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, Socket&& socket)
    : pool_(pool), socket_(std::move(socket)) {
  FOUNDATION_ASSERT(static_cast<bool>(pool));
  if (socket_.is_open()) setCloseOnExec(socket_.native_handle());
}

template <class P>
StreamMedium<P>::StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, NativeHandle handle)
    : pool_(pool), socket_(ioContextOf(pool)) {
  // The checks come before the adoption, and close-on-exec is set last, so a refused handle
  // reaches the caller's catch still open and unchanged.
  const int fd = toFileDescriptor(handle);
  const auto protocol = adoptableProtocol<P>(fd);
  if (!protocol) {
    throw std::invalid_argument(std::string("Native handle is not an open ") +
                                (isTcp(static_cast<const P*>(nullptr)) ? "TCP" : "Unix-domain") + " stream socket");
  }
  boost::system::error_code ec;
  socket_.assign(*protocol, fd, ec);
  if (ec) throw std::invalid_argument("Native handle cannot be adopted: " + ec.message());
  setCloseOnExec(fd);
}

// Members go in reverse order: `socket_` before `pool_`, so the io_context is still there when the
// socket is closed.
template <class P>
StreamMedium<P>::~StreamMedium() = default;

// The returned socket still runs on the pool's io_context but does not keep the pool alive; the
// caller must see to that.
template <class P>
typename StreamMedium<P>::Socket StreamMedium<P>::release() {
  return Socket(std::move(socket_));
}

template <class P>
NativeHandle StreamMedium<P>::releaseNativeHandle() {
  if (!socket_.is_open()) return toNativeHandle(-1);
  boost::system::error_code ec;
  const int fd = socket_.release(ec);
  if (ec) return toNativeHandle(-1);
  return toNativeHandle(fd);
}

template <class P>
void StreamMedium<P>::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

template <class P>
std::optional<std::uint8_t> StreamMedium<P>::readByte(std::chrono::milliseconds timeout) {
  const ByteOutcome outcome = receiveByte(timeout);
  if (outcome.status != ByteOutcome::Status::received) return std::nullopt;
  return outcome.byte;
}

template <class P>
typename StreamMedium<P>::ByteOutcome StreamMedium<P>::receiveByte(std::chrono::milliseconds timeout) {
  using Status = typename ByteOutcome::Status;
  if (!socket_.is_open()) return {Status::closed, 0};
  const int fd = socket_.native_handle();
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    if (!waitReady(fd, POLLIN, deadline)) {
      // `waitReady` gives false for a timeout and for a poll error alike; the clock tells them
      // apart.
      return {std::chrono::steady_clock::now() >= deadline ? Status::timedOut : Status::closed, 0};
    }
    unsigned char byte = 0;
    // Exactly one byte is taken, so what follows stays in the kernel for the next reader.
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline.
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1) return {Status::received, byte};
    if (n == 0) return {Status::closed, 0};  // the peer closed
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {Status::closed, 0};
  }
}

template <class P>
bool StreamMedium<P>::writeByte(std::uint8_t byte, std::chrono::milliseconds timeout) {
  if (!socket_.is_open()) return false;
  const int fd = socket_.native_handle();
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    // Sends first and polls only when the buffer is full. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE, which would end the process by default.
    const auto n = ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!waitReady(fd, POLLOUT, deadline)) return false;
  }
}

template <class P>
std::future<bool> StreamMedium<P>::privateConnect(std::shared_ptr<StreamMedium> self,
                                                  std::vector<typename P::endpoint> endpoints,
                                                  std::chrono::milliseconds timeout, std::string host,
                                                  std::uint16_t port) {
  FOUNDATION_ASSERT(self.get() == this);
  auto operation = std::make_shared<ConnectOperation>(std::move(self), std::move(endpoints), std::move(host), port);
  auto future = operation->promise.get_future();
  // Posted rather than called, so nothing runs inline even on a pool thread. A pool thread that
  // blocks on the future may hold up the very thread this operation needs.
  asio::post(operation->strand, [operation, timeout] { operation->start(timeout); });
  return future;
}

namespace {

// The result decides the next step in `privateConnectNow`: refused moves to the next endpoint,
// busy retries the same one, timedOut ends the whole attempt.
enum class Attempt { connected, refused, busy, timedOut };

// One non-blocking connect of the open socket `fd` to `endpoint`, waited for until `deadline`.
template <class Endpoint>
Attempt connectOnce(int fd, const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline) {
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return Attempt::connected;
  int error = errno;
  // An interrupted connect also carries on in the background, so it is waited for and not called
  // again.
  if (error == EINPROGRESS || error == EINTR) {
    // The connection goes on by itself; it has ended when the socket turns writable.
    if (!waitReady(fd, POLLOUT, deadline)) {
      return std::chrono::steady_clock::now() >= deadline ? Attempt::timedOut : Attempt::refused;
    }
    // SO_ERROR replaces `error`, so the last line judges immediate and delayed failures alike:
    // ECONNREFUSED becomes refused, EAGAIN becomes busy.
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Attempt::refused;
    if (error == 0) {
      // Writable without an error but without a peer: as "try again".
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof(peer);
      return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 ? Attempt::connected
                                                                                      : Attempt::busy;
    }
  }
  return error == EAGAIN || error == EWOULDBLOCK ? Attempt::busy : Attempt::refused;
}

}  // namespace

template <class P>
typename StreamMedium<P>::ConnectNowOutcome StreamMedium<P>::privateConnectNow(
    const std::vector<typename P::endpoint>& endpoints, std::chrono::milliseconds timeout,
    const std::function<bool(int)>& placed) {
  using Clock = std::chrono::steady_clock;
  constexpr auto retryDelay = std::chrono::milliseconds(10);
  const auto deadline = deadlineAfter(timeout);
  // Starts true when there is no `placed`, so an empty function is never called; otherwise the
  // question is put once, for the first socket that opens.
  bool checked = !placed;
  for (const auto& endpoint : endpoints) {
    for (;;) {
      boost::system::error_code ec;
      socket_.close(ec);
      socket_.open(endpoint.protocol(), ec);
      if (ec) break;
      const int fd = socket_.native_handle();
      if (!checked) {
        checked = true;
        if (!placed(fd)) {
          close();
          return ConnectNowOutcome::elsewhere;
        }
      }
      setCloseOnExec(fd);
      // Must come before the connect, which could otherwise block beyond the deadline.
      socket_.native_non_blocking(true, ec);
      if (ec) break;
      const Attempt attempt = connectOnce(fd, endpoint, deadline);
      if (attempt == Attempt::connected) {
        privateOnConnected();
        return ConnectNowOutcome::connected;
      }
      if (attempt == Attempt::timedOut) {
        close();
        return ConnectNowOutcome::failed;
      }
      if (attempt == Attempt::refused) break;
      // A local listener's backlog is full: the same endpoint again shortly.
      const auto now = Clock::now();
      if (now >= deadline) {
        close();
        return ConnectNowOutcome::failed;
      }
      // Sleeps for the shorter of the two: with 4 ms left it sleeps 4 ms, not 10, and then makes
      // one last try.
      std::this_thread::sleep_for(deadline - now < retryDelay ? deadline - now : Clock::duration(retryDelay));
    }
  }
  close();
  return ConnectNowOutcome::failed;
}

template class StreamMedium<asio::ip::tcp>;
template class StreamMedium<asio::local::stream_protocol>;

}  // namespace foundation::vorant::carrier::media
