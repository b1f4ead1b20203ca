// What a process does once: the first ping ids and the session protocol's registration. Kept in a
// program of its own, since nothing else in the process may take a ping id or call `init` first.

#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"

#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;

TEST(PingCounterTest, FirstProbesOfTheProcessAreNumberedFromOne) {
  // Reading a ping from the wire takes no id.
  EXPECT_EQ(PingMessage::fromJson(R"({"ping":{"id":41,"message":"x","isReply":false}})")->id(), 41u);
  EXPECT_EQ(PingMessage("a").id(), 1u);
  EXPECT_EQ(PingMessage("b").id(), 2u);
  // An unreadable one does.
  EXPECT_EQ(PingMessage::fromJson("")->id(), 3u);
  EXPECT_EQ(PingMessage(99, "answer", true).id(), 99u);
  EXPECT_EQ(PingMessage("c").id(), 4u);
}

TEST(PingCounterTest, IdsAreUniqueAcrossThreads) {
  constexpr int threads = 8;
  constexpr int perThread = 1000;
  std::vector<std::vector<std::uint64_t>> ids(threads);
  std::vector<std::thread> workers;
  for (auto& mine : ids) {
    workers.emplace_back([&mine] {
      for (int i = 0; i < perThread; ++i) mine.push_back(PingMessage("x").id());
    });
  }
  for (auto& worker : workers) worker.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
}

TEST(SessionProtocolInitTest, RunsOncePerProcessAndAgainAfterAFailure) {
  const auto registry = ProtocolRegistry::getRegistry();
  ASSERT_FALSE(registry->exists(SessionProtocol::protocolName));

  // "Session" registered by another path: the body fails and leaves init to be run again.
  registry->registerProtocolInitializer(
      SessionProtocol::protocolName, [](auto&, auto&, auto&) { return std::pair<unsigned int, unsigned int>(1, 0); },
      [] { return std::vector<FeatureRequest>(); });
  try {
    SessionProtocol::init("first", "0.1");
    ADD_FAILURE() << "init accepted a second registration";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Message protocol registered more than once");
  }
  registry->releaseProtocolInitializer(SessionProtocol::protocolName);

  // Concurrent callers: exactly one body runs; every caller returns after it.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { SessionProtocol::init("tool", "3.2"); });
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(registry->exists(SessionProtocol::protocolName));
  EXPECT_EQ(registry->softwareName(), "tool");
  EXPECT_EQ(registry->softwareVersion(), "3.2");

  // Later calls change nothing, whatever their arguments.
  SessionProtocol::init("other", "9");
  SessionProtocol::init("", "");
  EXPECT_EQ(registry->softwareName(), "tool");
  EXPECT_EQ(registry->softwareVersion(), "3.2");
  EXPECT_TRUE(registry->getProtocolInitializer(SessionProtocol::protocolName));
}

}  // namespace
