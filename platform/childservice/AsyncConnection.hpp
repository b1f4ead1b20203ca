#pragma once
// One accepted connection of the asynchronous child-service transport (transport type 2),
// handed over by the session server after it answered the type byte. It owns the connected
// socket: a TCP socket or a local stream socket, both on the carrier pool's io_context. The
// handler that receives it (see ServerHandshake.hpp) decides what runs over it; dropping the
// last shared pointer closes the socket.
//
// Thread safety: as for a Boost.Asio socket. Distinct objects: safe. Shared objects: unsafe;
// the owner serialises its use of the socket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>
#include <utility>
#include <variant>

namespace foundation::msg_svc::transport::async {

class AsyncConnection {
 public:
  using TcpSocket = boost::asio::ip::tcp::socket;
  using LocalSocket = boost::asio::local::stream_protocol::socket;

  explicit AsyncConnection(TcpSocket&& socket) : socket_(std::move(socket)) {}
  explicit AsyncConnection(LocalSocket&& socket) : socket_(std::move(socket)) {}

  bool isTcp() const noexcept { return std::holds_alternative<TcpSocket>(socket_); }

  /// The socket of a TCP connection, else null.
  TcpSocket* tcpSocket() noexcept { return std::get_if<TcpSocket>(&socket_); }
  /// The socket of a local (named-pipe) connection, else null.
  LocalSocket* localSocket() noexcept { return std::get_if<LocalSocket>(&socket_); }

  /// Closes the socket; idempotent, never throws.
  void close() noexcept {
    boost::system::error_code ignored;
    std::visit([&ignored](auto& s) { s.close(ignored); }, socket_);
  }

 private:
  std::variant<TcpSocket, LocalSocket> socket_;
};

}  // namespace foundation::msg_svc::transport::async
