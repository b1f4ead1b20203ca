// `init` with an empty software name, in a process of its own (the body runs once per process).

#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"

#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"

#include <gtest/gtest.h>

namespace {

using namespace foundation::msg_svc::transport::layers::session;

TEST(SessionProtocolInitTest, EmptySoftwareNameRegistersWithoutADescription) {
  SessionProtocol::init("", "1.0");
  const auto registry = ProtocolRegistry::getRegistry();
  EXPECT_TRUE(registry->exists(SessionProtocol::protocolName));
  EXPECT_EQ(registry->softwareName(), "");
  EXPECT_EQ(registry->softwareVersion(), "");  // the version alone is not stored
  SessionProtocol::init("tool", "2.0");
  EXPECT_EQ(registry->softwareName(), "");
}

}  // namespace
