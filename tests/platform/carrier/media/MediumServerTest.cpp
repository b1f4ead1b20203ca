/*
 * Runs the same server cases over TCP sockets and named pipes. A server accepts connections on a
 * shared thread pool and passes each one to its accept handler; stop() returns a future that
 * becomes ready after a final handler call marked `last`. The handler has to be set before start()
 * and cannot be changed later. Handlers often capture a case's local variables by reference, so
 * the cases wait for the stop future before they return. The remaining cases cover refused
 * endpoints, handing over the raw socket, and blocking and asynchronous transfer.
 */
#include "platform/carrier/media/MediumServer.hpp"

#include "MediaTestSupport.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/TcpSocket.hpp"
#include "platform/carrier/media/tcputil.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <tuple>
#include <mutex>
#include <thread>
#include <vector>

// The same cases run over both media.

namespace {

using namespace std::chrono_literals;
using foundation::vorant::carrier::media::NamedPipe;
using foundation::vorant::carrier::media::TcpSocket;
using foundation::vorant::common::EndPoint;
using foundation::vorant::common::EndpointOptions;
using foundation::vorant::threadpool::IOServiceThreadpool;
using media_test::ready;
using media_test::valueOf;

// Pairs a medium type with the source of its temporary endpoints, which is all that the typed
// cases need to know about a medium.
struct TcpMedium {
  using Medium = TcpSocket;
  static EndPoint endPoint() { return foundation::vorant::carrier::media::tcputil::tempEndPoint(); }
};

struct PipeMedium {
  using Medium = NamedPipe;
  static EndPoint endPoint() { return NamedPipe::tempEndPoint(); }
};

// Gives each case its own pool and takes the medium and server types from the traits, so one test
// body serves both media.
template <class Traits>
class MediumServerTest : public ::testing::Test {
 protected:
  using Medium = typename Traits::Medium;
  using Server = typename Medium::Server;

  // Runs after the local variables of the test body are destroyed, so the pool is still working
  // while a case lets go of its servers and media.
  void TearDown() override { pool_->stop(); }

  // Connects on the pool and waits for the answer. A refusal or a timeout is recorded as a
  // failure, but the client is still returned, so callers get a closed medium and not null.
  std::shared_ptr<Medium> connect(const EndPoint& endPoint) {
    auto client = Medium::create(pool_);
    auto connected = client->connectToServer(EndpointOptions(endPoint));
    EXPECT_TRUE(valueOf(connected)) << endPoint.toNarrowString();
    return client;
  }

  // A started server with one connection: (server, client end, accepted end).
  std::tuple<std::shared_ptr<Server>, std::shared_ptr<Medium>, std::shared_ptr<Medium>> connectOne(
      const EndPoint& endPoint) {
    auto server = Server::create(pool_, EndpointOptions(endPoint));
    // Shared with the handler, because the server keeps the handler after this function has
    // returned.
    auto acceptedPromise = std::make_shared<std::promise<std::shared_ptr<Medium>>>();
    server->setAcceptHandler(
        [acceptedPromise](std::shared_ptr<Medium> medium, const boost::system::error_code&, bool last) {
          // The promise can be set only once, so a server made here must not receive a second
          // connection. The `last` call carries no medium and leaves the promise alone.
          if (!last) acceptedPromise->set_value(std::move(medium));
        });
    server->start();
    auto client = connect(server->endPoint());
    auto acceptedFuture = acceptedPromise->get_future();
    // On a timeout the accepted end is null, which is why callers check both ends before using
    // them.
    return {server, client, valueOf(acceptedFuture)};
  }

  // Several threads are needed: a handler may block one while accepting and connecting go on using
  // others.
  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(4);
};

using Media = ::testing::Types<TcpMedium, PipeMedium>;
class MediumNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Any type other than TcpMedium is reported as "Pipe", so a third medium would need a branch
    // of its own.
    return std::is_same_v<T, TcpMedium> ? "Tcp" : "Pipe";
  }
};
TYPED_TEST_SUITE(MediumServerTest, Media, MediumNames);

// Every accepted connection reaches the handler once, on a pool thread; `stop` then ends
// accepting with exactly one `last` call carrying no medium.
TYPED_TEST(MediumServerTest, AcceptsSeveralConnectionsThenStopDeliversLastOnce) {
  using Medium = typename TestFixture::Medium;
  auto server = TestFixture::Server::create(this->pool_, EndpointOptions(TypeParam::endPoint()));
  // The counters are atomic because handler calls for different connections may run on several
  // pool threads at once.
  std::atomic<int> connections{0};
  std::atomic<int> lasts{0};
  std::atomic<int> afterLast{0};
  std::atomic<int> offPool{0};
  // Needs no lock: it is written in the `last` call and read only after the stop future is ready.
  boost::system::error_code lastError;
  std::mutex mutex;
  std::vector<std::shared_ptr<Medium>> accepted;
  server->setAcceptHandler([&, pool = this->pool_.get()](std::shared_ptr<Medium> medium,
                                                          const boost::system::error_code& error, bool last) {
    if (!pool->runningInThisThread()) ++offPool;
    // Tested before this call can raise `lasts` itself, so a second `last` call is counted here as
    // well.
    if (lasts > 0) ++afterLast;
    if (last) {
      EXPECT_FALSE(medium);
      lastError = error;
      ++lasts;
      return;
    }
    EXPECT_FALSE(error);
    ASSERT_TRUE(medium);
    // Echo one byte, plus one, back.
    const auto byte = medium->readByte(std::chrono::seconds(20));
    ASSERT_TRUE(byte.has_value());
    // Client 0 sends 10 and expects 11, client 5 sends 15 and expects 16, so an answer that went
    // to the wrong client would show.
    EXPECT_TRUE(medium->writeByte(static_cast<std::uint8_t>(*byte + 1), std::chrono::seconds(20)));
    // Locked only after the blocking transfer, so handlers do not wait for each other's input and
    // output.
    std::lock_guard lock(mutex);
    accepted.push_back(std::move(medium));
    ++connections;
  });
  server->start();
  server->start();  // a second start does nothing

  constexpr int clients = 6;
  std::vector<std::shared_ptr<Medium>> media;
  // Each client sends its byte as soon as it is connected, so no handler waits for long while
  // the others connect (connecting needs a free pool thread too).
  for (int i = 0; i < clients; ++i) {
    media.push_back(this->connect(server->endPoint()));
    ASSERT_TRUE(media[i]->writeByte(static_cast<std::uint8_t>(10 + i), 20s));
  }
  for (int i = 0; i < clients; ++i) {
    const auto answer = media[i]->readByte(20s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 11 + i);
  }

  auto stopped = server->stop();
  ASSERT_TRUE(ready(stopped));
  auto again = server->stop();  // idempotent: the same future
  EXPECT_TRUE(ready(again, 0ms));
  // A handler answers its client before it raises the count, so having all answers is not enough;
  // the finished stop is what makes these totals final.
  EXPECT_EQ(connections, clients);
  EXPECT_EQ(lasts, 1);
  EXPECT_EQ(afterLast, 0);
  EXPECT_EQ(offPool, 0);
  EXPECT_EQ(lastError, boost::asio::error::operation_aborted);

  // Accepted media stay usable after the server stopped: the connection belongs to its holder.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(accepted.empty());
  EXPECT_TRUE(accepted[0]->isOpen());
}

// A handler may block its thread (a handshake, say) while other connections are accepted and
// handled; `last` waits until the blocked handler has returned.
TYPED_TEST(MediumServerTest, BlockingHandlerDoesNotHoldUpOthersAndLastWaitsForIt) {
  using Medium = typename TestFixture::Medium;
  auto server = TestFixture::Server::create(this->pool_, EndpointOptions(TypeParam::endPoint()));
  std::promise<void> release;
  // The handler waits on this future while the test body still holds the promise, which lets the
  // case decide when the first call returns.
  auto released = release.get_future().share();
  // Set by the second call while the first still blocks, which proves that the two overlap.
  std::promise<void> secondSeen;
  std::atomic<int> calls{0};
  std::atomic<bool> lastSeen{false};
  std::atomic<bool> lastBeforeRelease{false};
  std::atomic<bool> releasedFlag{false};
  server->setAcceptHandler([&](std::shared_ptr<Medium>, const boost::system::error_code&, bool last) {
    if (last) {
      if (!releasedFlag) lastBeforeRelease = true;
      lastSeen = true;
      return;
    }
    // The increment gives every call its own number even when two arrive together. Which client
    // becomes the first does not matter.
    const int call = ++calls;
    if (call == 1) {
      // Longer than the 20 seconds the case waits for the second call, so a server that ran its
      // handlers one after another would fail that wait. The limit also frees the pool thread in
      // the end.
      released.wait_for(30s);
    } else if (call == 2) {
      secondSeen.set_value();
    }
  });
  server->start();
  auto first = this->connect(server->endPoint());
  auto second = this->connect(server->endPoint());
  auto seen = secondSeen.get_future();
  ASSERT_TRUE(ready(seen));

  auto stopped = server->stop();
  // The first handler still blocks, so accepting cannot have ended yet.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  // Set before the promise, so a `last` call that still finds it false must have run before the
  // first handler was let go.
  releasedFlag = true;
  release.set_value();
  ASSERT_TRUE(ready(stopped));
  EXPECT_TRUE(lastSeen);
  EXPECT_FALSE(lastBeforeRelease);
}

// A server that never accepted still ends with one `last` call, so its owner can rely on the same
// ending in both cases.
TYPED_TEST(MediumServerTest, StopBeforeStartDeliversLastOnce) {
  using Medium = typename TestFixture::Medium;
  auto server = TestFixture::Server::create(this->pool_, EndpointOptions(TypeParam::endPoint()));
  std::atomic<int> lasts{0};
  server->setAcceptHandler([&](std::shared_ptr<Medium> medium, const boost::system::error_code&, bool last) {
    EXPECT_TRUE(last);
    EXPECT_FALSE(medium);
    ++lasts;
  });
  auto stopped = server->stop();
  ASSERT_TRUE(ready(stopped));
  EXPECT_EQ(lasts, 1);
  server->start();  // after stop: nothing
  // Stopping is final: a new handler is refused even though the server was never started.
  EXPECT_THROW(server->setAcceptHandler({}), std::logic_error);
}

TYPED_TEST(MediumServerTest, HandlerRulesAreEnforced) {
  auto server = TestFixture::Server::create(this->pool_, EndpointOptions(TypeParam::endPoint()));
  // Without a handler there is nobody to take the connections, so starting is refused with an
  // exception. The same server can still be given a handler and started afterwards.
  EXPECT_THROW(server->start(), std::logic_error);
  server->setAcceptHandler([](auto, const boost::system::error_code&, bool) {});
  server->start();
  EXPECT_THROW(server->setAcceptHandler([](auto, const boost::system::error_code&, bool) {}), std::logic_error);
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

// After stop, the endpoint refuses new connections.
TYPED_TEST(MediumServerTest, StoppedServerRefusesAndConnectAnswersFalse) {
  using Medium = typename TestFixture::Medium;
  // Kept so that the first client tries the very address the server takes later. With nobody
  // listening, the connect ends in false through its future, not in an exception.
  const auto endPoint = TypeParam::endPoint();
  {
    auto client = Medium::create(this->pool_);
    auto connected = client->connectToServer(EndpointOptions(endPoint));
    EXPECT_FALSE(valueOf(connected));
    EXPECT_FALSE(client->isOpen());
  }
  auto server = TestFixture::Server::create(this->pool_, EndpointOptions(endPoint));
  server->setAcceptHandler([](auto, const boost::system::error_code&, bool) {});
  server->start();
  auto stopped = server->stop();
  ASSERT_TRUE(ready(stopped));
  auto client = Medium::create(this->pool_);
  auto connected = client->connectToServer(EndpointOptions(server->endPoint()));
  EXPECT_FALSE(valueOf(connected));
}

// The first server has not been started yet, so creating it is already enough to claim the
// endpoint.
TYPED_TEST(MediumServerTest, SecondServerOnALiveEndpointFails) {
  auto server = TestFixture::Server::create(this->pool_, EndpointOptions(TypeParam::endPoint()));
  // Caught by hand because the message is inspected too: it must name the address that is in use.
  try {
    TestFixture::Server::create(this->pool_, EndpointOptions(server->endPoint()));
    ADD_FAILURE() << "second server created";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(server->endPoint().address()), std::string::npos) << e.what();
  }
  // The first one still works.
  server->setAcceptHandler([](auto, const boost::system::error_code&, bool) {});
  server->start();
  auto client = this->connect(server->endPoint());
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

TYPED_TEST(MediumServerTest, WrongProtocolAndTlsAreRefused) {
  using Medium = typename TestFixture::Medium;
  // A valid endpoint of the other medium, so only the protocol can be the reason for the refusal.
  const EndPoint other = std::is_same_v<Medium, TcpSocket> ? NamedPipe::tempEndPoint()
                                                            : foundation::vorant::carrier::media::tcputil::tempEndPoint();
  EXPECT_THROW(TestFixture::Server::create(this->pool_, EndpointOptions(other)), std::invalid_argument);
  // An endpoint the medium cannot serve is a mistake of the caller and throws from the call
  // itself, unlike a refused connection, which answers false through the future.
  EXPECT_THROW(Medium::create(this->pool_)->connectToServer(EndpointOptions(other)), std::invalid_argument);

  auto tls = TypeParam::endPoint();
  // Rebuilds the medium's own endpoint with every part unchanged except TLS.
  tls = EndPoint(tls.endpointType(), tls.applicationProtocol(), tls.netProtocol(),
                 foundation::vorant::common::UseTLS::Yes, tls.address(), tls.port());
  EXPECT_THROW(TestFixture::Server::create(this->pool_, EndpointOptions(tls)), std::invalid_argument);
  EXPECT_THROW(Medium::create(this->pool_)->connectToServer(EndpointOptions(tls)), std::invalid_argument);
}

// release() hands out the connected socket; the medium is closed, the socket still carries data.
TYPED_TEST(MediumServerTest, ReleaseYieldsTheConnectedSocket) {
  using Medium = typename TestFixture::Medium;
  auto [server, client, accepted] = this->connectOne(TypeParam::endPoint());
  ASSERT_TRUE(client && accepted);

  // The socket moves out of the medium, so from here the connection lives as long as `raw` and no
  // longer depends on the client.
  auto raw = client->release();
  EXPECT_FALSE(client->isOpen());
  ASSERT_TRUE(raw.is_open());
  const char out[3] = {'a', 'b', 'c'};
  boost::asio::write(raw, boost::asio::buffer(out));
  char in[3] = {};
  // Returns only when all three bytes have arrived, however they were split on the way.
  boost::asio::read(accepted->socket(), boost::asio::buffer(in));
  EXPECT_EQ(std::string(in, 3), "abc");

  // releaseNativeHandle: the caller owns the descriptor afterwards.
  const auto handle = accepted->releaseNativeHandle();
  EXPECT_FALSE(accepted->isOpen());
  const int fd = foundation::vorant::carrier::media::toFileDescriptor(handle);
  ASSERT_GE(fd, 0);
  // The new medium takes over the descriptor. The byte sent next has to arrive through it, which
  // shows that the connection survived both hand-overs.
  auto adopted = Medium::create(this->pool_, handle);
  ASSERT_TRUE(raw.is_open());
  boost::asio::write(raw, boost::asio::buffer("z", 1));
  EXPECT_EQ(adopted->readByte(20s), std::optional<std::uint8_t>('z'));
  // The client gave its socket away above, so it has no handle left and the descriptor is -1.
  EXPECT_EQ(foundation::vorant::carrier::media::toFileDescriptor(client->releaseNativeHandle()), -1);

  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

// The one-byte helpers: a deadline without data, and the peer's close, both give no byte.
TYPED_TEST(MediumServerTest, ReadByteEndsOnDeadlineAndOnClose) {
  auto [server, client, accepted] = this->connectOne(TypeParam::endPoint());
  ASSERT_TRUE(client && accepted);
  // Nothing has been sent, so the short deadline is what ends this read.
  EXPECT_FALSE(accepted->readByte(20ms).has_value());
  client->close();
  client->close();  // idempotent
  EXPECT_FALSE(accepted->readByte(20s).has_value());
  // On a medium closed by its own side, reading and writing report failure by their result and do
  // not throw.
  EXPECT_FALSE(client->readByte(20s).has_value());
  EXPECT_FALSE(client->writeByte(1, 20s));
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

// Bytes written with Asio on the pool through socket() arrive: the contract the byte stream uses.
TYPED_TEST(MediumServerTest, SocketCarriesAsynchronousIo) {
  using Medium = typename TestFixture::Medium;
  auto server = TestFixture::Server::create(this->pool_, EndpointOptions(TypeParam::endPoint()));
  std::promise<std::string> received;
  server->setAcceptHandler([&](std::shared_ptr<Medium> medium, const boost::system::error_code&, bool last) {
    if (last) return;
    // The handler returns before the read completes, so the buffer is shared with the completion
    // callback. That callback holds the medium too, which keeps the socket alive until then.
    auto buffer = std::make_shared<std::array<char, 5>>();
    boost::asio::async_read(medium->socket(), boost::asio::buffer(*buffer),
                            [&received, medium, buffer](const boost::system::error_code& ec, std::size_t n) {
                              received.set_value(ec ? "error" : std::string(buffer->data(), n));
                            });
  });
  server->start();
  auto client = this->connect(server->endPoint());
  std::promise<bool> written;
  // Static, so the bytes are still there for as long as the asynchronous write may need them.
  static const char text[] = "hello";
  // The callback holds the client so that its socket lives until the write has completed.
  boost::asio::async_write(client->socket(), boost::asio::buffer(text, 5),
                           [&written, client](const boost::system::error_code& ec, std::size_t) { written.set_value(!ec); });
  auto writtenFuture = written.get_future();
  EXPECT_TRUE(valueOf(writtenFuture));
  auto receivedFuture = received.get_future();
  // The read completes once all five bytes are in, or with an error, which would arrive here as
  // the text "error".
  EXPECT_EQ(valueOf(receivedFuture), "hello");
  auto stopped = server->stop();
  EXPECT_TRUE(ready(stopped));
}

}  // namespace
