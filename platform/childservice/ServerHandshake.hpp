#pragma once
// The server side of the asynchronous child-service transport (transport type 2): the session
// server, after answering a connection's type byte 2, hands the raw connected socket here.
//
// What the transport itself does over the connection lies with the handler: each function
// wraps the socket into an `AsyncConnection` and calls the handler with (peer text, connection)
// on a thread of the pool, never inline in the call. The peer text names the other end:
// "tcp://ADDRESS:PORT" for TCP (IPv6 addresses in brackets), "pipe://" followed by the local
// socket's path for a local connection (empty for an unnamed one). With an empty handler the
// socket is closed. An exception thrown by the handler is logged on the channel
// "foundation::msg_svc::transport::async::ServerHandshake" at level error and the connection is
// dropped; it never reaches the pool.
//
// Ownership: the socket belongs to these functions from the call on and to the handler's
// connection object from the handler call on. A stopped pool drops the pending call and with it
// the socket.
//
// Thread safety: both functions may be called from any thread, any number at once.

#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/childservice/AsyncConnection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <string>

namespace foundation::msg_svc::transport::async {

/// Receives each accepted child-service connection: (peer text, connection).
using ServerHandler = std::function<void(const std::string& peer, std::shared_ptr<AsyncConnection> connection)>;

void doTcpServerHandshake(const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool,
                          boost::asio::ip::tcp::socket socket, ServerHandler handler);

void doNamedPathServerHandshake(const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool,
                                boost::asio::local::stream_protocol::socket socket, ServerHandler handler);

}  // namespace foundation::msg_svc::transport::async
