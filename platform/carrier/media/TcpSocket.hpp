#pragma once
// A TCP connection medium: one Asio TCP socket on the carrier pool's io_context. Made empty (to
// connect with `connectToServer` or `connectNow`), from an accepted socket, or from a native
// handle. The byte stream of the framing layer is built over it through `socket()`. Connected
// sockets have Nagle's algorithm turned off: frames are small and latency matters.
//
// Ownership and thread safety: see StreamMedium. `TcpSocket::Server` accepts TCP connections
// (see MediumServer).

#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/media/MediaType.hpp"
#include "platform/carrier/media/MediumServer.hpp"
#include "platform/carrier/media/StreamMedium.hpp"

#include <functional>

namespace foundation::vorant::carrier::media {

class TcpSocket : public StreamMedium<boost::asio::ip::tcp>, public std::enable_shared_from_this<TcpSocket> {
 public:
  using Server = MediumServer<TcpSocket>;
  static constexpr MediaType mediaType = MediaType::Tcp;

  /// A closed socket on the pool's io_context, ready for `connectToServer`.
  static std::shared_ptr<TcpSocket> create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool);
  /// Adopts a connected socket, which must belong to the pool's io_context.
  static std::shared_ptr<TcpSocket> create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                           Socket&& socket);
  /// Adopts the connected socket descriptor held by `handle` and marks it close-on-exec; the
  /// medium owns it from now on. Throws std::invalid_argument when the handle holds no open
  /// descriptor of a TCP stream socket; the caller then still owns the handle.
  static std::shared_ptr<TcpSocket> create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                           NativeHandle handle);

  /// Resolves the endpoint's host and connects to it on the pool. The future is true when
  /// connected, false when the connection was refused, the host was not found, or the connect
  /// timeout of `options` passed. Throws std::invalid_argument at once when the endpoint is not a
  /// TCP endpoint. The medium must not be used until the future is ready.
  std::future<bool> connectToServer(const common::EndpointOptions& options);

  /// As `connectToServer`, blocking the calling thread until connected (true) or not (false).
  /// The socket always lives in the network namespace of the pool's threads. A numeric address
  /// is connected on the calling thread itself (the socket is made there too), with no pool
  /// thread involved, when that thread shares the pool threads' namespace (one pool thread
  /// reports it once per pool; a socket made here is then checked by its namespace cookie);
  /// otherwise, and for a host name, it is resolved and connected on the pool, and the calling
  /// thread waits for that. Throws std::invalid_argument at once when
  /// the endpoint is not a TCP endpoint.
  bool connectNow(const common::EndpointOptions& options);

  /// Opens, binds and listens `acceptor` on the TCP endpoint of `options`; `bound` receives the
  /// endpoint with the port actually bound. Returns what undoes it (nothing for TCP). Used by Server.
  static std::function<void()> openAcceptor(Protocol::acceptor& acceptor, const common::EndpointOptions& options,
                                            common::EndPoint& bound);

 private:
  using StreamMedium::StreamMedium;
  void privateOnConnected() override;
};

}  // namespace foundation::vorant::carrier::media
