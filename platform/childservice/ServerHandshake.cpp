/*
 * Wraps a connected socket in an AsyncConnection and passes it to the handler from a task posted
 * to the pool. Both public functions forward to the handOver template, differing only in socket
 * type and the operation name used in log lines. The peer text is built before posting, in the
 * calling thread.
 */
#include "platform/childservice/ServerHandshake.hpp"

#include "platform/core/diag/Terminate.hpp"
#include "platform/log/Logger.hpp"

#include <exception>
#include <utility>

namespace foundation::msg_svc::transport::async {

namespace {

const foundation::log::Logger& logger() {
  // Never destroyed: a thread that outlives main may still log while the process exits.
  static const auto* const instance =
      new foundation::log::Logger("foundation::msg_svc::transport::async::ServerHandshake");
  return *instance;
}

std::string peerText(AsyncConnection::TcpSocket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // A peer that has already disconnected has no remote endpoint; the bare prefix stands in, and
  // the handover goes on.
  if (ec) return "tcp://";
  const auto address = peer.address();
  // Appended piece by piece: g++ 12 at -O3 reports a false overlap (-Wrestrict) for a literal
  // added in front of a temporary string.
  std::string text = "tcp://";
  if (address.is_v6()) {
    text += '[';
    text += address.to_string();
    text += ']';
  } else {
    text += address.to_string();
  }
  text += ':';
  text += std::to_string(peer.port());
  return text;
}

std::string peerText(AsyncConnection::LocalSocket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  return ec ? "pipe://" : "pipe://" + local.path();
}

template <class Socket>
void handOver(const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool,
                     Socket socket, ServerHandler handler, const char* operation) {
  FOUNDATION_ASSERT(static_cast<bool>(pool));
  // Must come before the move below, which takes the endpoint away from this socket.
  std::string peer = peerText(socket);
  auto connection = std::make_shared<AsyncConnection>(std::move(socket));
  // The operation is captured as a bare pointer, so it must outlive the task; both callers pass
  // string literals.
  pool->post([connection = std::move(connection), handler = std::move(handler), peer = std::move(peer),
              operation]() mutable {
    if (!handler) {
      connection->close();
      return;
    }
    logger().log(foundation::log::level::trace, operation, ": peer = ", peer);
    try {
      // Moving the connection leaves the task no reference of its own, while peer stays intact for
      // the catch blocks.
      handler(peer, std::move(connection));
    } catch (const std::exception& e) {
      logger().log(foundation::log::level::error, operation, ": handler failed for ", peer, ": ", e.what());
    } catch (...) {
      logger().log(foundation::log::level::error, operation, ": handler failed for ", peer);
    }
  });
}

}  // namespace

void doTcpServerHandshake(const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool,
                          boost::asio::ip::tcp::socket socket, ServerHandler handler) {
  handOver(pool, std::move(socket), std::move(handler), "doTcpServerHandshake");
}

void doNamedPathServerHandshake(const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool,
                                boost::asio::local::stream_protocol::socket socket, ServerHandler handler) {
  handOver(pool, std::move(socket), std::move(handler), "doNamedPathServerHandshake");
}

}  // namespace foundation::msg_svc::transport::async
