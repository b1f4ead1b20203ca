#pragma once
// Plain connected socket pairs for the benchmarks (a local socket pair, or TCP over loopback with
// TCP_NODELAY), a medium to wrap one in a byte stream, and the plain-socket stream that the
// stack's figures are set beside.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace bench_support {

/// A medium (for AsyncStream) over one connected socket.
template <class Socket>
struct Medium {
  explicit Medium(Socket s) : socket_(std::move(s)) {}
  Socket& socket() { return socket_; }
  Socket socket_;
};

using LocalSocket = boost::asio::local::stream_protocol::socket;
using TcpSocket = boost::asio::ip::tcp::socket;

template <class Socket>
std::pair<Socket, Socket> socketPair(boost::asio::io_context& io);

template <>
inline std::pair<LocalSocket, LocalSocket> socketPair(boost::asio::io_context& io) {
  LocalSocket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  return {std::move(a), std::move(b)};
}

template <>
inline std::pair<TcpSocket, TcpSocket> socketPair(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor acceptor(io,
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  TcpSocket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(boost::asio::ip::tcp::no_delay(true));
  b.set_option(boost::asio::ip::tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

/// Seconds to stream `total` bytes from one end of a fresh pair to the other with blocking
/// sockets: a writer writing `chunk` bytes per call, a reader thread reading 256 KiB at a time.
template <class Socket>
double plainStreamSeconds(std::uint64_t total, std::size_t chunk) {
  boost::asio::io_context io;
  auto [a, b] = socketPair<Socket>(io);
  std::vector<char> out(chunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&, &b = b] {
    std::vector<char> in(256 * 1024);
    std::uint64_t got = 0;
    while (got < total) got += b.read_some(boost::asio::buffer(in));
  });
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    boost::asio::write(a, boost::asio::buffer(out.data(), n));
    sent += n;
  }
  reader.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_support
