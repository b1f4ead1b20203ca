// The session server over real local sockets and TCP on loopback: creation, the transport type
// byte loop, child-service hand-off, the handlers' calls, termination, time limits, and many
// clients at once.
#include "foundation/message_services/transport/layers/session/SessionServer.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/TcpSocket.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/childservice/AsyncConnection.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
namespace common = foundation::vorant::common;
namespace media = foundation::vorant::carrier::media;
using session::Session;
using session::SessionServer;
using session::SessionType;
using Pool = foundation::vorant::threadpool::IOServiceThreadpool;
using namespace std::chrono_literals;

// An upper bound for a failing run, not a delay: waits that use it return as soon as their
// condition holds. It is generous so that a slow machine does not fail a test.
constexpr auto waitLimit = 30s;

std::string uniqueName(const std::string& what) {
  // The process ID separates test processes running side by side and the counter separates names
  // within one, for example "client-4711-0" and then "client-4711-1". The counter is atomic
  // because ManyClientsConnectAtOnce asks for names from several threads.
  static std::atomic<int> counter{0};
  return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Records every call of a session server's handlers and keeps the server sessions it was given.
class Recorder {
 public:
  // The returned handler keeps a plain pointer to this recorder, as do the three others below, so
  // the recorder has to outlive the server that holds them. A call with `last` set is counted and
  // its session argument is not stored.
  SessionServer::SessionHandler sessionHandler() {
    return [this](std::shared_ptr<Session> s, bool last) {
      std::lock_guard lock(mutex_);
      if (last) {
        ++sessionLast_;
      } else {
        sessions_.push_back(std::move(s));
      }
      changed_.notify_all();
      // These per-session handlers do nothing, so errors_ holds just what reached the server's own
      // error handler. They are returned for the last call too, since the handler type needs a
      // result.
      return std::make_pair(SessionServer::TerminationHandler([] {}),
                            SessionServer::ErrorHandler([](const common::TransportException&) {}));
    };
  }
  // Kept apart from the session handler's list because that handler runs before the handshake ends
  // and this one after it succeeded. A handshake that fails late leaves sessions() at 1 and
  // accepted() at 0.
  SessionServer::AcceptedHandler acceptedHandler() {
    return [this](std::shared_ptr<Session> s, bool last) {
      std::lock_guard lock(mutex_);
      if (last) {
        ++acceptedLast_;
      } else {
        accepted_.push_back(std::move(s));
      }
      changed_.notify_all();
    };
  }
  SessionServer::ErrorHandler errorHandler() {
    return [this](const common::TransportException& e) {
      std::lock_guard lock(mutex_);
      errors_.emplace_back(e.what());
      changed_.notify_all();
    };
  }
  SessionServer::ChildServiceHandler childServiceHandler() {
    return [this](const std::string& peer, std::shared_ptr<foundation::msg_svc::transport::async::AsyncConnection> c) {
      std::lock_guard lock(mutex_);
      childPeers_.push_back(peer);
      // Storing the pointer keeps the connection alive until the test fetches it with
      // childConnection.
      childConnections_.push_back(std::move(c));
      changed_.notify_all();
    };
  }

  template <class Predicate>
  bool waitFor(Predicate predicate) {
    // The predicate runs with mutex_ held, so it may use the accessors but must not lock:
    // std::mutex is not recursive. On timeout the predicate is evaluated once more and its value
    // is the result, so false means the condition did not come about in time.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, waitLimit, [&] { return predicate(*this); });
  }

  // Ends every server session it was given (the owner's duty before letting go of them).
  void terminateSessions() {
    // Works on a copy so that terminate and the wait for it run without mutex_. Holding the lock
    // there would block any handler called in the meantime, and the wait could then not finish.
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions = sessions_;
      accepted_.clear();
      sessions_.clear();
    }
    for (const auto& s : sessions) s->terminate(false).get();
  }

  // The accessors take no lock themselves because waitFor calls them with mutex_ already held.
  // Outside a predicate the caller locks mutex_ first.
  std::size_t sessions() const { return sessions_.size(); }
  std::size_t accepted() const { return accepted_.size(); }
  int sessionLast() const { return sessionLast_; }
  int acceptedLast() const { return acceptedLast_; }
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& childPeers() const { return childPeers_; }
  // Returns a copy of the pointer, so a test can drop the lock and go on using the connection. An
  // index without an entry throws std::out_of_range.
  std::shared_ptr<foundation::msg_svc::transport::async::AsyncConnection> childConnection(std::size_t i) const {
    return childConnections_.at(i);
  }
  // Compares whole texts. "Connection attempt closed unexpectedly" followed by a line "because:
  // ..." is not counted under the short text, so a count also shows that no cause was attached.
  std::size_t count(const std::string& error) const {
    std::size_t n = 0;
    for (const auto& e : errors_) n += e == error ? 1 : 0;
    return n;
  }

  // Read under the lock of waitFor or after the handlers have stopped.
  std::mutex mutex_;

 private:
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> accepted_;
  int sessionLast_ = 0;
  int acceptedLast_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::string> childPeers_;
  std::vector<std::shared_ptr<foundation::msg_svc::transport::async::AsyncConnection>> childConnections_;
};

// A client end that speaks single bytes, with bounded waits.
class RawClient {
 public:
  RawClient(const std::shared_ptr<Pool>& pool, const common::EndPoint& endPoint) {
    // Any protocol other than TCP is treated as a local pipe, which covers the two kinds the tests
    // listen on.
    if (endPoint.netProtocol() == common::NetProtocol::TCP) {
      medium_ = connect(media::TcpSocket::create(pool), endPoint);
    } else {
      medium_ = connect(media::NamedPipe::create(pool), endPoint);
    }
  }
  void send(std::uint8_t byte) {
    std::visit([byte](auto& m) { EXPECT_TRUE(m->writeByte(byte, waitLimit)); }, medium_);
  }
  // An empty result means either silence up to the limit or a closed connection. Where the
  // difference matters, use closedWithin.
  std::optional<std::uint8_t> receive(std::chrono::milliseconds limit = waitLimit) {
    return std::visit([limit](auto& m) { return m->readByte(limit); }, medium_);
  }
  // Whether the server closed the connection within `limit` (rather than staying silent).
  bool closedWithin(std::chrono::milliseconds limit) {
    // False covers both a timeout and a byte that arrived, so call this when no answer from the
    // server is outstanding.
    return std::visit([limit](auto& m) {
      using Status = typename std::decay_t<decltype(*m)>::ByteOutcome::Status;
      return m->receiveByte(limit).status == Status::closed;
    }, medium_);
  }
  void close() {
    std::visit([](auto& m) { m->close(); }, medium_);
  }

 private:
  template <class Medium>
  static std::shared_ptr<Medium> connect(std::shared_ptr<Medium> medium, const common::EndPoint& endPoint) {
    auto connected = medium->connectToServer(common::EndpointOptions(endPoint));
    EXPECT_EQ(connected.wait_for(waitLimit), std::future_status::ready);
    EXPECT_TRUE(connected.get());
    return medium;
  }
  std::variant<std::shared_ptr<media::TcpSocket>, std::shared_ptr<media::NamedPipe>> medium_;
};

class SessionServerTest : public ::testing::Test {
 protected:
  // The derived fixtures inherit this, so it runs once for each test suite and init is called
  // repeatedly in one process with the same arguments.
  static void SetUpTestSuite() { session::SessionProtocol::init("SessionServerTest", "1.0"); }

  void SetUp() override { pool_ = Pool::create(4); }

  void TearDown() override {
    // The order matters: client sessions end first, then the server's sessions, then the server
    // itself, and the pool last, since all of them were created on it.
    for (const auto& client : clients_) client->terminate(false).get();
    clients_.clear();
    recorder_.terminateSessions();
    // Observes the server without owning it. Once server_ is reset, the remaining owners are
    // connections under way, so expiry tells that they have gone. The loop below gives up after
    // waitLimit, so a leak becomes a test failure and not a hang.
    const std::weak_ptr<SessionServer> server = server_;
    if (server_) server_->terminate();
    server_.reset();
    // A connection still under way holds the server and may still call the recorder's handlers
    // (the last call among them) after terminate: the recorder must outlive it.
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!server.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(server.expired()) << "a connection of the server is still under way";
    pool_->stop();
  }

  std::shared_ptr<SessionServer> makeServer(const std::vector<common::EndPoint>& endPoints) {
    // The server is kept in the fixture so that TearDown can end it even when a test stops early
    // at a failed ASSERT.
    server_ = SessionServer::create(endPoints, pool_, recorder_.errorHandler());
    return server_;
  }
  // Without the flag the server gets an empty child-service handler, which makes it refuse that
  // transport type.
  void acceptAll(bool childService = false) {
    server_->acceptAll(recorder_.sessionHandler(), recorder_.acceptedHandler(),
                       childService ? recorder_.childServiceHandler() : SessionServer::ChildServiceHandler());
  }

  // A client session connected to `endPoint`; terminated by TearDown.
  std::shared_ptr<Session> connectClient(const common::EndPoint& endPoint) {
    auto client = Session::create(SessionType::Client, pool_, uniqueName("client"));
    const auto id = client->connect(endPoint, [] {}, [](const common::TransportException&) {}, {});
    EXPECT_TRUE(id.has_value());
    // Taken after connect has returned, so several threads can connect at the same time and queue
    // up just for the insertion.
    std::lock_guard lock(clientsMutex_);
    clients_.push_back(client);
    return client;
  }

  static void expectPing(const std::shared_ptr<Session>& s, const std::string& text) {
    // The answer's own limit (10 s) bounds this wait.
    EXPECT_EQ(s->ping(text).get(), text);
  }

  // Members are destroyed in reverse order: client sessions and server go before the recorder
  // their handlers point to, and the pool goes last.
  std::shared_ptr<Pool> pool_;
  Recorder recorder_;
  std::shared_ptr<SessionServer> server_;
  std::mutex clientsMutex_;
  std::vector<std::shared_ptr<Session>> clients_;
};

TEST_F(SessionServerTest, ListensOnALocalSocketAndTcpAtOnceButAcceptsOnlyAfterAcceptAll) {
  const auto pipe = SessionServer::tempEndPoint(common::NetProtocol::NamedPipe);
  // Port 0 lets the system pick a free port. The endpoint reported by the server carries the
  // chosen one, hence the check for a port other than 0.
  server_ = SessionServer::create(std::vector<std::wstring>{common::EndPoint::toString(pipe), L"tcp://127.0.0.1:0"},
                                  pool_, recorder_.errorHandler());
  const auto endPoints = server_->endPoints();
  ASSERT_EQ(endPoints.size(), 2u);
  EXPECT_EQ(endPoints[0].netProtocol(), common::NetProtocol::NamedPipe);
  EXPECT_EQ(endPoints[1].netProtocol(), common::NetProtocol::TCP);
  EXPECT_NE(endPoints[1].port(), 0);
  EXPECT_EQ(server_->state(), SessionServer::State::initialised);

  RawClient early(pool_, endPoints[1]);
  // Byte 3 proposes the layered transport, and the server answers with the same byte once it is
  // ready for a hello.
  early.send(3);
  EXPECT_FALSE(early.receive(300ms).has_value());  // listening, but nobody reads yet
  acceptAll();
  EXPECT_EQ(server_->state(), SessionServer::State::accepting);
  // The byte sent before acceptAll was not lost: it waited in the connection until the server
  // began to read.
  EXPECT_EQ(early.receive(), std::optional<std::uint8_t>(3));
  early.close();

  const auto overPipe = connectClient(endPoints[0]);
  const auto overTcp = connectClient(endPoints[1]);
  // Two, not three: the early connection closed without a hello and so was not accepted as a
  // session.
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.accepted() == 2; }));
  expectPing(overPipe, "pipe");
  expectPing(overTcp, "tcp");
}

TEST_F(SessionServerTest, TextWithoutSchemeNamesAPipeAndUnsupportedProtocolsAreRefused) {
  server_ = SessionServer::create(std::wstring(L"lt-") + std::to_wstring(::getpid()) + L"-plain", pool_, {});
  ASSERT_EQ(server_->endPoints().size(), 1u);
  EXPECT_EQ(server_->endPoints()[0].netProtocol(), common::NetProtocol::NamedPipe);

  try {
    SessionServer::create(std::wstring(L"tls+tcp://127.0.0.1:0"), pool_, {});
    ADD_FAILURE() << "TLS accepted";
  } catch (const std::domain_error& e) {
    EXPECT_EQ(std::string(e.what()), "Server support for network protocol: tls+tcpNot Implemented");
  }
  // Two kinds of refusal: a well-formed endpoint of an unsupported protocol gives a domain_error,
  // while text that cannot be parsed, such as a port that is no number, gives an invalid_argument.
  const common::EndPoint none(1, common::TransportType::Layered, common::NetProtocol::None, common::UseTLS::No, "x");
  EXPECT_THROW(SessionServer::create(std::vector<common::EndPoint>{none}, pool_, {}), std::domain_error);
  EXPECT_THROW(SessionServer::create(std::wstring(L"tcp://127.0.0.1:notaport"), pool_, {}), std::invalid_argument);
}

TEST_F(SessionServerTest, TemporaryEndpointsForBothProtocols) {
  const auto pipe1 = SessionServer::tempEndPoint(common::NetProtocol::NamedPipe);
  const auto pipe2 = SessionServer::tempEndPoint(common::NetProtocol::NamedPipe);
  EXPECT_EQ(pipe1.netProtocol(), common::NetProtocol::NamedPipe);
  EXPECT_EQ(pipe1.applicationProtocol(), common::TransportType::Layered);
  EXPECT_EQ(pipe1.useTLS(), common::UseTLS::No);
  EXPECT_FALSE(pipe1.address().empty());
  // Two calls must differ, otherwise servers listening at the same time would collide on one name.
  EXPECT_NE(pipe1, pipe2);

  const auto tcp = SessionServer::tempEndPoint(common::NetProtocol::TCP);
  EXPECT_EQ(tcp.netProtocol(), common::NetProtocol::TCP);
  EXPECT_EQ(tcp.applicationProtocol(), common::TransportType::Layered);
  EXPECT_EQ(tcp.useTLS(), common::UseTLS::No);
  EXPECT_EQ(tcp.address(), "127.0.0.1");
  // A concrete port is already chosen here, unlike EndPoint::tcp with port 0, where it is known
  // only once the server listens.
  EXPECT_NE(tcp.port(), 0);

  try {
    SessionServer::tempEndPoint(common::NetProtocol::None);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "Temporary network endpoint not supported for: none");
  }
}

TEST_F(SessionServerTest, AcceptAllTwiceKeepsTheFirstHandlers) {
  makeServer({common::EndPoint::tcp("127.0.0.1", 0)});
  acceptAll();
  Recorder second;
  // These handlers point to a recorder of this test, so a call that went to them would be counted
  // there.
  server_->acceptAll(second.sessionHandler(), second.acceptedHandler(), second.childServiceHandler());
  connectClient(server_->endPoints()[0]);
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.accepted() == 1; }));
  // Terminating brings on the last calls. That `second` sees none shows that its handlers were
  // dropped, not just passed over for the one session.
  server_->terminate();
  std::lock_guard lock(second.mutex_);
  EXPECT_EQ(second.sessions(), 0u);
  EXPECT_EQ(second.acceptedLast(), 0);
}

TEST_F(SessionServerTest, TerminateStopsAcceptingOnceAndCallsTheLastHandlers) {
  makeServer({common::EndPoint::tcp("127.0.0.1", 0), SessionServer::tempEndPoint(common::NetProtocol::NamedPipe)});
  const auto endPoints = server_->endPoints();
  acceptAll();
  server_->terminate();
  EXPECT_EQ(server_->state(), SessionServer::State::terminated);
  {
    // The checks follow without waitFor: with no connection under way, the last calls have been
    // made when terminate returns. The lock is confined to this block because handlers called by
    // the server need the same mutex.
    std::lock_guard lock(recorder_.mutex_);
    EXPECT_EQ(recorder_.acceptedLast(), 2);  // one per carrier server
    EXPECT_EQ(recorder_.sessionLast(), 2);
  }
  server_->terminate();
  // Accepting cannot be resumed after termination. The state stays as it is and the final check
  // finds still 2 last calls, so neither this call nor the second terminate added one.
  server_->acceptAll(recorder_.sessionHandler(), recorder_.acceptedHandler(), {});
  EXPECT_EQ(server_->state(), SessionServer::State::terminated);
  EXPECT_TRUE(server_->endPoints().empty());
  // Uses the endpoints copied before terminate, since the server reports none afterwards. The
  // failing connects show that the listeners are really closed, for both media.
  for (const auto& endPoint : endPoints) EXPECT_THROW(Session::connectTransportStream(endPoint, pool_), std::invalid_argument);
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_EQ(recorder_.acceptedLast(), 2);
}

TEST_F(SessionServerTest, TerminateBeforeAcceptAllClosesTheListeners) {
  makeServer({common::EndPoint::tcp("127.0.0.1", 0)});
  const auto endPoint = server_->endPoints()[0];
  server_->terminate();
  EXPECT_EQ(server_->state(), SessionServer::State::terminated);
  server_->acceptAll(recorder_.sessionHandler(), recorder_.acceptedHandler(), {});
  EXPECT_EQ(server_->state(), SessionServer::State::terminated);
  EXPECT_THROW(Session::connectTransportStream(endPoint, pool_), std::invalid_argument);
  std::lock_guard lock(recorder_.mutex_);
  // No last call here, in contrast to the test above: the handlers arrived after termination and
  // were not taken up.
  EXPECT_EQ(recorder_.acceptedLast(), 0);
}

// --- The transport type byte loop, over both media ---------------------------------------------------

class TypeByteTest : public SessionServerTest, public ::testing::WithParamInterface<common::NetProtocol> {
 protected:
  common::EndPoint listen() {
    const auto endPoint = GetParam() == common::NetProtocol::TCP
                              ? common::EndPoint::tcp("127.0.0.1", 0)
                              : SessionServer::tempEndPoint(common::NetProtocol::NamedPipe);
    makeServer({endPoint});
    // Returns what the server reports and not the endpoint asked for, because with TCP the request
    // carries port 0 and could not be connected to.
    return server_->endPoints()[0];
  }
  // The connection ended in the type byte loop with exactly one report, and no session.
  void expectOneTypeByteError() {
    ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return !r.errors().empty(); }));
    std::this_thread::sleep_for(100ms);  // room for a wrong second report
    std::lock_guard lock(recorder_.mutex_);
    ASSERT_EQ(recorder_.errors().size(), 1u);
    EXPECT_EQ(recorder_.errors()[0], "Error reading transport type");
    EXPECT_EQ(recorder_.sessions(), 0u);
  }
};

TEST_P(TypeByteTest, RefusedProposalThenLayeredTransportEndsWithAServerSession) {
  const auto endPoint = listen();
  acceptAll();
  auto stream = Session::connectTransportStream(endPoint, pool_);
  // Two reasons for a refusal on one connection: first a type the server does not serve, then a
  // type it knows but has no handler for.
  Session::writeTransportType(stream, common::TransportType(5));
  EXPECT_EQ(Session::readTransportType(stream), common::TransportType::Refused);
  Session::writeTransportType(stream, common::TransportType::AsyncBoost);  // no child-service handler
  EXPECT_EQ(Session::readTransportType(stream), common::TransportType::Refused);

  auto client = Session::create(SessionType::Client, pool_, uniqueName("bytes"));
  clients_.push_back(client);
  // Connects over the stream that was just refused twice. A refusal thus leaves the connection
  // open for another proposal, and neither refusal is reported as an error.
  EXPECT_TRUE(client->connect(stream, endPoint, [] {}, [](const common::TransportException&) {}, {}).has_value());
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.accepted() == 1; }));
  expectPing(client, "after refusals");
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_TRUE(recorder_.errors().empty());
}

TEST_P(TypeByteTest, EndlessRefusedProposalsEndTheConnectionWithOneError) {
  const auto endPoint = listen();
  acceptAll();
  RawClient raw(pool_, endPoint);
  for (std::size_t i = 0; i < SessionServer::maxRefusedTypeBytes; ++i) {
    // Alternates between 5 and 6: i = 0 sends 5, i = 1 sends 6, i = 2 sends 5 again. The limit
    // therefore counts refusals as such, not repetitions of one value.
    raw.send(static_cast<std::uint8_t>(5 + i % 2));
    ASSERT_EQ(raw.receive(), std::optional<std::uint8_t>(0)) << "proposal " << i;
  }
  raw.send(5);  // one refusal too many: no answer, the connection is closed
  EXPECT_FALSE(raw.receive().has_value());
  expectOneTypeByteError();
}

TEST_P(TypeByteTest, ConnectionClosedBeforeItsByteIsOneError) {
  const auto endPoint = listen();
  acceptAll();
  RawClient raw(pool_, endPoint);
  // Closing without a byte ends in the same report as too many refusals, so both tests share one
  // check.
  raw.close();
  expectOneTypeByteError();
}

// A partner that leaves right after its type byte: the answer meets a closed connection, or the
// wait for the hello does. Either way one report, no session, and the stack made with the answer
// goes with the connection (the last call, which waits for it, follows).
TEST_P(TypeByteTest, ConnectionClosedRightAfterItsTypeByteIsOneError) {
  const auto endPoint = listen();
  acceptAll();
  // Which of the two outcomes occurs is a matter of timing, so the attempt is repeated. Eight
  // connections must give eight reports whatever the mix.
  for (int i = 0; i < 8; ++i) {
    RawClient raw(pool_, endPoint);
    raw.send(3);
    raw.close();
  }
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.errors().size() == 8; }));
  server_->terminate();
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.acceptedLast() == 1; }));
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_EQ(recorder_.count("Connection attempt closed unexpectedly"), 8u);
  EXPECT_EQ(recorder_.sessions(), 0u);
}

TEST_P(TypeByteTest, ChildServiceConnectionIsHandedOverAsItsSocket) {
  const auto endPoint = listen();
  acceptAll(true);
  RawClient raw(pool_, endPoint);
  // Byte 2 proposes the child-service transport. It is answered with the same byte because
  // acceptAll(true) installed a handler for it.
  raw.send(2);
  EXPECT_EQ(raw.receive(), std::optional<std::uint8_t>(2));
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.childPeers().size() == 1; }));
  std::shared_ptr<foundation::msg_svc::transport::async::AsyncConnection> connection;
  {
    std::lock_guard lock(recorder_.mutex_);
    // rfind with position 0 can match only at the start, so a result of 0 means that the peer's
    // name begins with the scheme of the medium.
    EXPECT_EQ(recorder_.childPeers()[0].rfind(GetParam() == common::NetProtocol::TCP ? "tcp://" : "pipe://", 0), 0u)
        << recorder_.childPeers()[0];
    connection = recorder_.childConnection(0);
  }
  // The handed-over socket is the connection itself: a byte from the client arrives on it.
  raw.send(42);
  const int fd = connection->isTcp() ? connection->tcpSocket()->native_handle()
                                     : connection->localSocket()->native_handle();
  pollfd p{fd, POLLIN, 0};
  // poll limits the wait to 30000 ms, and recv is called once a byte is there to read, so a lost
  // byte fails the test instead of blocking it.
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 42);
  connection->close();
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_EQ(recorder_.sessions(), 0u);
}

TEST_P(TypeByteTest, FirstMessageThatIsNoHelloFailsTheHandshake) {
  const auto endPoint = listen();
  acceptAll();
  auto stream = Session::connectTransportStream(endPoint, pool_);
  Session::writeTransportType(stream, common::TransportType::Layered);
  ASSERT_EQ(Session::readTransportType(stream), common::TransportType::Layered);
  // This session is not connected. It serves as the session that createSessionStream asks for, so
  // that a message can be written by hand where the server expects a hello.
  auto client = Session::create(SessionType::Client, pool_, uniqueName("ping-first"));
  auto serialization = session::createSessionStream(stream, SessionType::Client, client, "", "");
  serialization->writeMessage(boost::make_shared<session::PingMessage>("too early"));
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return !r.errors().empty(); }));
  {
    std::lock_guard lock(recorder_.mutex_);
    // The general text comes first and the cause follows on its own line, so this report does not
    // equal the plain one that a vanished partner produces.
    EXPECT_EQ(recorder_.errors()[0], "Connection attempt closed unexpectedly\nbecause: Error in reading Hello message");
    EXPECT_EQ(recorder_.accepted(), 0u);
  }
  serialization->terminate().wait();  // deferred: finishes on this thread once the link has closed
}

TEST_P(TypeByteTest, LastCallWaitsForTheConnectionsStillUnderWay) {
  const auto endPoint = listen();
  acceptAll();
  RawClient pending(pool_, endPoint);
  pending.send(3);
  // Getting the answer proves that the server has taken on this connection. Without it the
  // connection might still be waiting at the listener when terminate runs, and there would be
  // nothing to hold back the last call.
  ASSERT_EQ(pending.receive(), std::optional<std::uint8_t>(3));  // now waiting for its hello
  server_->terminate();
  {
    std::lock_guard lock(recorder_.mutex_);
    EXPECT_EQ(recorder_.acceptedLast(), 0);  // a session of this server may still come
  }
  pending.close();
  // The partner's leaving ends the last connection under way, and that releases both last calls.
  // The interrupted handshake is still reported, as the count below shows.
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.acceptedLast() == 1 && r.sessionLast() == 1; }));
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_EQ(recorder_.count("Connection attempt closed unexpectedly"), 1u);
}

// Runs each TypeByteTest once per medium. The generated suffix must consist of letters, digits or
// underscores, so a fixed word is used for it.
INSTANTIATE_TEST_SUITE_P(Media, TypeByteTest, ::testing::Values(common::NetProtocol::NamedPipe, common::NetProtocol::TCP),
                         [](const auto& info) { return info.param == common::NetProtocol::TCP ? "Tcp" : "Pipe"; });

// --- The session handler runs while the hello is read -----------------------------------------------

// The hello is read while the session handler runs: a handler that returns before the hello is
// in, and one that returns long after it, both lead to the handshake; one that throws, early or
// late, ends it with its text, and no session is accepted.
struct HandlerCase {
  // Also becomes the suffix of the test's name, so it has to be unique among the cases and free of
  // spaces and punctuation.
  const char* name;
  std::chrono::milliseconds delay;  // how long the handler takes
  bool throws;
};

// Found by gtest through the type's namespace. Without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

class SessionHandlerTest : public SessionServerTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(SessionHandlerTest, HandshakeFollowsTheHandlerWhicheverEndsLast) {
  const HandlerCase param = GetParam();
  makeServer({common::EndPoint::tcp("127.0.0.1", 0)});
  const auto endPoint = server_->endPoints()[0];
  auto inner = recorder_.sessionHandler();
  server_->acceptAll(
      [inner, param](std::shared_ptr<Session> s, bool last) {
        // Recording comes before the delay and the exception, so a session whose handler throws is
        // still counted. The last call returns at once: it carries no session, and delaying or
        // throwing there would disturb the termination.
        auto handlers = inner(std::move(s), last);
        if (last) return handlers;
        std::this_thread::sleep_for(param.delay);
        if (param.throws) throw std::runtime_error("no room for this session");
        return handlers;
      },
      recorder_.acceptedHandler(), {});
  if (!param.throws) {
    expectPing(connectClient(endPoint), param.name);
    ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.accepted() == 1; }));
    std::lock_guard lock(recorder_.mutex_);
    EXPECT_TRUE(recorder_.errors().empty());
    return;
  }
  // Not added to clients_, so TearDown does not terminate it: this connect is expected to fail.
  auto client = Session::create(SessionType::Client, pool_, uniqueName("refused"));
  bool connected = false;
  try {
    connected = client->connect(endPoint, [] {}, [](const common::TransportException&) {}, {}).has_value();
  } catch (const std::exception&) {
    // A refused connection may end the connect with an exception or without an ID.
  }
  EXPECT_FALSE(connected);
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return !r.errors().empty(); }));
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_EQ(recorder_.errors()[0], "Connection attempt closed unexpectedly\nbecause: no room for this session");
  EXPECT_EQ(recorder_.errors().size(), 1u);
  // One session was handed to the handler but none was accepted, which places the failure between
  // the two calls.
  EXPECT_EQ(recorder_.sessions(), 1u);
  EXPECT_EQ(recorder_.accepted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, SessionHandlerTest,
                         ::testing::Values(HandlerCase{"quick", 0ms, false}, HandlerCase{"slow", 300ms, false},
                                           HandlerCase{"quickFailure", 0ms, true},
                                           HandlerCase{"slowFailure", 300ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Load and time limits ----------------------------------------------------------------------------

TEST_F(SessionServerTest, ManyClientsConnectAtOnce) {
  makeServer({common::EndPoint::tcp("127.0.0.1", 0), SessionServer::tempEndPoint(common::NetProtocol::NamedPipe)});
  const auto endPoints = server_->endPoints();
  acceptAll();
  constexpr int clientCount = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < clientCount; ++i) {
    // Even numbers go to TCP and odd ones to the pipe, 12 clients each. The index is copied
    // because the loop variable changes, while endPoints may be referenced because the threads are
    // joined before it goes out of scope.
    threads.emplace_back([this, &endPoints, i] { connectClient(endPoints[i % 2]); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.accepted() == clientCount; }));
  // clients_ is read without its mutex here, which the joins above allow: no thread is left that
  // could add to it.
  for (const auto& client : clients_) expectPing(client, "many");
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_TRUE(recorder_.errors().empty());
}

TEST_F(SessionServerTest, SilentAndStalledConnectionsDoNotStarveNewSessions) {
  // Replaces the pool from SetUp before a server or client uses it, so nothing is left running on
  // the old one.
  pool_->stop();
  pool_ = Pool::create(2);  // few pool threads: any held one would show
  makeServer({common::EndPoint::tcp("127.0.0.1", 0)});
  const auto endPoint = server_->endPoints()[0];
  acceptAll();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<RawClient>(pool_, endPoint));  // no byte
  for (int i = 0; i < 8; ++i) {  // the type byte, then no hello
    idle.push_back(std::make_unique<RawClient>(pool_, endPoint));
    idle.back()->send(3);
    EXPECT_EQ(idle.back()->receive(), std::optional<std::uint8_t>(3));
  }
  // One byte of a hello, then nothing: more than there are handshake threads, none of which a
  // hello still incomplete may hold.
  constexpr int stalled = static_cast<int>(SessionServer::handshakeThreads) + 3;
  for (int i = 0; i < stalled; ++i) {
    idle.push_back(std::make_unique<RawClient>(pool_, endPoint));
    idle.back()->send(3);
    EXPECT_EQ(idle.back()->receive(), std::optional<std::uint8_t>(3));
    // A single byte starts the hello without completing it, which takes these connections one step
    // further than the eight before.
    idle.back()->send(1);
  }
  const auto client = connectClient(endPoint);
  expectPing(client, "not starved");
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.accepted() == 1; }));
  // Closing brings the reports on now, without waiting for the server's time limits.
  for (auto& raw : idle) raw->close();
  // Every refused connection is reported once it has gone, the waiting handshakes included.
  EXPECT_TRUE(recorder_.waitFor([](Recorder& r) {
    // The 16 that sent nothing fail at the type byte. The 8 without a hello and the stalled ones
    // got their answer 3, so they fail as connection attempts. Were handshakeThreads 4, stalled
    // would be 7 and the second count 15.
    return r.count("Error reading transport type") == 16 &&
           r.count("Connection attempt closed unexpectedly") == 8 + static_cast<std::size_t>(stalled);
  }));
}

TEST_F(SessionServerTest, LimitsBeyondTheClockRangeNeverEndAConnection) {
  makeServer({common::EndPoint::tcp("127.0.0.1", 0)});
  // The largest millisecond count does not fit the clock's range once it is added to the current
  // time, so the server has to treat it as no limit. Set before acceptAll, so that both
  // connections below start under it.
  server_->setHandshakeTimeouts(std::chrono::milliseconds::max(), std::chrono::milliseconds::max());
  const auto endPoint = server_->endPoints()[0];
  acceptAll();
  RawClient silentFirst(pool_, endPoint);
  RawClient noHello(pool_, endPoint);
  noHello.send(3);
  EXPECT_EQ(noHello.receive(), std::optional<std::uint8_t>(3));
  // An overflowing limit would expire at once and close both.
  EXPECT_FALSE(noHello.closedWithin(300ms));
  // silentFirst has sent nothing so far, yet after the wait above it still gets its answer, so the
  // type byte limit has not ended it either.
  silentFirst.send(3);
  EXPECT_EQ(silentFirst.receive(), std::optional<std::uint8_t>(3));
  expectPing(connectClient(endPoint), "unbounded limits");
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_TRUE(recorder_.errors().empty());
}

TEST_F(SessionServerTest, TimeLimitsEndConnectionsWithoutTypeByteOrHello) {
  makeServer({common::EndPoint::tcp("127.0.0.1", 0)});
  server_->setHandshakeTimeouts(2s, 2s);  // short, yet ample for this test's own steps
  const auto endPoint = server_->endPoints()[0];
  acceptAll();
  // Three connections stop at successive stages: before the type byte, after the answer 3, and
  // after the first byte of the hello. The first gives a transport type error and the other two a
  // closed connection attempt, hence the counts of 1 and 2 below.
  RawClient silent(pool_, endPoint);
  RawClient noHello(pool_, endPoint);
  noHello.send(3);
  EXPECT_EQ(noHello.receive(), std::optional<std::uint8_t>(3));
  RawClient stalledHello(pool_, endPoint);
  stalledHello.send(3);
  EXPECT_EQ(stalledHello.receive(), std::optional<std::uint8_t>(3));
  stalledHello.send(1);

  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) {
    return r.count("Error reading transport type") == 1 && r.count("Connection attempt closed unexpectedly") == 2;
  }));
  // The connections are closed on the server's side.
  EXPECT_FALSE(silent.receive().has_value());
  EXPECT_FALSE(noHello.receive().has_value());
  EXPECT_FALSE(stalledHello.receive().has_value());
  std::lock_guard lock(recorder_.mutex_);
  EXPECT_EQ(recorder_.sessions(), 1u);  // only the stalled hello got as far as a session
  EXPECT_EQ(recorder_.accepted(), 0u);
}


// The hello limit counts from the answer 3, whether it ends before or after the type byte limit
// that was armed first: a connection without its whole hello stays open past the type byte
// limit and is closed at the hello limit.
struct HelloLimitCase {
  const char* name;
  // The limit armed first, when the connection starts. It must have no effect any more once the
  // type byte has been answered.
  std::chrono::milliseconds typeByte;
  std::chrono::milliseconds hello;
  bool helloBegun;                  // one byte of the hello is sent (a session is made)
  // Zero skips this check, for cases whose hello limit is too short to observe an open connection
  // reliably.
  std::chrono::milliseconds openFor;  // the connection must still be open this long after the answer
};

void PrintTo(const HelloLimitCase& c, std::ostream* os) { *os << c.name; }

class HelloLimitTest : public SessionServerTest, public ::testing::WithParamInterface<HelloLimitCase> {};

TEST_P(HelloLimitTest, TheHelloLimitCountsFromTheAnswer) {
  const HelloLimitCase param = GetParam();
  makeServer({common::EndPoint::tcp("127.0.0.1", 0)});
  server_->setHandshakeTimeouts(param.typeByte, param.hello);
  const auto endPoint = server_->endPoints()[0];
  acceptAll();
  RawClient client(pool_, endPoint);
  client.send(3);
  EXPECT_EQ(client.receive(), std::optional<std::uint8_t>(3));
  if (param.helloBegun) client.send(1);
  if (param.openFor.count() > 0) {
    // With a type byte limit of 300 ms and a hello limit of 5 s, the connection must still be open
    // 1500 ms after the answer. Had the first limit stayed armed, it would have closed the
    // connection long before.
    EXPECT_FALSE(client.closedWithin(param.openFor));
  }
  // With limits of 120 s and 300 ms, closing within the 30 s of waitLimit is possible only if the
  // hello limit has replaced the longer one.
  EXPECT_TRUE(client.closedWithin(waitLimit));
  ASSERT_TRUE(recorder_.waitFor([](Recorder& r) { return r.count("Connection attempt closed unexpectedly") == 1; }));
  std::lock_guard lock(recorder_.mutex_);
  // Exactly one report: the limit that no longer applies must not add a second one.
  EXPECT_EQ(recorder_.errors().size(), 1u);
  // The session is made when the hello begins to arrive, so a connection that stays silent after
  // the answer does not reach the session handler.
  EXPECT_EQ(recorder_.sessions(), param.helloBegun ? 1u : 0u);
  EXPECT_EQ(recorder_.accepted(), 0u);
}

// The cases cross two orders of the limits with a hello that was begun or not, because the waiting
// differs: before the first byte there is no session yet, after it there is one.
INSTANTIATE_TEST_SUITE_P(
    Limits, HelloLimitTest,
    ::testing::Values(HelloLimitCase{"shorterThanTheTypeByteLimit", 120s, 300ms, false, 0ms},
                      HelloLimitCase{"shorterThanTheTypeByteLimitHelloBegun", 120s, 300ms, true, 0ms},
                      HelloLimitCase{"laterThanTheTypeByteLimit", 300ms, 5s, false, 1500ms},
                      HelloLimitCase{"laterThanTheTypeByteLimitHelloBegun", 300ms, 5s, true, 1500ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
