// Every session message through the real stack: serialization stream, asynchronous message stream,
// frame stream and byte stream, over a local socket pair.

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"

#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "foundation/message_services/transport/layers/session/SessionType.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/Routing.hpp"
#include "tests/foundation/message_services/transport/layers/message/LocalSocketPair.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared.hpp>

#include <memory>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
using namespace message_test;
namespace message = foundation::msg_svc::transport::layers::message;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
namespace framing = foundation::vorant::carrier::framing;
namespace exchange = foundation::msg_svc::exchange;
using foundation::vorant::threadpool::IOServiceThreadpool;
using Severity = foundation::vorant::common::Severity;
using MessagePtr = boost::shared_ptr<const exchange::Message>;

// Used for both directions of both message streams, so that each end reads frames laid out the way
// the other end writes them.
const framing::FrameContext frameContext{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};

class SessionStreamRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = IOServiceThreadpool::create(2);
    StreamPair pair = makeStreamPair(pool_);
    // The session protocol as every connection installs it.
    auto registry = std::make_shared<serialization::Registry>();
    // A failed ASSERT leaves SetUp before the streams exist. The test body is then skipped but
    // TearDown still runs, hence its null checks.
    ASSERT_EQ(SessionProtocol::protocolInitializer(registry, {1, 0}, {}),
              (std::pair<unsigned int, unsigned int>(1, 0)));
    // Both ends use the same registry object, so a message is written and read with the same set
    // of serializers. The ends differ in their socket and their SessionType.
    client_ = serialization::SerializationStream::create(
        message::AsyncMessageStream::create(pair.first, frameContext, frameContext),
        serialization::SerializationContext(true), registry, SessionType::Client, "", "", "");
    server_ = serialization::SerializationStream::create(
        message::AsyncMessageStream::create(pair.second, frameContext, frameContext),
        serialization::SerializationContext(true), registry, SessionType::Server, "", "", "");
  }

  void TearDown() override {
    // Both terminations are waited for before the streams are released, and the pool stops last
    // because the sockets below the streams were made on it.
    if (client_) waitWithin(client_->terminate());
    if (server_) waitWithin(server_->terminate());
    client_.reset();
    server_.reset();
    pool_->stop();
  }

  std::shared_ptr<IOServiceThreadpool> pool_;
  std::shared_ptr<serialization::SerializationStream> client_;
  std::shared_ptr<serialization::SerializationStream> server_;
};

TEST_F(SessionStreamRoundTripTest, EveryControlMessageArrivesEqualAsAnEnvelopeOnTheErrorStream) {
  // Covers the five session message types, with ping twice: once from text alone and once with a
  // number, a text and a flag. Nested protocol and feature lists and the negative half of an ID
  // are included because equality at the far end depends on each nested field. The elements are
  // base pointers, so one loop can send them all.
  const std::vector<MessagePtr> messages{
      boost::make_shared<HelloMessage>(
          "client",
          std::vector{MessageProtocolConfig("Session", {1, 0}, {}),
                      MessageProtocolConfig("P", {2, 3}, {FeatureRequest("f", "v", FeatureHandling::required)})},
          "tool", "1.0"),
      boost::make_shared<HelloReply>(
          "server",
          std::vector{MessageProtocolResolution("Session", {1, 0}, {}),
                      MessageProtocolResolution("P", {2, 3}, {FeatureResolution("f", "v", ResolutionStatus::success)})},
          exchange::IDType(26, -5), "srv", "2.0"),
      boost::make_shared<ErrorMessage>("gone", Severity::Critical, "SerializationStream::ClosedStream", 77),
      boost::make_shared<PingMessage>("probe"),
      boost::make_shared<PingMessage>(5, "answer", true),
      boost::make_shared<TerminateMessage>(),
  };
  // Sender and receiver differ and the ID has two distinct halves, so swapped fields would show in
  // the comparison of routings below.
  const exchange::Routing routing(exchange::Address("server", "/TransportMonitor/client"),
                                  exchange::Address("client", "/TransportMonitor/server"), exchange::IDType(3, 4),
                                  false);
  for (const MessagePtr& sent : messages) {
    // The read is started before the write and completed before the next round, so each envelope
    // is compared with the one just sent.
    auto received = server_->readEnvelope();
    client_->writeEnvelope(exchange::Envelope(sent, routing, message::MessageStream::errorStreamID));
    const auto envelope = getWithin(received);
    // A reference to a polymorphic object makes typeid yield the dynamic type, here for instance
    // HelloMessage and not exchange::Message. Binding it first also keeps the pointer dereference
    // out of the typeid operand.
    const auto& sentMessage = *sent;
    // Fatal on purpose: the lines after it dereference the envelope and its message.
    ASSERT_TRUE(envelope) << typeid(sentMessage).name();
    ASSERT_TRUE(envelope->getMessage());
    const auto& receivedMessage = *envelope->getMessage();
    EXPECT_EQ(typeid(receivedMessage), typeid(sentMessage));
    EXPECT_EQ(receivedMessage, sentMessage) << typeid(sentMessage).name();
    EXPECT_EQ(envelope->getRouting(), routing);
  }
  // An error that did not stop a message from arriving would still show in these counters.
  EXPECT_EQ(client_->errorCount(), 0u);
  EXPECT_EQ(server_->errorCount(), 0u);
}

TEST_F(SessionStreamRoundTripTest, HelloTravelsAsABareMessageAndTheReplyComesBack) {
  const MessagePtr hello =
      boost::make_shared<HelloMessage>("client", std::vector{MessageProtocolConfig("Session", {1, 0}, {})}, "", "");
  auto atServer = server_->readMessage();
  // The message goes out without routing or stream ID, unlike the envelopes above. A second
  // pointer to it is passed, so `hello` still holds the message for the comparison.
  client_->writeMessage(MessagePtr(hello));
  const MessagePtr readHello = getWithin(atServer);
  ASSERT_TRUE(readHello);
  EXPECT_EQ(*readHello, *hello);

  const MessagePtr reply = boost::make_shared<HelloReply>(
      "server", std::vector{MessageProtocolResolution("Session", {1, 0}, {})}, exchange::IDType(1, 1), "", "");
  // The same two streams now carry a message the other way, so each end has both read and written
  // once.
  auto atClient = client_->readMessage();
  server_->writeMessage(MessagePtr(reply));
  const MessagePtr readReply = getWithin(atClient);
  ASSERT_TRUE(readReply);
  EXPECT_EQ(*readReply, *reply);
}

}  // namespace
