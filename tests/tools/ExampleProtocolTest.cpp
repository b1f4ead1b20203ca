// The example protocol over the real stack: negotiation of its versions and features, and its
// messages between a client and a server session of this process over a socket pair (the client
// uses an alias, so that both ends can share the process's one exchange).
#include "examples/protocol/ExampleProtocol.hpp"

#include "examples/protocol/EchoReply.hpp"
#include "examples/protocol/EchoRequest.hpp"
#include "examples/protocol/EchoService.hpp"
#include "examples/protocol/Inbox.hpp"
#include "examples/protocol/Payload.hpp"
#include "examples/protocol/PayloadReceipt.hpp"
#include "examples/protocol/PayloadSerializer.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/exchange/DefaultExchange.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace session = foundation::msg_svc::transport::layers::session;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
namespace exchange = foundation::msg_svc::exchange;
namespace media = foundation::vorant::carrier::media;
namespace stream = foundation::vorant::carrier::stream;
using example::ExampleProtocol;
using session::FeatureHandling;
using session::FeatureRequest;
using session::ResolutionStatus;

// Upper limit for a single wait, not for a whole test.
constexpr auto waitLimit = 20s;

// Registers the example protocol before each test and releases it afterwards. The registration is
// process-wide: if one were left behind, the next SetUp would throw, as RegisteringTwiceIsRefused
// shows.
class ExampleProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::SessionProtocol::init("example-protocol-test", "1");
    ExampleProtocol::registerProtocol();
  }
  void TearDown() override { ExampleProtocol::releaseProtocol(); }

  // Reduces a resolution to its statuses, in the order the resolution lists them, so a test can
  // compare them all at once.
  static std::vector<ResolutionStatus> statuses(const session::MessageProtocolResolution& resolution) {
    std::vector<ResolutionStatus> out;
    for (const auto& feature : resolution.resolutions) out.push_back(feature.status);
    return out;
  }
};

TEST_F(ExampleProtocolTest, NegotiationAcceptsKnownFeaturesAndRefusesTheRest) {
  auto offer = ExampleProtocol::defaultOffer();
  // Two entries join the default ones: a feature the server does not know, and a known one with a
  // value it does not accept. Both are optional, so they lead to warnings while the protocol is
  // still installed.
  offer.features.emplace_back("compression", "zstd", FeatureHandling::optional);
  offer.features.emplace_back("echo", "off", FeatureHandling::optional);
  auto serverRegistry = std::make_shared<serialization::Registry>();
  // Besides returning the answer for the client, this call installs the accepted serializers in
  // the server's registry, which is checked further down.
  const auto resolutions = session::TransportMonitor::resolveProtocolRequests({offer}, serverRegistry);
  ASSERT_EQ(resolutions.size(), 1u);
  EXPECT_EQ(resolutions[0].version, ExampleProtocol::protocolVersion);
  EXPECT_EQ(statuses(resolutions[0]),
            (std::vector<ResolutionStatus>{ResolutionStatus::success, ResolutionStatus::success,
                                           ResolutionStatus::unsupportedWarning, ResolutionStatus::invalidValueWarning}));

  // The client installs what the server resolved, with the same accepted features.
  auto clientRegistry = std::make_shared<serialization::Registry>();
  session::TransportMonitor::handleProtocolResolutions(resolutions, clientRegistry);
  for (const auto& registry : {serverRegistry, clientRegistry}) {
    const auto negotiated = ExampleProtocol::negotiated(*registry);
    EXPECT_TRUE(negotiated.installed());
    // The refused second entry, echo=off, leaves the accepted echo=on in place, and the unknown
    // compression feature does not appear at all.
    EXPECT_EQ(negotiated.features, (std::unordered_map<std::string, std::string>{{"echo", "on"}, {"receipts", "on"}}));
    EXPECT_TRUE(registry->exists(example::EchoRequest::frameTag));
    EXPECT_TRUE(registry->exists(example::PayloadReceipt::frameTag));
  }
}

TEST_F(ExampleProtocolTest, VersionsAndRefusedFeaturesDecideWhatIsInstalled) {
  // The requested version is the client's side of a case and the supported features are the
  // server's. The three flags are the expected outcome: protocol installed, echo pair installed,
  // receipt installed.
  struct Case {
    const char* name;
    std::pair<unsigned, unsigned> requested;
    std::vector<FeatureRequest> supported;
    bool installed;
    bool echo;
    bool receipts;
  };
  const std::vector<Case> cases = {
      {"a later minor version installs 1.0", {1, 7}, ExampleProtocol::defaultFeatures(), true, true, true},
      {"another major version is refused", {2, 0}, ExampleProtocol::defaultFeatures(), false, false, false},
      {"a refused receipts feature leaves the receipt out",
       {1, 0},
       {FeatureRequest("echo", "on", FeatureHandling::optional)},
       true,
       true,
       false},
      {"no supported features: payloads only", {1, 0}, {}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already registered the protocol with its default features, and a second
    // registration throws, so each case must release it before registering its own set.
    ExampleProtocol::releaseProtocol();
    ExampleProtocol::registerProtocol(c.supported);
    auto registry = std::make_shared<serialization::Registry>();
    // The client's features are the same in every case; only its version and the server's
    // supported features vary. A fresh registry per case keeps an earlier case's serializers from
    // counting.
    const auto resolutions = session::TransportMonitor::resolveProtocolRequests(
        {ExampleProtocol::offer(ExampleProtocol::defaultOffer().features, c.requested)}, registry);
    const auto negotiated = ExampleProtocol::negotiated(*registry);
    EXPECT_EQ(negotiated.installed(), c.installed);
    // A refused protocol is left out of the answer altogether, so version 2.0 gives an empty list,
    // not an entry with a failed status.
    EXPECT_EQ(resolutions.size(), c.installed ? 1u : 0u);
    if (c.installed) {
      // The server answers with its own version, not the requested one: a request for 1.7 is
      // settled as 1.0.
      EXPECT_EQ(negotiated.version, ExampleProtocol::protocolVersion);
    }
    // The payload serializer depends on the protocol alone, while the echo reply and the receipt
    // also need their feature to be accepted. That is why a case without supported features still
    // installs payloads.
    EXPECT_EQ(registry->exists(example::PayloadSerializer::frameTag), c.installed);
    EXPECT_EQ(registry->exists(example::EchoReply::frameTag), c.echo);
    EXPECT_EQ(registry->exists(example::PayloadReceipt::frameTag), c.receipts);
  }
}

TEST_F(ExampleProtocolTest, RegisteringTwiceIsRefused) {
  // The first registration was made in SetUp. The refused second one must leave it intact, which
  // the next check confirms.
  EXPECT_THROW(ExampleProtocol::registerProtocol(), std::logic_error);
  EXPECT_TRUE(session::ProtocolRegistry::getRegistry()->exists(ExampleProtocol::protocolName));
}

TEST_F(ExampleProtocolTest, UnreadableRepliesAreRefused) {
  // A byte count has to be a non-negative whole number: a negative value, a fraction and a number
  // inside a string are each refused with an exception.
  EXPECT_THROW(example::PayloadReceipt::fromJson("{\"receipt\":{\"bytes\":-1}}"), std::runtime_error);
  EXPECT_THROW(example::PayloadReceipt::fromJson("{\"receipt\":{\"bytes\":1.5}}"), std::runtime_error);
  EXPECT_THROW(example::PayloadReceipt::fromJson("{\"receipt\":{\"bytes\":\"7\"}}"), std::runtime_error);
  EXPECT_THROW(example::EchoReply::fromJson("{\"echoReply\":7}"), std::runtime_error);
  // The echo text must be a string, so an object in its place is refused.
  EXPECT_THROW(example::EchoRequest::fromJson("{\"echo\":{}} "), std::runtime_error);
  EXPECT_EQ(example::PayloadReceipt::fromJson("{\"receipt\":{\"bytes\":4096}}")->bytes(), 4096u);
  // The quote and the newline need escaping in JSON, so this round trip covers both writing and
  // reading of escapes.
  EXPECT_EQ(example::EchoRequest::fromJson(example::EchoRequest("a\"b\n").toJson())->text(), "a\"b\n");
}

// A client session (alias "example-client") and a server session of this process, connected over
// a socket pair, with the echo service and an inbox on the process's exchange.
class ConnectedSessions : public ExampleProtocolTest {
 protected:
  void SetUp() override {
    ExampleProtocolTest::SetUp();
    // The default exchange belongs to the process and outlives the test, so the queue added here
    // has to be removed again in TearDown.
    exchange_ = exchange::ExchangeApi::defaultInstance();
    pool_ = foundation::vorant::threadpool::IOServiceThreadpool::create(4);
    inbox_ = example::Inbox::create();
    ASSERT_TRUE(exchange_->addQueue(example::Inbox::defaultQueueName, inbox_));
    echo_ = example::EchoService::start(exchange_);
  }

  // Joins the two sessions over a fresh socket pair, the client proposing the given offer. The
  // server's half runs on a second thread while this one runs the client's connect, because each
  // side waits for bytes from the other. Tests call this before sending, as it also sets
  // server_name_.
  void connect(const session::MessageProtocolConfig& offer) {
    // Each descriptor of the pair becomes one end's byte stream; both streams run on the same
    // pool.
    const auto [first, second] = media::NamedPipe::createAnonymousNamedPipe();
    const auto clientStream = stream::AsyncStream<media::NamedPipe>::create(media::NamedPipe::create(pool_, first), pool_);
    const auto serverByteStream = stream::AsyncStream<media::NamedPipe>::create(media::NamedPipe::create(pool_, second), pool_);
    server_ = session::Session::create(session::SessionType::Server, pool_, "");
    client_ = session::Session::create(session::SessionType::Client, pool_, "example-client");
    auto serverDone = std::async(std::launch::async, [this, serverByteStream] {
      // The server's half of the transport type exchange, then its stack and handshake.
      if (session::Session::readTransportType(serverByteStream) != foundation::vorant::common::TransportType::Layered) {
        // Any other transport type ends the server's half early, and the false result fails the
        // check after the wait.
        return false;
      }
      // The server reads the client's transport type first and only then answers with its own; the
      // handshake follows on the layered stream.
      session::Session::writeTransportType(serverByteStream, foundation::vorant::common::TransportType::Layered);
      const auto stream = session::createSessionStream(serverByteStream, session::SessionType::Server, server_, "", "");
      return server_->serverHandshake(stream, [] {}, [](const auto&) {});
    });
    const auto id = client_->connect(clientStream, foundation::vorant::common::EndPoint::pipe("socket-pair"), [] {},
                                     [](const auto&) {}, {offer});
    ASSERT_EQ(serverDone.wait_for(waitLimit), std::future_status::ready);
    ASSERT_TRUE(serverDone.get());
    ASSERT_TRUE(id.has_value());
    // The name under which the client knows its partner serves as the exchange part of an address.
    // Messages sent to it leave through the connection even though both ends live in one process.
    server_name_ = client_->partnerName();
  }

  // Takes things down in order of dependence: the sessions first, while the pool still runs their
  // streams, then the service and the inbox, then the pool, and last the protocol registration
  // made by the base fixture.
  void TearDown() override {
    for (const auto& s : {client_, server_}) {
      // Both sessions are null until connect has created them.
      if (!s) continue;
      // The call and the wait for its result both run on a helper thread, so the limit covers the
      // whole shutdown of a session.
      auto done = std::async(std::launch::async, [s] { return s->terminate(false).get(); });
      EXPECT_EQ(done.wait_for(waitLimit), std::future_status::ready);
    }
    echo_->stop();
    exchange_->removeQueue(example::Inbox::defaultQueueName);
    pool_->stop();
    ExampleProtocolTest::TearDown();
  }

  boost::shared_ptr<exchange::DefaultExchange> exchange_;
  std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool> pool_;
  boost::shared_ptr<example::Inbox> inbox_;
  boost::shared_ptr<example::EchoService> echo_;
  std::shared_ptr<session::Session> server_;
  std::shared_ptr<session::Session> client_;
  std::string server_name_;
};

TEST_F(ConnectedSessions, PayloadBytesCrossUnchangedAndAreAcknowledged) {
  connect(ExampleProtocol::defaultOffer());
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) bytes += static_cast<char>(i % 256);  // every byte value, zeros included
  const auto payload = boost::make_shared<const example::Payload>(bytes);

  // The template argument names the expected reply type, and the future delivers that reply's
  // content: here the byte count, 3 * 256 = 768, not a receipt object.
  auto receipt = exchange_->send<example::PayloadReceipt>(payload, exchange::Address(server_name_, example::EchoService::defaultQueueName));
  ASSERT_EQ(receipt.wait_for(waitLimit), std::future_status::ready);
  EXPECT_EQ(receipt.get(), bytes.size());

  // One way: the echo service posts the payload back to the sender's inbox.
  exchange_->send(payload, exchange::Address(server_name_, example::EchoService::defaultQueueName));
  // A one-way send gives no future to wait on, so taking from the inbox is what waits for the
  // payload's return.
  const auto back = inbox_->take(std::chrono::duration_cast<std::chrono::milliseconds>(waitLimit));
  ASSERT_TRUE(back.has_value());
  // The raw pointer refers to a message held by the envelope, so back must stay alive while it is
  // used.
  const auto* returned = dynamic_cast<const example::Payload*>(back->getMessage().get());
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->bytes(), bytes);
  // Sender and receiver share one exchange, so this check shows that the payload really came in
  // over the connection and was not delivered directly.
  EXPECT_FALSE(back->getRouting().isLocal());

  auto echoed = exchange_->send<example::EchoReply>(boost::make_shared<const example::EchoRequest>("hi"),
                                                    exchange::Address(server_name_, example::EchoService::defaultQueueName));
  ASSERT_EQ(echoed.wait_for(waitLimit), std::future_status::ready);
  EXPECT_EQ(echoed.get(), "hi");
  // The same payload was sent twice but is counted by how it was sent: the request for a receipt
  // raises receipts, the one-way post raises returned.
  EXPECT_EQ(echo_->counters().receipts, 1u);
  EXPECT_EQ(echo_->counters().returned, 1u);
}

TEST_F(ConnectedSessions, AnEmptyPayloadCrossesToo) {
  connect(ExampleProtocol::defaultOffer());
  // An empty payload is still a message of its own: its receipt arrives and reports 0 bytes.
  auto receipt = exchange_->send<example::PayloadReceipt>(boost::make_shared<const example::Payload>(std::string()),
                                                          exchange::Address(server_name_, example::EchoService::defaultQueueName));
  ASSERT_EQ(receipt.wait_for(waitLimit), std::future_status::ready);
  EXPECT_EQ(receipt.get(), 0u);
}

TEST_F(ConnectedSessions, MessagesOfARefusedFeatureDoNotCross) {
  // The client offers no echo feature: the echo pair is not installed on either side.
  connect(ExampleProtocol::offer({FeatureRequest("receipts", "on", FeatureHandling::required)}));
  // Looks at the client's own registry, to confirm that the feature missing from the offer was not
  // accepted there.
  const auto negotiated = ExampleProtocol::negotiated(*client_->serializationStream()->registry());
  EXPECT_FALSE(negotiated.accepted(ExampleProtocol::echoFeature));
  auto echoed = exchange_->send<example::EchoReply>(boost::make_shared<const example::EchoRequest>("hi"),
                                                    exchange::Address(server_name_, example::EchoService::defaultQueueName));
  // Here the timeout is the expected result, so the full time is spent on every run; that is why
  // it is shorter than waitLimit.
  EXPECT_EQ(echoed.wait_for(2s), std::future_status::timeout);
  // A timeout alone could also mean a lost reply. The zero count shows that the request never
  // reached the echo service.
  EXPECT_EQ(echo_->counters().echoes, 0u);
  // The connection itself goes on.
  auto receipt = exchange_->send<example::PayloadReceipt>(boost::make_shared<const example::Payload>(std::string(10, 'z')),
                                                          exchange::Address(server_name_, example::EchoService::defaultQueueName));
  ASSERT_EQ(receipt.wait_for(waitLimit), std::future_status::ready);
  // The receipt for these 10 bytes proves that the echo message that could not cross did not break
  // the session for the feature that was accepted.
  EXPECT_EQ(receipt.get(), 10u);
}

}  // namespace
