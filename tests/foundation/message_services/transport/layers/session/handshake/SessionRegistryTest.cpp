// The registry a connection's stream starts with: built once while the process's protocol table
// stays as it is, shared by the streams, and built anew after the table changed.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "tests/foundation/message_services/transport/layers/message/LocalSocketPair.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
using namespace message_test;
using foundation::msg_svc::transport::layers::serialization::Registry;
using foundation::msg_svc::transport::layers::serialization::SerializationStream;
using foundation::vorant::threadpool::IOServiceThreadpool;
using Version = std::pair<unsigned int, unsigned int>;

class SessionRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = IOServiceThreadpool::create(1); }

  void TearDown() override {
    for (const auto& stream : streams_) EXPECT_TRUE(waitWithin(stream->terminate()));
    streams_.clear();
    ProtocolRegistry::getRegistry()->releaseProtocolInitializer(SessionProtocol::protocolName);
    pool_->stop();
  }

  // A client stack over one end of a fresh socket pair.
  std::shared_ptr<SerializationStream> makeStream() {
    auto stream = createSessionStream(makeStreamPair(pool_).first, SessionType::Client, nullptr, "", "");
    streams_.push_back(stream);
    return stream;
  }

  // Registers the session protocol through an initializer that counts its runs.
  void registerCounted() {
    ProtocolRegistry::getRegistry()->registerProtocolInitializer(
        SessionProtocol::protocolName,
        [this](const std::shared_ptr<Registry>& registry, const Version& version,
               const std::unordered_map<std::string, std::string>& features) {
          ++runs_;
          return SessionProtocol::protocolInitializer(registry, version, features);
        },
        [] { return SessionProtocol::getConfiguration(); });
  }

  void expectRefused() {
    try {
      makeStream();
      ADD_FAILURE() << "a stack without the session protocol";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Session protocol is not registered: call SessionProtocol::init first");
    }
  }

  std::shared_ptr<IOServiceThreadpool> pool_;
  std::vector<std::shared_ptr<SerializationStream>> streams_;
  std::atomic<int> runs_{0};
};

TEST_F(SessionRegistryTest, BuiltOnceSharedAndBuiltAnewWhenTheTableChanges) {
  expectRefused();

  registerCounted();
  const auto first = makeStream();
  const auto second = makeStream();
  EXPECT_EQ(runs_.load(), 1);
  ASSERT_TRUE(first->registry());
  EXPECT_EQ(first->registry(), second->registry());
  EXPECT_EQ(first->registry()->installedProtocol(SessionProtocol::protocolName), SessionProtocol::protocolVersion);
  EXPECT_EQ(first->registry()->size(), 6u);

  // Another protocol registered: the table changed, the next stack builds its registry anew.
  ProtocolRegistry::getRegistry()->registerProtocolInitializer(
      "registry.Other", [](auto&, auto&, auto&) { return Version{1, 0}; }, [] { return std::vector<FeatureRequest>(); });
  const auto third = makeStream();
  ProtocolRegistry::getRegistry()->releaseProtocolInitializer("registry.Other");
  EXPECT_EQ(runs_.load(), 2);
  EXPECT_NE(third->registry(), first->registry());
  EXPECT_EQ(third->registry()->installedProtocol("registry.Other"), Registry::notInstalledVersion);

  // Released: refused again, not served from what was built before.
  ProtocolRegistry::getRegistry()->releaseProtocolInitializer(SessionProtocol::protocolName);
  expectRefused();
  registerCounted();
  makeStream();
  EXPECT_EQ(runs_.load(), 3);
}

TEST(ProtocolRegistryGenerationTest, EveryRegistrationAndReleaseChangesIt) {
  const auto table = ProtocolRegistry::getRegistry();
  const auto start = table->generation();
  table->registerProtocolInitializer("generation.P", [](auto&, auto&, auto&) { return Version{1, 0}; },
                                     [] { return std::vector<FeatureRequest>(); });
  const auto registered = table->generation();
  EXPECT_NE(registered, start);
  EXPECT_THROW(table->registerProtocolInitializer("generation.P", [](auto&, auto&, auto&) { return Version{1, 0}; },
                                                  [] { return std::vector<FeatureRequest>(); }),
               std::logic_error);
  EXPECT_EQ(table->generation(), registered);  // refused: unchanged
  table->releaseProtocolInitializer("generation.P");
  const auto released = table->generation();
  EXPECT_NE(released, registered);
  table->releaseProtocolInitializer("generation.P");  // absent: unchanged
  EXPECT_EQ(table->generation(), released);
}

}  // namespace
