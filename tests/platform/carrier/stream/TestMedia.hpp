#pragma once
// Test media for the byte stream: a medium type that exposes `socket()` like the carrier's media,
// over a local socket pair or a TCP loopback pair, plus a raw blocking peer socket that a test
// scripts byte by byte.

#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace carrier_test {

namespace asio = boost::asio;
using foundation::vorant::carrier::stream::AsyncStream;
using foundation::vorant::carrier::stream::StreamAPI;
using foundation::vorant::threadpool::IOServiceThreadpool;

template <class Socket>
class TestMedium {
 public:
  explicit TestMedium(Socket socket) : socket_(std::move(socket)) {}
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

using LocalMedium = TestMedium<asio::local::stream_protocol::socket>;
using TcpMedium = TestMedium<asio::ip::tcp::socket>;

enum class Medium { Local, Tcp };

inline std::string mediumName(Medium medium) { return medium == Medium::Local ? "Local" : "Tcp"; }

/// A blocking socket of the far end, driven from the test thread.
struct RawPeer {
  std::function<void(std::string_view)> write;
  std::function<std::string(std::size_t)> readExactly;  // fewer bytes when the stream ended
  std::function<void()> close;
  std::function<int()> descriptor;  // the socket's own, for calls the functions above do not make
};

template <class Socket>
RawPeer makeRawPeer(std::shared_ptr<Socket> socket) {
  RawPeer peer;
  peer.write = [socket](std::string_view bytes) { asio::write(*socket, asio::buffer(bytes.data(), bytes.size())); };
  peer.readExactly = [socket](std::size_t n) {
    std::string bytes(n, '\0');
    boost::system::error_code error;
    const std::size_t got = asio::read(*socket, asio::buffer(bytes), error);
    bytes.resize(got);
    return bytes;
  };
  peer.close = [socket] {
    boost::system::error_code ignored;
    socket->shutdown(Socket::shutdown_both, ignored);
    socket->close(ignored);
  };
  peer.descriptor = [socket] { return socket->native_handle(); };
  return peer;
}

/// Two connected sockets of the medium's kind; the first on the pool's io_context, the second on
/// `peerContext`.
template <class Socket>
std::pair<Socket, Socket> connectedPair(asio::io_context& context, asio::io_context& peerContext);

template <>
inline std::pair<asio::local::stream_protocol::socket, asio::local::stream_protocol::socket>
connectedPair(asio::io_context& context, asio::io_context& peerContext) {
  asio::local::stream_protocol::socket a(context), b(peerContext);
  asio::local::connect_pair(a, b);
  return {std::move(a), std::move(b)};
}

template <>
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connectedPair(asio::io_context& context,
                                                                             asio::io_context& peerContext) {
  asio::ip::tcp::acceptor acceptor(peerContext, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket a(context), b(peerContext);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

/// Two byte streams connected to each other.
inline std::pair<std::shared_ptr<StreamAPI>, std::shared_ptr<StreamAPI>> makeStreamPair(
    Medium medium, const std::shared_ptr<IOServiceThreadpool>& pool) {
  auto& io = pool->ioContext();
  if (medium == Medium::Local) {
    auto [a, b] = connectedPair<asio::local::stream_protocol::socket>(io, io);
    return {AsyncStream<LocalMedium>::create(std::make_shared<LocalMedium>(std::move(a)), pool),
            AsyncStream<LocalMedium>::create(std::make_shared<LocalMedium>(std::move(b)), pool)};
  }
  auto [a, b] = connectedPair<asio::ip::tcp::socket>(io, io);
  return {AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(std::move(a)), pool),
          AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(std::move(b)), pool)};
}

/// A byte stream and the raw blocking socket at its far end (on `peerContext`, which nobody runs:
/// the peer is used synchronously).
inline std::pair<std::shared_ptr<StreamAPI>, RawPeer> makeStreamAndPeer(
    Medium medium, const std::shared_ptr<IOServiceThreadpool>& pool, asio::io_context& peerContext) {
  auto& io = pool->ioContext();
  if (medium == Medium::Local) {
    auto [a, b] = connectedPair<asio::local::stream_protocol::socket>(io, peerContext);
    auto peer = std::make_shared<asio::local::stream_protocol::socket>(std::move(b));
    return {AsyncStream<LocalMedium>::create(std::make_shared<LocalMedium>(std::move(a)), pool), makeRawPeer(peer)};
  }
  auto [a, b] = connectedPair<asio::ip::tcp::socket>(io, peerContext);
  auto peer = std::make_shared<asio::ip::tcp::socket>(std::move(b));
  peer->set_option(asio::ip::tcp::no_delay(true));
  return {AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(std::move(a)), pool), makeRawPeer(peer)};
}

}  // namespace carrier_test
