// Client and server sessions in one process, over real loopback TCP sockets and local sockets:
// every case runs over both media. Both ends share the process's one exchange; the client alias
// keeps their monitor queues and postal carriers apart.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "E2ESupport.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/PostalCarrier.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/carrier/common/i18n.hpp"
#include "platform/carrier/media/tcputil.hpp"
#include "platform/childservice/MissingServerException.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <stdexcept>

namespace {

using namespace e2e;
using foundation::msg_svc::transport::async::MissingServerException;
using session::Session;
using session::SessionType;

// The result becomes part of generated test names, where GoogleTest takes only letters, digits and
// underscores, so these are bare words. Anything other than TCP gives "Pipe".
std::string protocolName(common::NetProtocol protocol) {
  return protocol == common::NetProtocol::TCP ? "Tcp" : "Pipe";
}

// The process id keeps apart test processes that run at once, and the atomic counter keeps apart
// calls within one. Process 4211 gets "e2e-4211-0", then "e2e-4211-1". Aliases must not repeat
// among live connections, because monitor queue names are built from them and a taken name makes
// the handshake fail as a duplicate transport.
std::string uniqueAlias() {
  static std::atomic<int> counter{0};
  return "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// With both ends in one process, this one name is what a client sees as its partner's real name
// and also the exchange part of each address that counts as local.
std::string exchangeName() { return exchange::ExchangeApi::instance()->getName(); }

// What a test needs: a pool, a test server on the medium under test, and the client sessions it
// made; every session is terminated and waited for at the end.
class SessionFixture {
 public:
  // Keeps a session together with the callbacks that record its errors and terminations, so a test
  // can still read the counts after the session has ended. `id` stays empty until a connect
  // succeeds.
  struct Client {
    std::shared_ptr<Session> session;
    std::shared_ptr<Callbacks> callbacks;
    boost::optional<Session::IDType> id;
  };

  // The pool has to exist before the server, which is created on it. `answer` goes to the test
  // server unchanged; the connection failure tests pass 0 or `TestServer::closeUnanswered` to make
  // the transport type exchange fail.
  void start(common::NetProtocol protocol, std::uint8_t answer = 3) {
    initProcess();
    pool_ = Session::IOServiceThreadpool::create(4);
    server_ = TestServer::create(pool_, protocol, answer);
  }

  // Takes things down in the reverse order of their creation: clients, then server, then the pool
  // that both were created on. Either pointer may be null here, since a test can run without a
  // server. Sessions that a test has already terminated can go through this again, because a
  // repeated terminate answers the same future.
  void finish() {
    // Only completion within the wait counts here; tests that care about the resulting number
    // compare it with 0 themselves.
    for (auto& client : clients_) EXPECT_TRUE(awaitTermination(client.session->terminate(false)).has_value());
    clients_.clear();
    if (server_) {
      EXPECT_TRUE(server_->shutdown());
    }
    server_.reset();
    if (pool_) pool_->stop();
  }

  // Creates the session without connecting it, for tests that need their own connect arguments or
  // expect connecting to fail. The returned reference stays valid until `finish` clears the
  // container.
  Client& newClient(const std::string& alias) {
    clients_.push_back({Session::create(SessionType::Client, pool_, alias), Callbacks::create(), boost::none});
    return clients_.back();
  }

  // Does not check the outcome: when the handshake is refused, `id` is left empty, so callers must
  // test it before using the connection. Exceptions from `connect` pass through to the test.
  Client& connectClient(const std::string& alias) {
    Client& client = newClient(alias);
    client.id = client.session->connect(server_->endPoint(), client.callbacks->onTerminate(),
                                        client.callbacks->onError(), textProtocols());
    return client;
  }

  std::shared_ptr<Session::IOServiceThreadpool> pool_;
  std::shared_ptr<TestServer> server_;
  // A deque, because appending to it leaves references to existing elements valid. Tests hold the
  // `Client&` of a first connection while adding a second; a vector could reallocate and leave
  // that reference dangling.
  std::deque<Client> clients_;
};

// GoogleTest builds a new fixture object for each test, so server and client list start empty and
// connection index 0 means the first connection of that test. Protected inheritance still lets the
// test bodies use `server_` and `clients_` directly.
class SessionOverMedium : public ::testing::TestWithParam<common::NetProtocol>, protected SessionFixture {
 protected:
  void SetUp() override { start(GetParam()); }
  void TearDown() override { finish(); }
};

// The lambda replaces the numeric parameter index in test names, giving for example
// "Media/SessionOverMedium.PingsAreAnsweredFromBothSides/Tcp".
INSTANTIATE_TEST_SUITE_P(Media, SessionOverMedium,
                         ::testing::Values(common::NetProtocol::TCP, common::NetProtocol::NamedPipe),
                         [](const auto& info) { return protocolName(info.param); });

TEST_P(SessionOverMedium, ConnectAnswersTheServersTransportIDAndNamesBothEnds) {
  const std::string alias = uniqueAlias();
  auto& client = connectClient(alias);
  ASSERT_TRUE(client.id.has_value());
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  // A record alone only says that the server has finished its part of the handshake; `ok` says
  // that this part succeeded. Refused connections are recorded too, with `ok` false.
  ASSERT_TRUE(server->ok);

  EXPECT_FALSE(client.id->isNull());
  // `connect` answers the server's transport id, not the client's own, so it is compared with the
  // session at the other end.
  EXPECT_EQ(*client.id, server->session->transportID());
  EXPECT_FALSE(client.session->transportID().isNull());
  // The client knows its partner under a name derived from its own alias: "e2e-4211-0" talks to
  // "e2e-4211-0-server". The server uses the plain alias. This difference keeps the two directions
  // apart on the shared exchange.
  EXPECT_EQ(client.session->partnerName(), alias + "-server");
  EXPECT_EQ(client.session->partnerRealName(), exchangeName());
  EXPECT_EQ(server->session->partnerName(), alias);
  EXPECT_TRUE(client.session->messageStream());
  EXPECT_EQ(client.session->serializationStream()->type(), SessionType::Client);
  EXPECT_TRUE(client.session->registerDomain(common::DomainType::Carrier));
  EXPECT_TRUE(client.callbacks->errors().empty());
  EXPECT_TRUE(server->callbacks->errors().empty());
}

// Here the caller opens the byte stream and hands it to the session. The handshake still has to
// run over it, which the matching transport id shows, and the ping shows that the stream then
// carries messages both ways.
TEST_P(SessionOverMedium, ConnectOverAGivenByteStream) {
  auto& client = newClient(uniqueAlias());
  const auto stream = Session::connectTransportStream(server_->endPoint(), pool_);
  client.id = client.session->connect(stream, server_->endPoint(), client.callbacks->onTerminate(),
                                      client.callbacks->onError(), {});
  ASSERT_TRUE(client.id.has_value());
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(*client.id, server->session->transportID());
  EXPECT_EQ(client.session->ping("over a given stream").get(), "over a given stream");
}

TEST_P(SessionOverMedium, AServerRefusesAFirstMessageThatIsNoHello) {
  // A hand-made client: the right transport type byte, then a ping instead of the hello.
  const auto stream = Session::connectTransportStream(server_->endPoint(), pool_);
  Session::writeTransportType(stream, common::TransportType::Layered);
  // The server's answer byte has to be consumed before a session stream is put on top, or it would
  // be read as the beginning of the first envelope.
  ASSERT_EQ(Session::readTransportType(stream), common::TransportType::Layered);
  const auto serialization = session::createSessionStream(stream, SessionType::Client, nullptr, "", "");
  serialization->writeMessage(boost::make_shared<session::PingMessage>("no hello"));
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(server->ok);
  // The failure is recorded on the server side, and the null transport id below shows that the
  // session was left without a connection.
  EXPECT_EQ(server->failure, "Error in reading Hello message");
  EXPECT_TRUE(server->session->transportID().isNull());
  // Waits until the hand-made stream has ended, since the fixture knows nothing of it and will
  // stop the pool that it runs on.
  serialization->terminate().get();
}

// Three envelopes go out in a fixed order from a partner that has completed a proper handshake:
// two that must be dropped and one that must arrive. Dropped envelopes leave no trace, so the test
// proves their absence by what arrives after them and by the victim's connection still working.
TEST_P(SessionOverMedium, APartnerReachesOnlyLocalQueuesAndItsOwnMonitor) {
  const std::string alias = uniqueAlias();
  auto& client = connectClient(alias);
  ASSERT_TRUE(client.id.has_value());
  // Waiting here before the second connection is opened fixes the numbering: the victim is
  // connection 0 and the hand-made client is connection 1.
  const auto victim = server_->waitConnection(0);
  ASSERT_TRUE(victim.has_value());
  ScopedQueue serverQueue("/e2e/server/" + alias);

  // A hand-made client that completes the hello and then addresses what is not its own.
  const auto stream = Session::connectTransportStream(server_->endPoint(), pool_);
  Session::writeTransportType(stream, common::TransportType::Layered);
  ASSERT_EQ(Session::readTransportType(stream), common::TransportType::Layered);
  const auto rogue = session::createSessionStream(stream, SessionType::Client, nullptr, "", "");
  const std::string rogueName = "rogue-" + alias;
  rogue->writeMessage(boost::make_shared<session::HelloMessage>(
      rogueName,
      std::vector<session::MessageProtocolConfig>{session::MessageProtocolConfig(
          session::SessionProtocol::protocolName, session::SessionProtocol::protocolVersion, {})},
      "rogue", "1.0"));
  // The reply must be read and recognised before anything else is sent; only then is the handshake
  // complete, so that the later envelopes are judged by their addresses rather than refused as a
  // bad hello.
  auto helloReply = rogue->readEnvelope();
  ASSERT_EQ(helloReply.wait_for(waitLimit), std::future_status::ready);
  const auto replyEnvelope = helloReply.get();
  ASSERT_TRUE(replyEnvelope);
  ASSERT_TRUE(boost::dynamic_pointer_cast<const session::HelloReply>(replyEnvelope->getMessage()));
  const auto rogueServer = server_->waitConnection(1);
  ASSERT_TRUE(rogueServer.has_value());
  ASSERT_TRUE(rogueServer->ok);

  const exchange::Address from(rogueName, session::TransportMonitor::queueNamePrefix + exchangeName());
  // Writes an envelope with a freely chosen destination straight to the stream, bypassing the
  // local exchange, which would otherwise route it by that destination.
  const auto write = [&](const boost::shared_ptr<const exchange::Message>& sent, exchange::Address to) {
    rogue->writeEnvelope(exchange::Envelope(sent, exchange::Routing(std::move(to), from),
                                            foundation::msg_svc::transport::layers::message::MessageStream::errorStreamID));
  };
  // Another connection's monitor: a terminate there would end the victim's connection.
  write(boost::make_shared<session::TerminateMessage>(),
        exchange::Address(exchangeName(), session::TransportMonitor::queueNamePrefix + alias));
  // A relay: through this process's carrier for the victim's client to the server's queue.
  write(boost::make_shared<session::PingMessage>("relayed"), exchange::Address(alias + "-server", serverQueue.name()));
  // A local queue is open to the partner.
  write(boost::make_shared<session::PingMessage>("direct"), exchange::Address(exchangeName(), serverQueue.name()));

  // "direct" was sent last, so finding it at index 0 shows that nothing from the earlier envelopes
  // reached this queue ahead of it.
  const auto first = serverQueue->waitEnvelope(0);
  ASSERT_TRUE(first.has_value());
  const auto* direct = dynamic_cast<const session::PingMessage*>(first->getMessage().get());
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->message(), "direct");
  // Had the relay passed, it would be on the victim's stream before this marker.
  exchange::ExchangeApi::instance()->send(boost::make_shared<TextMessage>("marker"),
                                          exchange::Address(alias + "-server", serverQueue.name()));
  // Index 1 must be the marker. The marker takes the same path through the victim's connection
  // that the relayed ping would have taken, so a relayed ping would have come before it.
  const auto second = serverQueue->waitEnvelope(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(RecordingQueue::textOf(*second), "marker");

  // The victim's connection is untouched.
  EXPECT_EQ(victim->session->ping("still connected").get(), "still connected");
  EXPECT_EQ(client.session->ping("still connected").get(), "still connected");
  EXPECT_EQ(client.callbacks->terminates(), 0);
  // Zero terminations on both ends show that the terminate message addressed to the victim's
  // monitor had no effect.
  EXPECT_EQ(victim->callbacks->terminates(), 0);

  rogue->terminate().get();
}

// Checks the address rule on its own, without sockets. The exchange must be exactly the local one,
// and a queue name that begins with the monitor prefix must equal the partner's own monitor queue
// in full. So the prefix alone, another partner's name and the own name with an "x" added are
// refused, while ordinary queue names pass.
TEST(PostalCarrierPartnerInput, AcceptsLocalQueuesAndTheOwnMonitorOnly) {
  const std::string own = session::TransportMonitor::queueNamePrefix + "partner";
  const struct {
    exchange::Address destination;
    bool accepted;
  } cases[] = {
      {exchange::Address("local", "/user/queue"), true},
      {exchange::Address("local", ""), true},
      {exchange::Address("local", own), true},
      {exchange::Address("local", session::TransportMonitor::queueNamePrefix + "other"), false},
      {exchange::Address("local", session::TransportMonitor::queueNamePrefix), false},
      {exchange::Address("local", own + "x"), false},
      {exchange::Address("third", "/user/queue"), false},
      {exchange::Address("", "/user/queue"), false},
      {exchange::Address("third", own), false},
  };
  for (const auto& entry : cases) {
    // Names the failing row by its destination, since all rows share one expectation line.
    SCOPED_TRACE(entry.destination.getExchangeName() + " " + entry.destination.getQueueName());
    const exchange::Routing routing(entry.destination, exchange::Address("partner", "/any"));
    EXPECT_EQ(session::PostalCarrier::acceptsFromPartner(routing, "local", own), entry.accepted);
  }
}

// Follows the addresses as well as the texts: a sender writes to its partner's alias, and the
// receiver must see its own exchange as the destination and the sender's alias as the source.
TEST_P(SessionOverMedium, EnvelopesReachUserQueuesBothWaysAndRequestsGetTheirReply) {
  const std::string alias = uniqueAlias();
  auto& client = connectClient(alias);
  ASSERT_TRUE(client.id.has_value());
  ASSERT_TRUE(server_->waitConnection(0).has_value());
  // This is the queue that the request below is addressed to, and the only one here created with
  // `true`.
  ScopedQueue serverQueue("/e2e/server/" + alias, true);
  ScopedQueue clientQueue("/e2e/client/" + alias);
  const auto exchangeApi = exchange::ExchangeApi::instance();

  // Client to server: the client addresses the server under its alias.
  exchangeApi->send(boost::make_shared<TextMessage>("to the server"), exchange::Address(alias + "-server", serverQueue.name()));
  const auto atServer = serverQueue->waitEnvelope(0);
  ASSERT_TRUE(atServer.has_value());
  EXPECT_EQ(RecordingQueue::textOf(*atServer), "to the server");
  EXPECT_EQ(atServer->getRouting().getSource().getExchangeName(), alias);
  // The destination is rewritten on the way: sent to the exchange "<alias>-server", the envelope
  // arrives addressed to the receiver's real exchange name with the queue name unchanged.
  EXPECT_EQ(atServer->getRouting().getDestination(), exchange::Address(exchangeName(), serverQueue.name()));

  // Server to client: the server knows the client by its alias.
  exchangeApi->send(boost::make_shared<TextMessage>("to the client"), exchange::Address(alias, clientQueue.name()));
  const auto atClient = clientQueue->waitEnvelope(0);
  ASSERT_TRUE(atClient.has_value());
  EXPECT_EQ(RecordingQueue::textOf(*atClient), "to the client");
  // The source seen by the client is the alias under which it can address the server, so a reply
  // sent back to this source finds the same connection.
  EXPECT_EQ(atClient->getRouting().getSource().getExchangeName(), alias + "-server");

  // A request crosses, its reply comes back to the requester's future.
  auto answer = exchangeApi->send<TextReply>(boost::make_shared<TextMessage>("question"),
                                             exchange::Address(alias + "-server", serverQueue.name()));
  // The bounded wait comes before `get`, so a lost reply fails the test instead of blocking it for
  // good.
  ASSERT_EQ(answer.wait_for(waitLimit), std::future_status::ready);
  EXPECT_EQ(answer.get(), "re: question");
}

// A burst of envelopes for two queues of the server, sent by one thread: each queue gets its own
// in the order sent (the queues here override only `submit`), and a queue that refuses some of
// them costs only those.
TEST_P(SessionOverMedium, ABurstForTwoQueuesKeepsEachQueuesOrderAndRefusalsCostOnlyThemselves) {
  const std::string alias = uniqueAlias();
  auto& client = connectClient(alias);
  ASSERT_TRUE(client.id.has_value());
  ASSERT_TRUE(server_->waitConnection(0).has_value());
  ScopedQueue first("/e2e/burst/first/" + alias);
  ScopedQueue second("/e2e/burst/second/" + alias);
  // Set before the first envelope is sent, so no text can slip past the check. `rfind` with
  // position 0 tests only for a prefix; "marker" and the plain numbers do not match it.
  second->onText = [](const exchange::Envelope&, const std::string& text) {
    if (text.rfind("refuse", 0) == 0) throw std::runtime_error("refused by the test queue");
  };
  const auto exchangeApi = exchange::ExchangeApi::instance();
  constexpr int count = 3000;
  std::vector<std::string> expectedFirst, expectedSecond;
  for (int i = 0; i < count; ++i) {
    // Of every three numbers, two go to the first queue and one to the second: 0 and 1 to the
    // first, 2 to the second. With 3000 numbers that makes 2000 and 1000.
    const bool toFirst = i % 3 != 2;
    std::string text = std::to_string(i);
    // Holds for 5, 35, 65 and so on up to 2975, which is one number in thirty. So 100 of the
    // second queue's 1000 texts are refused and 900 remain expected; the refused ones are still
    // sent but go into neither list.
    if (!toFirst && i % 10 == 5) {
      text = "refuse " + text;
    } else {
      (toFirst ? expectedFirst : expectedSecond).push_back(text);
    }
    exchangeApi->send(boost::make_shared<TextMessage>(text),
                      exchange::Address(alias + "-server", (toFirst ? first : second).name()));
  }
  // A marker behind the burst on each queue: once both arrived, everything before them did.
  for (const ScopedQueue* queue : {&first, &second}) {
    exchangeApi->send(boost::make_shared<TextMessage>("marker"), exchange::Address(alias + "-server", queue->name()));
  }
  const auto texts = [](RecordingQueue& queue, std::size_t expected) {
    std::vector<std::string> out;
    // Stops at the first envelope that does not come, so missing envelopes cost one wait and not
    // one for each index. The shorter list then fails the comparison and shows where the sequence
    // broke off.
    for (std::size_t i = 0; i < expected; ++i) {
      const auto envelope = queue.waitEnvelope(i);
      if (!envelope) break;
      out.push_back(RecordingQueue::textOf(*envelope));
    }
    return out;
  };
  expectedFirst.push_back("marker");
  expectedSecond.push_back("marker");
  // Comparing whole lists checks order, loss and duplicates at once: 2001 entries for the first
  // queue and 901 for the second, markers included.
  EXPECT_EQ(texts(*first, expectedFirst.size()), expectedFirst);
  EXPECT_EQ(texts(*second, expectedSecond.size()), expectedSecond);
  // An exception thrown by a receiving queue must not end the connection that delivered the
  // envelope.
  EXPECT_EQ(client.callbacks->terminates(), 0);
}

TEST_P(SessionOverMedium, PingsAreAnsweredFromBothSides) {
  auto& client = connectClient(uniqueAlias());
  ASSERT_TRUE(client.id.has_value());
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  // The ping futures are bounded by their own 10-second limit.
  EXPECT_EQ(client.session->ping("from the client").get(), "from the client");
  EXPECT_EQ(server->session->ping("from the server").get(), "from the server");
  auto first = client.session->ping("one");
  auto second = client.session->ping("two");
  // Both pings are under way before either result is read, and the second is read first: each
  // future must receive its own text, whichever is asked for first.
  EXPECT_EQ(second.get(), "two");
  EXPECT_EQ(first.get(), "one");
}

TEST_P(SessionOverMedium, PingAfterTerminationFailsAtOnce) {
  auto& client = connectClient(uniqueAlias());
  ASSERT_TRUE(client.id.has_value());
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(awaitTermination(client.session->terminate(false)), 0u);

  // The client's monitor is released: the session says so.
  try {
    // Calling `get` inside the try block accepts the error whether `ping` throws it directly or
    // delivers it through the future.
    client.session->ping("late").get();
    ADD_FAILURE() << "ping after termination succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Session has been terminated");
  }
  // The server's monitor has ended under a session that still holds it.
  ASSERT_TRUE(eventually([&] { return server->session->transportID().isNull(); }));
  try {
    server->session->ping("late").get();
    ADD_FAILURE() << "ping after the partner's termination succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Transport is shutdown");
  }
}

TEST_P(SessionOverMedium, AConnectedSessionRefusesASecondConnect) {
  auto& client = connectClient(uniqueAlias());
  ASSERT_TRUE(client.id.has_value());
  // Separate callbacks for the repeated attempts, so that anything reported by them cannot be
  // mistaken for an event of the first connection.
  auto again = Callbacks::create();
  // Run twice, first on the connected session and then on the terminated one; each state has its
  // own error text.
  const auto connectAgain = [&] {
    client.session->connect(server_->endPoint(), again->onTerminate(), again->onError(), {});
  };
  try {
    connectAgain();
    ADD_FAILURE() << "second connect succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Session is already connected");
  }
  ASSERT_EQ(awaitTermination(client.session->terminate(false)), 0u);
  try {
    connectAgain();
    ADD_FAILURE() << "connect after termination succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Session has been terminated");
  }
  // Misuse of a session is reported only by the exception and not through `onError`. The unchanged
  // count of accepted connections shows that neither attempt got as far as the server.
  EXPECT_TRUE(again->errors().empty());
  EXPECT_EQ(server_->accepted(), 1u);
}

TEST_P(SessionOverMedium, AnErrorOnOneByteStreamReachesBothSides) {
  for (const bool onClient : {true, false}) {
    SCOPED_TRACE(onClient ? "error on the client's stream" : "error on the server's stream");
    // Must be read before `connectClient` appends the new client. Clients of earlier passes stay
    // in the list, so the size, 0 and then 1, is also the index of the connection about to be made
    // on the server.
    const std::size_t index = clients_.size();
    auto& client = connectClient(uniqueAlias());
    ASSERT_TRUE(client.id.has_value());
    const auto server = server_->waitConnection(index);
    ASSERT_TRUE(server.has_value());
    const common::TransportException injected("injected failure", common::Severity::Critical, "E2E::Injected", 7);
    const auto& failing = onClient ? client.session : server->session;
    failing->messageStream()->reportError(injected);

    // One report on either stream must reach both ends exactly once, with text, error id, severity
    // and message id intact, also on the side that received it over the connection.
    for (const auto& callbacks : {client.callbacks, server->callbacks}) {
      ASSERT_TRUE(callbacks->waitErrors(1));
      const auto errors = callbacks->errors();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_STREQ(errors[0].what(), "injected failure");
      EXPECT_EQ(errors[0].errorID(), "E2E::Injected");
      EXPECT_EQ(errors[0].severity(), common::Severity::Critical);
      EXPECT_EQ(errors[0].messageID(), 7u);
    }
    // The connection goes on after an error report.
    EXPECT_EQ(client.session->ping("still there").get(), "still there");
  }
}

// Sends standard error to a file of its own while it lives, so that a test can read what has been
// printed so far and wait for a line that another thread prints.
class StderrRecorder {
 public:
  // Works on the file descriptor, so output through `std::cerr` and through C stdio is caught from
  // whichever thread it comes. Flushing first sends text that is already buffered to the old
  // target. If no temporary file can be made, standard error stays where it was and `ok` answers
  // false.
  StderrRecorder() : file_(std::tmpfile()) {
    std::cerr.flush();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Flushes while the descriptor still points to the file, so that buffered text does not turn up
  // on the restored standard error. Then the saved descriptor is put back and its copy closed.
  ~StderrRecorder() {
    std::cerr.flush();
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would restore and close the same descriptor and file a second time.
  StderrRecorder(const StderrRecorder&) = delete;
  StderrRecorder& operator=(const StderrRecorder&) = delete;

  // To be checked before `text` or `waitFor`, which use the file without testing it for null.
  bool ok() const { return file_ != nullptr && saved_ >= 0; }

  // `pread` reads at an offset of its own and leaves the file position alone. The writers share
  // that position through the duplicated descriptor, so moving it would make later output
  // overwrite earlier text. A file of 5000 bytes is read as 4096, then 904, and the next read of 0
  // ends the loop; a read error ends it too.
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(::fileno(file_), buffer, sizeof buffer, at)) > 0; at += n) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The text once it holds `line`, or what it holds when `limit` has passed.
  std::string waitFor(const std::string& line, std::chrono::milliseconds limit) const {
    // The text is read once before the deadline is looked at, so even a limit of zero gives one
    // full reading. The steady clock keeps the wait independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string now = text();
    while (now.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now = text();
    }
    return now;
  }

 private:
  std::FILE* file_;
  // Negative means that there is no saved descriptor to restore, which the destructor and `ok`
  // both rely on.
  int saved_ = -1;
};

TEST_P(SessionOverMedium, WithoutOnErrorAnErrorReportIsWrittenToStandardError) {
  const std::string alias = uniqueAlias();
  auto& client = newClient(alias);
  // The empty third argument is the missing `onError`; `onTerminate` is still given.
  client.id = client.session->connect(server_->endPoint(), client.callbacks->onTerminate(), {}, {});
  ASSERT_TRUE(client.id.has_value());
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  const common::TransportException injected("printed failure", common::Severity::Error, "E2E::Printed", 0);
  // The expected lines are built with the exception's own stream output, so the test fixes the
  // sentence around it and not the format of the exception.
  std::ostringstream exceptionText;
  exceptionText << injected;

  struct Case {
    bool onClient;
    std::string line;
  };
  // The two lines name different ends: an error raised on the client's own stream is printed under
  // "Client" with the exchange name, one that came from the server under "Server" with the alias
  // the client uses for it.
  const Case cases[] = {
      {true, "Client " + exchangeName() + " reported error:\n" + exceptionText.str() + "\n"},
      {false, "Server " + alias + "-server reported error:\n" + exceptionText.str() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.onClient ? "the client's own stream" : "the server's stream");
    // The server's callbacks live through both passes and keep their errors, so each pass waits
    // for one more than were there before.
    const std::size_t before = server->callbacks->errors().size();
    std::string printed;
    bool reported = false;
    std::string pong;
    {
      // Lives only in this inner block, so standard error is restored before the results are
      // checked, and also when the assertion below leaves the test early. The results are carried
      // out in variables declared outside.
      const StderrRecorder recorder;
      ASSERT_TRUE(recorder.ok());
      (c.onClient ? client.session : server->session)->messageStream()->reportError(injected);
      // The server's onError sees every report; the client's monitor prints the one it receives
      // on its own thread, so the test waits (bounded) for the line itself. The session goes on
      // answering pings after the report.
      reported = server->callbacks->waitErrors(before + 1);
      pong = client.session->ping("after the report").get();
      printed = recorder.waitFor(c.line, std::chrono::seconds(20));
    }
    ASSERT_TRUE(reported);
    EXPECT_EQ(pong, "after the report");
    // Looks for the line within the captured text, since other output of the process may land in
    // the same file.
    EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
  }
}

TEST_P(SessionOverMedium, ADuplicateAliasIsRefusedByTheServerAndTheFirstConnectionGoesOn) {
  const std::string alias = uniqueAlias();
  auto& first = connectClient(alias);
  ASSERT_TRUE(first.id.has_value());
  // The server records a connection once its own part has ended, which may be after the client
  // has its reply: wait for that record, so that the refused connection is the second one.
  ASSERT_TRUE(server_->waitConnection(0).has_value());
  // A refused handshake shows up as an empty id and not as an exception, unlike a failure to reach
  // a layered server at all.
  auto& second = connectClient(alias);
  // The server's monitor for the second connection finds its queue name taken and refuses; the
  // client then sees the connection end without a reply.
  EXPECT_FALSE(second.id.has_value());
  EXPECT_TRUE(second.session->transportID().isNull());
  EXPECT_FALSE(second.session->messageStream());

  const auto refused = server_->waitConnection(1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  const auto errors = refused->callbacks->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_STREQ(errors[0].what(), "Attempted to initialized duplicate transport.");
  EXPECT_EQ(errors[0].errorID(), "TransportMonitor::DuplicateTransport");
  // The refused end gets one error report followed up by one termination call, although its
  // connection never came into use.
  EXPECT_EQ(refused->callbacks->terminates(), 1);

  EXPECT_EQ(first.session->ping("first still works").get(), "first still works");
}

TEST_P(SessionOverMedium, ADuplicateTransportOnTheClientSideFailsTheHandshake) {
  const std::string alias = uniqueAlias();
  // Another queue already holds the name under which the client's monitor would register.
  ScopedQueue squatter(session::TransportMonitor::queueNamePrefix + alias + "-server");
  auto& client = connectClient(alias);
  EXPECT_FALSE(client.id.has_value());
  EXPECT_TRUE(client.session->transportID().isNull());
  const auto errors = client.callbacks->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_STREQ(errors[0].what(), "Attempted to initialized duplicate transport.");
  EXPECT_EQ(client.callbacks->terminates(), 1);

  // The server had answered; it sees its connection break.
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  // The server's handshake counts as successful because it was over before the client failed; the
  // failure reaches it only later, as a termination, which is why the next line waits.
  EXPECT_TRUE(server->ok);
  EXPECT_TRUE(server->callbacks->waitTerminates(1));
}

// --- The roads of termination --------------------------------------------------------------------

enum class Road { ClientTerminates, ServerTerminates, BothTerminate, ClientCancels, ServerCancels };

// One way of ending a connection with the `onTerminate` calls it should cause. A side that calls
// `terminate(false)` itself gets none while its partner gets one; `cancel` on either side gives
// one on both. When both terminate at once the outcome depends on timing, so -1 allows zero or
// one.
struct TerminationCase {
  const char* name;
  Road road;
  int clientTerminates;  // onTerminate calls expected on the client (-1: at most one)
  int serverTerminates;
};

const TerminationCase terminationCases[] = {
    {"ClientTerminates", Road::ClientTerminates, 0, 1},
    {"ServerTerminates", Road::ServerTerminates, 1, 0},
    {"BothTerminate", Road::BothTerminate, -1, -1},
    {"ClientCancels", Road::ClientCancels, 1, 1},
    {"ServerCancels", Road::ServerCancels, 1, 1},
};

class SessionTermination : public ::testing::TestWithParam<std::tuple<common::NetProtocol, TerminationCase>>,
                           protected SessionFixture {
 protected:
  void SetUp() override { start(std::get<0>(GetParam())); }
  void TearDown() override { finish(); }
};

INSTANTIATE_TEST_SUITE_P(Roads, SessionTermination,
                         ::testing::Combine(::testing::Values(common::NetProtocol::TCP, common::NetProtocol::NamedPipe),
                                            ::testing::ValuesIn(terminationCases)),
                         [](const auto& info) {
                           // Joins medium and road into one word, for example
                           // "TcpClientTerminates"; two media and five roads make ten tests.
                           return protocolName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

TEST_P(SessionTermination, BothSidesEndAndEachOnTerminateRunsAtMostOnce) {
  const TerminationCase& road = std::get<1>(GetParam());
  auto& client = connectClient(uniqueAlias());
  ASSERT_TRUE(client.id.has_value());
  const auto server = server_->waitConnection(0);
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->ok);

  // A default-constructed future has no shared state. Roads that do not call `terminate` on a side
  // leave its future that way, which is why `valid` is asked before it is awaited below.
  std::shared_future<unsigned> clientEnd;
  std::shared_future<unsigned> serverEnd;
  switch (road.road) {
    case Road::ClientTerminates:
      clientEnd = client.session->terminate(false);
      break;
    case Road::ServerTerminates:
      serverEnd = server->session->terminate(false);
      break;
    case Road::BothTerminate: {
      // The second thread lets the two calls overlap. `serverEnd` is written on that thread, so it
      // may be read only after the join.
      std::thread other([&] { serverEnd = server->session->terminate(false); });
      clientEnd = client.session->terminate(false);
      other.join();
      break;
    }
    case Road::ClientCancels:
      // `cancel` gives back no future to wait on, so for this road the callback waits below are
      // what tell that both ends have noticed.
      client.session->cancel();
      break;
    case Road::ServerCancels:
      server->session->cancel();
      break;
  }
  // Only a positive count can be waited for. Zero and -1 are skipped here and judged after both
  // sides have ended.
  if (road.clientTerminates > 0) {
    ASSERT_TRUE(client.callbacks->waitTerminates(road.clientTerminates));
  }
  if (road.serverTerminates > 0) {
    ASSERT_TRUE(server->callbacks->waitTerminates(road.serverTerminates));
  }

  // Either side's completion joins its ended monitor; a second terminate answers the same future.
  EXPECT_EQ(awaitTermination(client.session->terminate(true)), 0u);
  EXPECT_EQ(awaitTermination(server->session->terminate(true)), 0u);
  if (clientEnd.valid()) {
    EXPECT_EQ(awaitTermination(clientEnd), 0u);
  }
  if (serverEnd.valid()) {
    EXPECT_EQ(awaitTermination(serverEnd), 0u);
  }

  // An ended session answers like one that was never connected: null id, no message stream and no
  // domain registration.
  for (const auto& end : {client.session, server->session}) {
    EXPECT_TRUE(end->transportID().isNull());
    EXPECT_FALSE(end->messageStream());
    EXPECT_FALSE(end->registerDomain(common::DomainType::Carrier));
  }
  // Both monitors are gone: the counts are final.
  const auto check = [](int expected, int actual) {
    if (expected < 0) {
      EXPECT_LE(actual, 1);
    } else {
      EXPECT_EQ(actual, expected);
    }
  };
  check(road.clientTerminates, client.callbacks->terminates());
  check(road.serverTerminates, server->callbacks->terminates());
  EXPECT_TRUE(client.callbacks->errors().empty());
  EXPECT_TRUE(server->callbacks->errors().empty());
}

// --- Connection failures ---------------------------------------------------------------------------

class SessionConnectFailure : public ::testing::TestWithParam<common::NetProtocol>, protected SessionFixture {
 protected:
  // There is no `SetUp` here, because each test starts the server with its own answer or does
  // without one.
  void TearDown() override { finish(); }

  // Connects `client` to `endPoint` and answers the MissingServerException's text; checks that
  // onError ran exactly once with that text and that the session has no connection.
  std::string failedConnect(Client& client, const common::EndPoint& endPoint) {
    std::string text;
    try {
      client.session->connect(endPoint, client.callbacks->onTerminate(), client.callbacks->onError(), textProtocols());
      ADD_FAILURE() << "connect succeeded";
    } catch (const MissingServerException& e) {
      text = e.what();
    }
    const auto errors = client.callbacks->errors();
    EXPECT_EQ(errors.size(), 1u);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].what(), text);
      EXPECT_EQ(errors[0].errorID(), "");
      EXPECT_EQ(errors[0].messageID(), 0u);
    }
    EXPECT_EQ(client.callbacks->terminates(), 0);
    EXPECT_TRUE(client.session->transportID().isNull());
    EXPECT_FALSE(client.session->messageStream());
    // `rfind` with position 0 checks that the text starts with the endpoint and "because: ". The
    // reason after it differs from test to test, so the text is returned for the caller to check.
    EXPECT_EQ(text.rfind("Unable to connect to " + common::i18n::toNarrow(common::EndPoint::toString(endPoint)) +
                             "\nbecause: ",
                         0),
              0u)
        << text;
    return text;
  }

  // The size check must come first: with a tail longer than the text the unsigned subtraction
  // would wrap round and `compare` would throw. For a text of 10 characters and a tail of 4, the
  // comparison starts at position 6.
  static bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
};

INSTANTIATE_TEST_SUITE_P(Media, SessionConnectFailure,
                         ::testing::Values(common::NetProtocol::TCP, common::NetProtocol::NamedPipe),
                         [](const auto& info) { return protocolName(info.param); });

TEST_P(SessionConnectFailure, AServerThatAnswersZeroIsNoLayeredTransportServer) {
  start(GetParam(), 0);
  auto& client = newClient(uniqueAlias());
  const std::string text = failedConnect(client, server_->endPoint());
  EXPECT_TRUE(endsWith(text, "\nbecause: Server does not support layered transport protocol type")) << text;
}

TEST_P(SessionConnectFailure, AServerThatClosesInsteadOfAnsweringEndsTheConnect) {
  start(GetParam(), TestServer::closeUnanswered);
  auto& client = newClient(uniqueAlias());
  const std::string text = failedConnect(client, server_->endPoint());
  EXPECT_TRUE(endsWith(text, "\nbecause: Client-Server transport closed while reading transport type byte")) << text;
}

TEST_P(SessionConnectFailure, ARefusedEndpointReportsOnceAndThrowsTheSameText) {
  initProcess();
  pool_ = Session::IOServiceThreadpool::create(2);
  // An endpoint of the right medium on which this test starts no server. `server_` stays null,
  // which `finish` allows for.
  const auto nobody = GetParam() == common::NetProtocol::TCP ? media::tcputil::tempEndPoint()
                                                              : media::NamedPipe::tempEndPoint();
  auto& client = newClient(uniqueAlias());
  const std::string text = failedConnect(client, nobody);
  // Searches for the start of the reason only, leaving open what follows it.
  EXPECT_NE(text.find("\nbecause: Unable to connect to: "), std::string::npos) << text;
}

TEST_P(SessionConnectFailure, ATlsEndpointIsRefusedBeforeAnyConnectionAttempt) {
  start(GetParam());
  common::EndPoint tls = server_->endPoint();
  // Rebuilds the running server's endpoint with TLS as the only difference. The address is
  // therefore reachable, and the accepted count of 0 at the end shows that the refusal came before
  // any connection was made.
  tls = common::EndPoint(tls.endpointType(), tls.applicationProtocol(), tls.netProtocol(), common::UseTLS::Yes,
                         tls.address(), tls.port());
  auto& client = newClient(uniqueAlias());
  const std::string text = failedConnect(client, tls);
  const std::string scheme = GetParam() == common::NetProtocol::TCP ? "tls+tcp" : "tls+pipe";
  EXPECT_TRUE(endsWith(text, "\nbecause: Protocol not supported: " + scheme)) << text;
  EXPECT_EQ(server_->accepted(), 0u);
}

TEST(SessionWithoutConnection, HasNoMonitorAndTerminatesAtOnce) {
  initProcess();
  auto pool = Session::IOServiceThreadpool::create(2);
  {
    const auto client = Session::create(SessionType::Client, pool, "lonely");
    EXPECT_EQ(client->serverAlias(), "lonely-server");
    // An empty alias gives an empty server alias and not a bare "-server".
    EXPECT_EQ(Session::create(SessionType::Client, pool, "")->serverAlias(), "");
    EXPECT_TRUE(client->transportID().isNull());
    EXPECT_FALSE(client->messageStream());
    EXPECT_FALSE(client->serializationStream());
    EXPECT_EQ(client->partnerName(), "");
    EXPECT_FALSE(client->registerDomain(common::DomainType::Carrier));
    EXPECT_THROW(client->ping("nobody").get(), std::logic_error);
    // Cancelling without a connection must do nothing that hinders the terminate after it, which
    // still has to complete with 0.
    client->cancel();
    const auto end = client->terminate(false);
    EXPECT_EQ(awaitTermination(end), 0u);
    EXPECT_EQ(awaitTermination(client->terminate(true)), 0u);
  }
  // The sessions were released at the end of the block above, so the pool is stopped only after
  // its users are gone.
  pool->stop();
}

}  // namespace
