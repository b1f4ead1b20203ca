/*
 * Checks TcpSocket and its server over the loopback interface: free ports, host names, socket
 * options, media made from native handles, and the ways a connect or a one-byte read can end. The
 * servers' handlers do a little arithmetic on the byte they receive, so a correct answer proves
 * that data went both ways. Handlers are set before start, and tests with a running server wait
 * for its stop. The parameterised tests repeat the connect cases for each ConnectForm.
 */
#include "platform/carrier/media/TcpSocket.hpp"

#include "MediaTestSupport.hpp"
#include "platform/carrier/media/tcputil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using foundation::vorant::carrier::media::TcpSocket;
using foundation::vorant::carrier::media::toNativeHandle;
using foundation::vorant::common::EndPoint;
using foundation::vorant::common::EndpointOptions;
using foundation::vorant::common::TransportType;
using foundation::vorant::common::UseTLS;
using foundation::vorant::threadpool::IOServiceThreadpool;
using media_test::ConnectForm;
using media_test::ready;
using media_test::startConnect;
using media_test::valueOf;
namespace tcputil = foundation::vorant::carrier::media::tcputil;

// Every test has a pool of its own, so stopping it in TearDown cannot disturb the next test.
class TcpSocketTest : public ::testing::Test {
 protected:
  void TearDown() override { pool_->stop(); }
  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
};

TEST_F(TcpSocketTest, TempEndPointIsAFreeLoopbackPort) {
  const auto endPoint = tcputil::tempEndPoint();
  EXPECT_EQ(endPoint.address(), "127.0.0.1");
  EXPECT_NE(endPoint.port(), 0);
  EXPECT_EQ(endPoint.netProtocol(), foundation::vorant::common::NetProtocol::TCP);
  EXPECT_EQ(endPoint.applicationProtocol(), TransportType::Layered);
  EXPECT_EQ(endPoint.useTLS(), UseTLS::No);
  EXPECT_EQ(tcputil::tempEndPoint(TransportType::Vorant, UseTLS::Yes).useTLS(), UseTLS::Yes);
  // Binding a server to the port shows that tempEndPoint does not keep it occupied. The server
  // must then report the very end point it was given, as no port had to be chosen.
  auto server = TcpSocket::Server::create(pool_, EndpointOptions(endPoint));
  EXPECT_EQ(server->endPoint(), endPoint);
}

TEST_F(TcpSocketTest, PortZeroBindsAFreePortAndNamedHostsResolve) {
  // With port 0 the kernel picks the port, so clients must take the number from server->endPoint()
  // and not from the options.
  auto server = TcpSocket::Server::create(pool_, EndpointOptions(EndPoint::tcp("127.0.0.1", 0)));
  ASSERT_NE(server->endPoint().port(), 0);
  // Carries the accepted socket's option from the handler to the test thread. A promise can be set
  // only once, which holds because a single client connects and the last call returns early. The
  // handler refers to this local, so the server's stop is awaited before the test ends.
  std::promise<bool> noDelay;
  server->setAcceptHandler([&](std::shared_ptr<TcpSocket> medium, const boost::system::error_code&, bool last) {
    if (last) return;
    boost::asio::ip::tcp::no_delay option;
    medium->socket().get_option(option);
    noDelay.set_value(option.value());
  });
  server->start();
  auto client = TcpSocket::create(pool_);
  auto connected = client->connectToServer(EndpointOptions(EndPoint::tcp("localhost", server->endPoint().port())));
  EXPECT_TRUE(valueOf(connected));
  boost::asio::ip::tcp::no_delay option;
  client->socket().get_option(option);
  EXPECT_TRUE(option.value());
  auto accepted = noDelay.get_future();
  EXPECT_TRUE(valueOf(accepted));
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

TEST_F(TcpSocketTest, MediumFromANativeHandle) {
  auto server = TcpSocket::Server::create(pool_, EndpointOptions(tcputil::tempEndPoint()));
  server->setAcceptHandler([](std::shared_ptr<TcpSocket> medium, const boost::system::error_code&, bool last) {
    if (last) return;
    // The read waits inside the handler, so it occupies the thread running it until a byte comes
    // or 20 seconds pass.
    const auto byte = medium->readByte(20s);
    // Multiplying promotes the byte to int, hence the cast back. The client below sends 21 and
    // gets 42.
    if (byte) medium->writeByte(static_cast<std::uint8_t>(*byte * 2), 20s);
  });
  server->start();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Address and port go into sockaddr_in in network byte order, while endPoint().port() is in host
  // order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server->endPoint().port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The medium takes over the connected descriptor, so the test does not close fd afterwards.
  auto medium = TcpSocket::create(pool_, toNativeHandle(fd));
  EXPECT_TRUE(medium->writeByte(21, 20s));
  EXPECT_EQ(medium->readByte(20s), std::optional<std::uint8_t>(42));

  int unixPair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unixPair), 0);
  // These are connected stream sockets and differ from the accepted case only in their family.
  // After the refusal both ends still belong to the test, which closes them.
  EXPECT_THROW(TcpSocket::create(pool_, toNativeHandle(unixPair[0])), std::invalid_argument);
  ::close(unixPair[0]);
  ::close(unixPair[1]);
  EXPECT_THROW(TcpSocket::create(pool_, toNativeHandle(-5)), std::invalid_argument);
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

// The one-byte exchange on the calling thread: a byte, then the peer's close; a medium that is not open.
TEST_F(TcpSocketTest, OneByteReadTellsAByteFromThePeersClose) {
  auto server = TcpSocket::Server::create(pool_, EndpointOptions(EndPoint::tcp("127.0.0.1", 0)));
  server->setAcceptHandler([](std::shared_ptr<TcpSocket> medium, const boost::system::error_code&, bool last) {
    if (last) return;
    const auto byte = medium->readByte(20s);
    if (byte) medium->writeByte(static_cast<std::uint8_t>(*byte * 2), 20s);
  });  // the medium closes when the handler lets go of it
  server->start();
  auto client = TcpSocket::create(pool_);
  auto connected = client->connectToServer(EndpointOptions(server->endPoint()));
  ASSERT_TRUE(valueOf(connected));
  EXPECT_TRUE(client->writeByte(21, 20s));
  // The reply to 21 is 42 with status received. The handler then returns and drops its medium, so
  // the next read reports closed and not a timeout.
  const auto answer = client->receiveByte(20s);
  EXPECT_EQ(answer.status, TcpSocket::ByteOutcome::Status::received);
  EXPECT_EQ(answer.byte, 42);
  EXPECT_EQ(client->receiveByte(20s).status, TcpSocket::ByteOutcome::Status::closed);
  // A medium that was never connected reports closed as well, so callers need no separate case for
  // it.
  EXPECT_EQ(TcpSocket::create(pool_)->receiveByte(20s).status, TcpSocket::ByteOutcome::Status::closed);
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

TEST_F(TcpSocketTest, ConnectingManyTimesToARefusedPortNeverHangs) {
  // Nothing listens on this port, so the connects are refused.
  const auto endPoint = tcputil::tempEndPoint();
  // Futures and media sit in separate vectors so that the media can be dropped while the answers
  // are still awaited.
  std::vector<std::future<bool>> answers;
  std::vector<std::shared_ptr<TcpSocket>> media;
  for (int i = 0; i < 20; ++i) {
    media.push_back(TcpSocket::create(pool_));
    answers.push_back(media.back()->connectToServer(EndpointOptions(endPoint)));
  }
  media.clear();  // the operations keep their media alive
  // Each of the 20 answers must arrive and be false; a connect lost along with its medium would
  // show up here as a missing answer.
  for (auto& answer : answers) EXPECT_FALSE(valueOf(answer));
}

// Adds the ConnectForm parameter to the TCP fixture; the pool handling is inherited unchanged.
class TcpConnectTest : public TcpSocketTest, public ::testing::WithParamInterface<ConnectForm> {};

INSTANTIATE_TEST_SUITE_P(Forms, TcpConnectTest,
                         ::testing::Values(ConnectForm::onThePool, ConnectForm::onTheCallingThread));

// A numeric address and a host name reach the server; the connected socket has Nagle's algorithm
// off and is close-on-exec, and carries bytes. A refused port answers false and leaves the medium
// closed.
TEST_P(TcpConnectTest, ServersAreReachedAndRefusedPortsAnswerFalse) {
  auto server = TcpSocket::Server::create(pool_, EndpointOptions(EndPoint::tcp("127.0.0.1", 0)));
  server->setAcceptHandler([](std::shared_ptr<TcpSocket> medium, const boost::system::error_code&, bool last) {
    if (last) return;
    const auto byte = medium->readByte(20s);
    // One is added to the byte, so 6 comes back as 7 and a plain echo would fail the test.
    if (byte) medium->writeByte(static_cast<std::uint8_t>(*byte + 1), 20s);
  });
  server->start();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    // Names the host in any failure message, as both passes of the loop run the same checks.
    SCOPED_TRACE(host);
    auto client = TcpSocket::create(pool_);
    auto connected = startConnect(client, EndpointOptions(EndPoint::tcp(host, server->endPoint().port())), GetParam());
    ASSERT_TRUE(valueOf(connected));
    boost::asio::ip::tcp::no_delay option;
    client->socket().get_option(option);
    EXPECT_TRUE(option.value());
    // Keeps the connection from leaking into programs that this process starts.
    EXPECT_NE(::fcntl(client->socket().native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(client->writeByte(6, 20s));
    EXPECT_EQ(client->readByte(20s), std::optional<std::uint8_t>(7));
  }
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));

  auto refused = TcpSocket::create(pool_);
  auto refusedConnected = startConnect(refused, EndpointOptions(tcputil::tempEndPoint()), GetParam());
  EXPECT_FALSE(valueOf(refusedConnected));
  EXPECT_FALSE(refused->isOpen());
  // An end point of the wrong kind is a caller's mistake and throws; false is kept for a server
  // that does not answer.
  EXPECT_THROW(TcpSocket::create(pool_)->connectNow(EndpointOptions(EndPoint::pipe("not-tcp"))),
               std::invalid_argument);
}

// A listener whose accept queue is full drops new connection requests: the connect ends false
// when its time runs out, and the medium is closed.
TEST_P(TcpConnectTest, AConnectThatIsNotAnsweredEndsAtItsDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // sin_port is still zero here, so the kernel assigns a free port.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Reads the assigned port back into address. length goes in as the size of the buffer and comes
  // out as the size used.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // room for one waiting connection
  const auto endPoint = EndPoint::tcp("127.0.0.1", ntohs(address.sin_port));
  // This test never calls accept, so no room appears in the queue and only the deadline can end
  // the connect.
  media_test::expectFullQueueEndsAtTheDeadline<TcpSocket>(pool_, endPoint, GetParam());
  ::close(listener);
}

}  // namespace
