#pragma once
// What the two stream media (TcpSocket and NamedPipe) have in common: one Asio stream socket on
// the carrier pool's io_context, the pool that keeps that io_context alive, and the operations
// that do not depend on the protocol: taking the socket out (`release`), closing, and the blocking
// one-byte exchange with a deadline used for the transport type byte on a fresh connection.
//
// Ownership: the medium owns its socket until `release` hands it out; closing or destroying the
// medium closes an owned socket. The medium keeps its pool alive.
//
// Thread safety: like an Asio socket. Distinct objects: safe. Shared objects: unsafe; one thread
// (or one chain of handlers) uses a medium at a time. While `connectToServer` runs, the medium
// belongs to the connect operation until its future is ready. `connectNow` (of TcpSocket and
// NamedPipe) makes the socket and connects it on the calling thread, blocking it; for a numeric
// address or a pipe it needs no pool thread. The one-byte exchange runs on the calling thread and
// needs no pool thread either.

#include "platform/carrier/media/NativeHandle.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace foundation::vorant::carrier::media {

template <class ProtocolT>
class StreamMedium {
 public:
  using Protocol = ProtocolT;
  using Socket = typename Protocol::socket;

  virtual ~StreamMedium();
  StreamMedium(const StreamMedium&) = delete;
  StreamMedium& operator=(const StreamMedium&) = delete;

  /// The Asio stream socket of this medium; the byte stream built over the medium uses it.
  Socket& socket() { return socket_; }
  const Socket& socket() const { return socket_; }

  /// The pool whose io_context runs this medium's I/O.
  const std::shared_ptr<threadpool::IOServiceThreadpool>& pool() const { return pool_; }

  /// True while the medium owns an open socket.
  bool isOpen() const { return socket_.is_open(); }

  /// Takes the socket out of the medium; the medium is closed afterwards and the caller owns
  /// the socket (and its descriptor).
  Socket release();

  /// Takes the descriptor out of the medium as a native handle; the caller must close it.
  /// Null (descriptor 0 aside) is never returned for an open medium; a closed medium yields
  /// toNativeHandle(-1).
  NativeHandle releaseNativeHandle();

  /// Closes the socket; pending operations complete with operation_aborted. Idempotent; errors
  /// are ignored.
  void close();

  /// Blocks the calling thread until one byte has arrived, the peer has closed, an error occurs
  /// or `timeout` has passed; the byte, or empty for every other outcome. Needs no pool thread,
  /// so it may run on one. Must not overlap other reads of the medium.
  std::optional<std::uint8_t> readByte(std::chrono::milliseconds timeout);

  /// How `receiveByte` ended: `byte` is set only when one was received.
  struct ByteOutcome {
    enum class Status { received, closed, timedOut };
    Status status;
    std::uint8_t byte;
  };
  /// As `readByte`, telling the end of the connection (the peer closed, or an error, also a
  /// medium that is not open) from the time running out.
  ByteOutcome receiveByte(std::chrono::milliseconds timeout);

  /// Blocks the calling thread until `byte` has been written, an error occurs or `timeout` has
  /// passed; true when it was written. Must not overlap other writes of the medium.
  bool writeByte(std::uint8_t byte, std::chrono::milliseconds timeout);

 protected:
  explicit StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool);
  StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, Socket&& socket);
  StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, NativeHandle handle);

  /// Connects to the first of `endpoints` that accepts within `timeout`; when `endpoints` is
  /// empty, the TCP medium first resolves `host` and `port` on the pool. The future is true when
  /// connected, false when every endpoint refused, was absent, or the time ran out. `self` keeps
  /// the medium alive until the future is ready. Runs on the pool, never inline.
  std::future<bool> privateConnect(std::shared_ptr<StreamMedium> self,
                                   std::vector<typename Protocol::endpoint> endpoints,
                                   std::chrono::milliseconds timeout, std::string host = {},
                                   std::uint16_t port = 0);

  /// How `privateConnectNow` ended.
  enum class ConnectNowOutcome {
    connected,  ///< the socket is connected
    failed,     ///< every endpoint refused or was absent, or the time ran out
    elsewhere,  ///< a socket made on this thread does not pass `placed`; nothing was tried
  };

  /// Connects to the first of `endpoints` that accepts within `timeout`, on the calling thread:
  /// per endpoint a fresh close-on-exec socket, a non-blocking connect and a poll for its end.
  /// A connect that answers "try again" (a local listener's full backlog) is retried on the same
  /// endpoint every 10 ms until the time runs out. `placed`, when given, is asked about the first
  /// fresh socket's descriptor before anything else: false ends the attempt as `elsewhere`.
  /// Connected: the socket is left in the non-blocking mode an asynchronous connect leaves it
  /// in. Otherwise the socket is closed.
  ConnectNowOutcome privateConnectNow(const std::vector<typename Protocol::endpoint>& endpoints,
                                      std::chrono::milliseconds timeout,
                                      const std::function<bool(int)>& placed = {});

  /// Called once the socket is connected: on a pool thread before the future of `privateConnect`
  /// is set, on the calling thread in `privateConnectNow`.
  virtual void privateOnConnected() {}

 private:
  struct ConnectOperation;

  std::shared_ptr<threadpool::IOServiceThreadpool> pool_;
  Socket socket_;
};

extern template class StreamMedium<boost::asio::ip::tcp>;
extern template class StreamMedium<boost::asio::local::stream_protocol>;

}  // namespace foundation::vorant::carrier::media
