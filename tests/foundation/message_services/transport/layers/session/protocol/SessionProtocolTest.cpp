/*
 * Checks how the session protocol's initializer fills a serializer registry, first by calling it
 * directly and then through the negotiation. The direct tests hand it a Registry of their own and
 * compare the returned version with the serializers left behind, for an accepted version, for
 * refused ones and for failing insertions. The fixture tests register the same initializer in the
 * shared ProtocolRegistry and reach it from the server side through resolveProtocolRequests and
 * from the client side through handleProtocolResolutions. Registration must come before either
 * call and has to be undone afterwards, because the shared registry outlives a single test.
 */
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/Routing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
using foundation::msg_svc::transport::layers::serialization::Registry;
using foundation::msg_svc::transport::layers::serialization::RoutingSerializer;
using Version = std::pair<unsigned int, unsigned int>;

// Stands both for the initializer's answer to a refused version and for what installedProtocol
// reports when nothing was recorded, so one constant serves both checks.
constexpr Version notInstalled{65535, 65535};

TEST(SessionProtocolTest, Constants) {
  EXPECT_EQ(SessionProtocol::protocolName, "Session");
  EXPECT_EQ(SessionProtocol::protocolVersion, Version(1, 0));
  EXPECT_TRUE(SessionProtocol::supportedFeatures.empty());
  EXPECT_TRUE(SessionProtocol::getConfiguration().empty());
}

TEST(SessionProtocolTest, InitializerInstallsOnlyVersionOneZero) {
  // The versions surround 1.0: a higher minor, a higher major, a lower one, and the refusal value
  // itself used as a request. The match is therefore exact, not "at least 1.0".
  for (const Version& refused : {Version{1, 1}, Version{2, 0}, Version{0, 9}, notInstalled}) {
    const auto registry = std::make_shared<Registry>();
    EXPECT_EQ(SessionProtocol::protocolInitializer(registry, refused, {{"f", "x"}}), notInstalled);
    // The registry is new in each round, so a serializer left by one refused version cannot be
    // blamed on the next.
    EXPECT_EQ(registry->size(), 0u) << refused.first << "." << refused.second;
  }

  const auto registry = std::make_shared<Registry>();
  EXPECT_EQ(SessionProtocol::protocolInitializer(registry, {1, 0}, {}), Version(1, 0));
  // Six is the routing serializer plus five session messages, as the tag list below spells out.
  // Another session message would change this count and both lists.
  EXPECT_EQ(registry->size(), 6u);
  // Routing is found as a RoutingSerializer, not as a MessageSerializer, which is why it is in the
  // list of tags but not in the list of types.
  EXPECT_TRUE(registry->find<RoutingSerializer>(typeid(foundation::msg_svc::exchange::Routing)));
  EXPECT_TRUE(registry->find<MessageSerializer>("s:HelloMessage"));
  for (const char* tag : {"exchange::Routing", "s:HelloMessage", "s:HelloReply", "s:ErrorMessage", "s:TerminateMessage",
                          "s:PingMessage"}) {
    EXPECT_TRUE(registry->exists(tag)) << tag;
  }
  for (const std::type_info* type : {&typeid(HelloMessage), &typeid(HelloReply), &typeid(ErrorMessage),
                                     &typeid(TerminateMessage), &typeid(PingMessage)}) {
    EXPECT_TRUE(registry->find<MessageSerializer>(*type)) << type->name();
  }
  // The initializer itself records nothing: installProtocol does.
  EXPECT_EQ(registry->installedProtocol("Session"), notInstalled);
}

TEST(SessionProtocolTest, InsertionFailureLeavesTheEarlierSerializers) {
  const auto registry = std::make_shared<Registry>();
  // Takes the hello message's place beforehand, so the initializer inserts routing and then fails.
  // The final size of 2 is this serializer plus routing: nothing is rolled back and nothing
  // follows the failure.
  registry->insert(std::make_shared<const HelloMessageSerializer>());
  try {
    SessionProtocol::protocolInitializer(registry, {1, 0}, {});
    ADD_FAILURE() << "no insertion failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Serializer registered twice.");
  }
  EXPECT_EQ(registry->size(), 2u);  // the routing serializer, inserted before the failure

  const auto closed = std::make_shared<Registry>();
  closed->close();
  // A closed registry rejects the very first insertion, so here no partial content remains.
  EXPECT_THROW(SessionProtocol::protocolInitializer(closed, {1, 0}, {}), std::logic_error);
  EXPECT_EQ(closed->size(), 0u);
}

// The session protocol as every stream installs it, through the negotiation. The protocol is
// registered here directly (not through `init`, which runs once per process) and released again.
class SessionNegotiationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProtocolRegistry::getRegistry()->registerProtocolInitializer(
        SessionProtocol::protocolName, &SessionProtocol::protocolInitializer, &SessionProtocol::getConfiguration);
  }
  void TearDown() override {
    ProtocolRegistry::getRegistry()->releaseProtocolInitializer(SessionProtocol::protocolName);
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

TEST_F(SessionNegotiationTest, InstallsAtOneZeroOnce) {
  const MessageProtocolConfig request("Session", {1, 0}, {});
  // Resolving is not a mere query: it also installs the accepted protocol into registry_, as the
  // two checks after it show.
  EXPECT_EQ(TransportMonitor::resolveProtocolRequests({request}, registry_),
            std::vector<MessageProtocolResolution>{MessageProtocolResolution("Session", {1, 0}, {})});
  EXPECT_EQ(registry_->installedProtocol("Session"), Version(1, 0));
  EXPECT_EQ(registry_->size(), 6u);

  // Again: the installed version is answered without inserting the serializers a second time.
  EXPECT_EQ(ProtocolRegistry::installProtocol("Session", {1, 0}, registry_, {}), Version(1, 0));
  EXPECT_EQ(TransportMonitor::resolveProtocolRequests({request}, registry_).size(), 1u);
  EXPECT_EQ(registry_->size(), 6u);
  // With 1.0 recorded, a request for another version is an error, not a quiet refusal.
  EXPECT_THROW(ProtocolRegistry::installProtocol("Session", {2, 0}, registry_, {}), std::logic_error);
}

TEST_F(SessionNegotiationTest, OtherVersionsAreRefusedWithoutAResolution) {
  EXPECT_TRUE(
      TransportMonitor::resolveProtocolRequests({MessageProtocolConfig("Session", {2, 0}, {})}, registry_).empty());
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_EQ(registry_->installedProtocol("Session"), notInstalled);

  // The client installs what the server resolved, and nothing for a refused version.
  TransportMonitor::handleProtocolResolutions({MessageProtocolResolution("Session", {1, 1}, {})}, registry_);
  EXPECT_EQ(registry_->installedProtocol("Session"), notInstalled);
  // The refused 1.1 leaves the same registry usable, so a later 1.0 still installs in full.
  TransportMonitor::handleProtocolResolutions({MessageProtocolResolution("Session", {1, 0}, {})}, registry_);
  EXPECT_EQ(registry_->installedProtocol("Session"), Version(1, 0));
  EXPECT_EQ(registry_->size(), 6u);
}

}  // namespace
