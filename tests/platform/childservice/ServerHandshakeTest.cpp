/*
 * Hands connected sockets to the server handshake functions and checks what reaches the handler
 * and what the client sees. The client end is a plain blocking socket on an io_context that is not
 * run, while the server end belongs to the fixture's pool. A handler reports through a promise,
 * and a gate holds it back until the handshake call has returned. The client then reads to the end
 * of the stream, which shows that the server side let go of the connection.
 */
#include "platform/childservice/ServerHandshake.hpp"

#include "platform/childservice/MissingServerException.hpp"
#include "platform/log/LogConfig.hpp"

#include "platform/log/LogLevel.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace async = foundation::msg_svc::transport::async;
using foundation::vorant::threadpool::IOServiceThreadpool;
using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;
constexpr auto limit = std::chrono::seconds(20);

// What the handler observed, copied out so that the assertions run on the test thread.
struct Seen {
  std::string peer;
  bool onPoolThread = false;
  bool isTcp = false;
};

class ServerHandshakeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stopped first, so that no handler is still running when the log settings are reset.
    pool_->stop();
    foundation::log::LogConfig::reset();
  }

  // A handler that records what it got, answers "ok" on the connection and then releases it.
  async::ServerHandler answeringHandler(std::promise<Seen>& seen, std::shared_future<void> gate) {
    // `seen` is held by reference and must outlive the handler's run. The gate is a shared future
    // because a plain one would make the lambda impossible to copy.
    return [this, &seen, gate](const std::string& peer, std::shared_ptr<async::AsyncConnection> connection) {
      // The call that handed the socket over has returned before the handler goes on.
      gate.wait_for(limit);
      Seen s{peer, pool_->runningInThisThread(), connection->isTcp()};
      boost::system::error_code ec;
      // The pointer that is not null selects the socket kind. A failed write lands in `ec` instead
      // of throwing, and then shows up as a missing "ok" at the client.
      if (auto* t = connection->tcpSocket()) boost::asio::write(*t, boost::asio::buffer("ok", 2), ec);
      if (auto* l = connection->localSocket()) boost::asio::write(*l, boost::asio::buffer("ok", 2), ec);
      // The connection is still held here and goes only after the handler returns, so the client
      // has to wait for the end of the stream and not just for this promise.
      seen.set_value(s);
    };
  }

  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
};

// Reads until 16 bytes have arrived or the stream ends. The expected texts are shorter, so a
// return with "ok" (n = 2) also proves that the stream ended; an answer of 16 bytes or more would
// not.
template <class Socket>
std::string readAll(Socket& socket) {
  std::string data(16, '\0');
  boost::system::error_code ec;
  const auto n = boost::asio::read(socket, boost::asio::buffer(data), ec);
  data.resize(n);
  return data;
}

TEST_F(ServerHandshakeTest, TcpConnectionReachesTheHandlerOnAPoolThread) {
  boost::asio::io_context client;
  // Port 0 lets the system choose a free port, which the client then takes from `local_endpoint`.
  tcp::acceptor acceptor(pool_->ioContext(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket clientSocket(client);
  // Completes against the listening socket's backlog, so one thread can connect first and accept
  // afterwards.
  clientSocket.connect(acceptor.local_endpoint());
  tcp::socket accepted(pool_->ioContext());
  acceptor.accept(accepted);

  std::promise<Seen> seen;
  std::promise<void> gate;
  async::doTcpServerHandshake(pool_, std::move(accepted), answeringHandler(seen, gate.get_future().share()));
  // Opened only after the handshake call has returned. A handler run inside that call would sit
  // out the whole wait and then record `onPoolThread` as false.
  gate.set_value();
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(limit), std::future_status::ready);
  const Seen s = result.get();
  EXPECT_TRUE(s.onPoolThread);
  EXPECT_TRUE(s.isTcp);
  EXPECT_EQ(s.peer, "tcp://127.0.0.1:" + std::to_string(clientSocket.local_endpoint().port()));
  // The handler dropped the connection after answering: the client reads the answer, then the end.
  EXPECT_EQ(readAll(clientSocket), "ok");
}

TEST_F(ServerHandshakeTest, LocalConnectionReachesTheHandler) {
  stream_protocol::socket server(pool_->ioContext());
  boost::asio::io_context client;
  stream_protocol::socket clientSocket(client);
  boost::asio::local::connect_pair(server, clientSocket);

  std::promise<Seen> seen;
  std::promise<void> gate;
  async::doNamedPathServerHandshake(pool_, std::move(server), answeringHandler(seen, gate.get_future().share()));
  gate.set_value();
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(limit), std::future_status::ready);
  const Seen s = result.get();
  EXPECT_TRUE(s.onPoolThread);
  EXPECT_FALSE(s.isTcp);
  // A connected pair has no path bound to it, so nothing follows the scheme.
  EXPECT_EQ(s.peer, "pipe://");
  EXPECT_EQ(readAll(clientSocket), "ok");
}

TEST_F(ServerHandshakeTest, NoHandlerOrAFailingHandlerClosesTheConnection) {
  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::string> errors;
  foundation::log::LogConfig::setDefaultMask(foundation::log::level::error);
  foundation::log::LogConfig::setSink([&](unsigned, std::string_view, std::string_view text) {
    // Notified under the lock: the waiting test cannot end (and destroy these) before this is done.
    std::lock_guard lock(mutex);
    errors.emplace_back(text);
    logged.notify_all();
  });

  boost::asio::io_context client;
  stream_protocol::socket a(pool_->ioContext()), clientA(client);
  boost::asio::local::connect_pair(a, clientA);
  // An empty handler: the socket was moved in and nobody takes it over, so it has to be closed.
  async::doNamedPathServerHandshake(pool_, std::move(a), {});

  stream_protocol::socket b(pool_->ioContext()), clientB(client);
  boost::asio::local::connect_pair(b, clientB);
  async::doNamedPathServerHandshake(pool_, std::move(b), [](const std::string&, std::shared_ptr<async::AsyncConnection>) {
    throw std::runtime_error("refused");
  });

  // Both reads end (end of stream) instead of blocking: the sockets were closed.
  EXPECT_EQ(readAll(clientA), "");
  EXPECT_EQ(readAll(clientB), "");
  // The connection is dropped while the handler's exception unwinds, before it is logged.
  std::unique_lock lock(mutex);
  // The predicate also covers an entry logged before this wait began. The lock stays held for the
  // checks below, since the sink appends from another thread.
  ASSERT_TRUE(logged.wait_for(lock, limit, [&errors] { return !errors.empty(); }));
  // The one entry comes from the throwing handler; the empty handler is expected to add none at
  // this level.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("doNamedPathServerHandshake: handler failed for pipe://: refused"), std::string::npos)
      << errors[0];
}

TEST(MissingServerException, IsARuntimeErrorWithItsText) {
  const async::MissingServerException e("Unable to launch x\nbecause: y");
  // Binding to the base class compiles only while the exception derives publicly from it, which is
  // what lets callers catch it as a `std::runtime_error`.
  const std::runtime_error& base = e;
  EXPECT_STREQ(base.what(), "Unable to launch x\nbecause: y");
}

}  // namespace
