// Hostile partners of the session layer: every transport type byte on the session server and on
// the parent/child link, many connections that never speak or stop halfway through the hello,
// and hostile JSON in the first message. Each ends its own connection only: the server goes on
// serving well-behaved clients, and descriptors come back to where they were.
#include "foundation/message_services/transport/layers/session/SessionServer.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "tests/hardening/SessionSupport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace hardening {
namespace {

using SessionHostileTest = SessionFixture;

// Transport type bytes 0 to 255, each on a fresh connection to the session server: 3 is
// answered 3, every other byte 0, after which the partner may propose again on the same
// connection.
TEST_F(SessionHostileTest, EveryTransportTypeByteOnTheSessionServer) {
  startServer();
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE("type byte " + std::to_string(value));
    RawPeer peer(connectTcp(endPoint_.port()));
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(peer.sendByte(static_cast<std::uint8_t>(value)));
    if (value == 3) {
      EXPECT_EQ(peer.receiveByte(), std::optional<std::uint8_t>(3));
      continue;
    }
    EXPECT_EQ(peer.receiveByte(), std::optional<std::uint8_t>(0));
    ASSERT_TRUE(peer.sendByte(3));
    EXPECT_EQ(peer.receiveByte(), std::optional<std::uint8_t>(3));
  }
  // All of them went without a hello; a well-behaved client is served all the same.
  auto client = connectClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ping("after 256 proposals").get(), "after 256 proposals");
  EXPECT_TRUE(settleWithin(client->terminate(false)));
}

// The server side of the parent/child link over a socket pair: a proposal above 4 and the
// refusal 0 end the link with their own texts; 1, 2 and 4 are refused and may be followed by 3.
TEST_F(SessionHostileTest, EveryTransportTypeByteOnTheChildLink) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE("type byte " + std::to_string(value));
    RawPeer peer;
    void* handle = reinterpret_cast<void*>(static_cast<std::intptr_t>(peer.releaseOther()));
    auto child = Session::create(SessionType::Server, pool_, "");
    auto link = std::async(std::launch::async, [&] {
      return session::createPipeSessionStream(handle, SessionType::Server, pool_, child, false);
    });
    ASSERT_TRUE(peer.sendByte(static_cast<std::uint8_t>(value)));
    std::string failure;
    if (value != 3 && value <= 4 && value != 0) {
      EXPECT_EQ(peer.receiveByte(), std::optional<std::uint8_t>(0));
      ASSERT_TRUE(peer.sendByte(3));
    }
    if (value == 0 || value > 4) {
      ASSERT_EQ(link.wait_for(waitLimit), std::future_status::ready);
      try {
        link.get();
        ADD_FAILURE() << "accepted";
      } catch (const std::logic_error& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, value == 0 ? "Client connection was closed" : "Server failed to read transport protocol type");
      EXPECT_TRUE(peer.closedWithin(waitLimit));
      continue;
    }
    EXPECT_EQ(peer.receiveByte(), std::optional<std::uint8_t>(3));
    ASSERT_EQ(link.wait_for(waitLimit), std::future_status::ready);
    auto stream = link.get();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(settleWithin(stream->terminate()));
    EXPECT_TRUE(peer.closedWithin(waitLimit));
  }
}

// ---------------------------------------------------------------------------------------------

enum class Silence { noTypeByte, noHello, halfHello };

struct SilenceCase {
  const char* name;
  Silence kind;
  const char* knownBug;  // set: the case is skipped with this text until the bug is fixed
  // set: a well-behaved client may fail to connect meanwhile because of this bug; the case then
  // ends skipped with this text once everything else has been checked
  const char* clientBug;
};

class SilentPartnersTest : public SessionFixture, public ::testing::WithParamInterface<SilenceCase> {};

// Many partners that stop: no type byte at all, the type byte 3 and then nothing, or the type
// byte and half a hello. With the server's limits shortened, each is closed within its limit,
// the descriptors come back to their baseline, and a well-behaved client connects meanwhile.
TEST_P(SilentPartnersTest, AreClosedWithinTheirLimitsWhileAGoodClientConnects) {
  const SilenceCase c = GetParam();
  if (c.knownBug) GTEST_SKIP() << c.knownBug;
  const std::size_t fdLimit = raiseDescriptorLimit();
  // Each partner costs two descriptors here (both ends live in this process).
  const std::size_t partners = std::min<std::size_t>(underSanitizer() ? 300 : 1000, (fdLimit - 256) / 2);
  constexpr auto typeByteLimit = 1000ms;
  constexpr auto helloLimit = 2000ms;
  startServer([&](SessionServer& s) { s.setHandshakeTimeouts(typeByteLimit, helloLimit); });
  const std::size_t baseline = openDescriptors();
  const long threadsBefore = threadCount();

  // The start frame of a hello and the first half of its root frame's header.
  const std::string halfHello = startFrame(1, 1, "", "s:HelloMessage") +
                                rootFrame(1, 1, "s:HelloMessage", "{}").substr(0, 16);
  std::vector<std::unique_ptr<RawPeer>> peers;
  const auto opened = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < partners; ++i) {
    auto peer = std::make_unique<RawPeer>(connectTcp(endPoint_.port()));
    ASSERT_GE(peer->fd(), 0) << "connection " << i;
    if (c.kind != Silence::noTypeByte) {
      ASSERT_TRUE(peer->sendByte(3));
    }
    if (c.kind == Silence::halfHello) {
      ASSERT_TRUE(peer->send(halfHello));
    }
    peers.push_back(std::move(peer));
    // In steps that the listen backlog holds: the answers show that the server took them all.
    if (c.kind != Silence::noTypeByte && ((i + 1) % 100 == 0 || i + 1 == partners)) {
      for (std::size_t j = i - i % 100; j <= i; ++j) {
        ASSERT_EQ(peers[j]->receiveByte(), std::optional<std::uint8_t>(3)) << "partner " << j;
      }
    }
  }
  const auto allOpen = std::chrono::steady_clock::now();

  // Meanwhile a well-behaved client.
  auto client = connectClient();
  const auto clientTime = std::chrono::steady_clock::now() - allOpen;
  if (!c.clientBug) {
    EXPECT_TRUE(client);
  }
  if (client) {
    EXPECT_EQ(client->ping("meanwhile").get(), "meanwhile");
  }
  const long threadsMeanwhile = threadCount();

  // Every partner sees its connection closed; the last within the limits (and some slack).
  std::chrono::steady_clock::duration slowest{};
  std::size_t open = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!peers[i]->closedWithin(open == 0 ? waitLimit : 1s)) {
      ADD_FAILURE() << "partner " << i << " still open";
      ++open;
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - opened);
  }
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "[ figures ] " << partners << " partners (" << c.name << ", descriptor limit " << fdLimit
            << "): opened in " << ms(allOpen - opened) << " ms; all closed " << ms(slowest)
            << " ms after the first was opened (limits " << ms(typeByteLimit) << " / " << ms(helloLimit)
            << " ms); a good client connected meanwhile in " << ms(clientTime) << " ms; threads "
            << threadsBefore << " -> " << threadsMeanwhile << "\n";
  EXPECT_LT(slowest, allOpen - opened + helloLimit + 10s);
  peers.clear();

  if (client) {
    EXPECT_TRUE(settleWithin(client->terminate(false)));
  }
  recorder_.terminateSessions();
  std::size_t now = 0;
  EXPECT_TRUE(eventually([&] { return (now = openDescriptors()) <= baseline; })) << now << " > " << baseline;
  std::cout << "[ figures ] descriptors: baseline " << baseline << ", after " << now << "; threads after "
            << threadCount() << "\n";
  EXPECT_GE(recorder_.serverErrors(), static_cast<int>(partners));
  if (!client && c.clientBug) GTEST_SKIP() << c.clientBug;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SilentPartnersTest,
    ::testing::Values(SilenceCase{"noTypeByte", Silence::noTypeByte, nullptr, nullptr},
                      SilenceCase{"noHello", Silence::noHello, nullptr, nullptr},
                      SilenceCase{"halfHello", Silence::halfHello, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

struct HostileHello {
  const char* name;
  std::function<std::string()> payload;
};

std::string nested(std::size_t depth) {
  return "{\"hello\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class HostileHelloTest : public SessionFixture, public ::testing::WithParamInterface<HostileHello> {};

// A first message whose JSON is hostile: the server survives, the connection ends with the
// server's report, and the next client is served.
TEST_P(HostileHelloTest, TheConnectionEndsWithAReportAndTheServerGoesOn) {
  startServer();
  RawPeer peer(connectTcp(endPoint_.port()));
  ASSERT_GE(peer.fd(), 0);
  ASSERT_TRUE(peer.sendByte(3));
  ASSERT_EQ(peer.receiveByte(), std::optional<std::uint8_t>(3));
  const std::string payload = GetParam().payload();
  ASSERT_TRUE(peer.send(startFrame(1, 1, "", "s:HelloMessage") + rootFrame(1, 1, "s:HelloMessage", payload) +
                        endFrame(1, 2)));
  EXPECT_TRUE(peer.closedWithin(waitLimit));
  EXPECT_TRUE(eventually([&] { return recorder_.serverErrors() == 1; }));
  EXPECT_EQ(recorder_.accepted(), 0);
  auto client = connectClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ping("next").get(), "next");
  EXPECT_TRUE(settleWithin(client->terminate(false)));
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, HostileHelloTest,
    ::testing::Values(
        HostileHello{"deepNesting", [] { return nested(100000); }},
        HostileHello{"deepObjects",
                     [] {
                       std::string s = "{\"hello\":";
                       for (int i = 0; i < 100000; ++i) s += "{\"a\":";
                       return s + "1" + std::string(100000, '}') + "}";
                     }},
        HostileHello{"hugeString",
                     [] {
                       return "{\"hello\":{\"senderExchangeName\":\"" + std::string(64u * 1024u * 1024u - 4096, 'x') +
                              "\",\"protocolConfigurations\":7}}";
                     }},
        HostileHello{"duplicateKeys",
                     [] {
                       return std::string(
                           "{\"hello\":{\"senderExchangeName\":\"a\",\"senderExchangeName\":[],"
                           "\"protocolConfigurations\":\"x\",\"protocolConfigurations\":[]}}");
                     }},
        HostileHello{"invalidUtf8",
                     [] { return std::string("{\"hello\":{\"senderExchangeName\":\"\xff\xfe\xc0\x80\",\"softwareName\":1}}"); }},
        HostileHello{"hugeNumber", [] { return std::string("{\"hello\":{\"senderExchangeName\":1e400}}"); }},
        HostileHello{"wrongTypes",
                     [] { return std::string("{\"hello\":{\"senderExchangeName\":{},\"protocolConfigurations\":{}}}"); }},
        HostileHello{"helloNotAnObject", [] { return std::string("{\"hello\":\"x\"}"); }},
        HostileHello{"truncated", [] { return std::string("{\"hello\":{\"senderExchangeName\":\"abc"); }},
        HostileHello{"notJson", [] { return std::string(1000, '\0'); }}),
    [](const ::testing::TestParamInfo<HostileHello>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hardening
