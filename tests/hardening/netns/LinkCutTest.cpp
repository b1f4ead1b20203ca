// A link cut across a network: the server and the client live in two network namespaces that
// the test makes (a veth pair with addresses of their own, traffic only between the two), and
// while envelopes flow the link is cut with nftables, so that packets vanish without a reset.
// Both sides must end within the limits that the library sets: the ping answer limit shows the
// dead link, and a termination that the partner can no longer answer is cancelled after the
// termination limit. Needs root, `ip netns` and `nft`; skips with a message otherwise.
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "platform/carrier/stream/FrameStream.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "tests/hardening/SessionSupport.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

namespace hardening {
namespace {

namespace exchange = foundation::msg_svc::exchange;

int run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// Runs `job` on a thread of its own inside the named network namespace (sockets it opens stay
// there); answers whether the thread could enter it.
bool inNamespace(const std::string& name, const std::function<void()>& job) {
  bool entered = false;
  std::thread thread([&] {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) job();
  });
  thread.join();
  return entered;
}

class LinkCutTest : public SessionFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (run("command -v nft") != 0) GTEST_SKIP() << "needs nft (Debian package nftables) to cut the link";
    const std::string suffix = std::to_string(::getpid() % 100000);
    server_ns_ = "lt-hard-s-" + suffix;
    client_ns_ = "lt-hard-c-" + suffix;
    const int subnet = static_cast<int>(::getpid() % 250) + 1;
    serverAddress_ = "10.200." + std::to_string(subnet) + ".1";
    clientAddress_ = "10.200." + std::to_string(subnet) + ".2";
    const std::string vs = "lths" + suffix;
    const std::string vc = "lthc" + suffix;
    if (run("ip netns add " + server_ns_) != 0) GTEST_SKIP() << "ip netns is not available here";
    made_ = true;
    const bool ok = run("ip netns add " + client_ns_) == 0 &&
                    run("ip link add " + vs + " netns " + server_ns_ + " type veth peer name " + vc + " netns " +
                        client_ns_) == 0 &&
                    run("ip -n " + server_ns_ + " addr add " + serverAddress_ + "/30 dev " + vs) == 0 &&
                    run("ip -n " + client_ns_ + " addr add " + clientAddress_ + "/30 dev " + vc) == 0 &&
                    run("ip -n " + server_ns_ + " link set " + vs + " up") == 0 &&
                    run("ip -n " + client_ns_ + " link set " + vc + " up") == 0 &&
                    run("ip -n " + server_ns_ + " link set lo up") == 0 &&
                    run("ip -n " + client_ns_ + " link set lo up") == 0;
    if (!ok) GTEST_SKIP() << "could not set up the veth pair between the namespaces";
    SessionFixture::SetUp();
  }

  void TearDown() override {
    if (pool_) SessionFixture::TearDown();
    if (made_) {
      run("ip netns del " + server_ns_);
      run("ip netns del " + client_ns_);
    }
  }

  // Every packet in and out of the client's namespace is dropped from now on.
  bool cutLink() {
    const std::string nft = "ip netns exec " + client_ns_ + " nft ";
    return run(nft + "add table inet lthard") == 0 &&
           run(nft + "'add chain inet lthard in { type filter hook input priority 0; policy drop; }'") == 0 &&
           run(nft + "'add chain inet lthard out { type filter hook output priority 0; policy drop; }'") == 0;
  }

  std::string server_ns_, client_ns_, serverAddress_, clientAddress_;
  bool made_ = false;
};

TEST_F(LinkCutTest, BothSidesEndWithinTheLibrarysLimitsWhenTheLinkIsCutWhileEnvelopesFlow) {
  // Threads take the namespace of the thread that makes them: each side gets a pool of its own,
  // made inside its namespace, so that every socket it opens lives there.
  pool_->stop();
  std::shared_ptr<Pool> clientPool;
  ASSERT_TRUE(inNamespace(client_ns_, [&] { clientPool = Pool::create(4); }));
  ASSERT_TRUE(inNamespace(server_ns_, [&] {
    pool_ = Pool::create(4);
    server_ = SessionServer::create(std::vector<common::EndPoint>{common::EndPoint::tcp(serverAddress_, 0)}, pool_,
                                    recorder_.errorHandler());
    server_->acceptAll(recorder_.sessionHandler(), recorder_.acceptedHandler(), {});
    endPoint_ = server_->endPoints().at(0);
  }));
  std::shared_ptr<Session> client;
  std::atomic<int> clientTerminated{0};
  client = Session::create(SessionType::Client, clientPool, uniqueName("client"));
  try {
    client->connect(endPoint_, [&] { ++clientTerminated; }, [](const common::TransportException&) {},
                    {lt_test::textProtocolConfig()});
  } catch (const std::exception& e) {
    FAIL() << "connect across the namespaces: " << e.what();
  }
  ASSERT_TRUE(recorder_.waitAccepted(1));
  auto server = recorder_.sessions().at(0);
  auto serverCounts = recorder_.counts().at(0);

  lt_test::TextQueue sink(uniqueName("/hardening/sink"));
  std::atomic<int> delivered{0};
  lt_test::TextMessage::setDeliveryHook([&](const lt_test::TextMessage&, const exchange::Routing&) { ++delivered; });
  std::atomic<bool> flowing{true};
  std::thread flow([&] {
    const exchange::Address to(client->serverAlias(), sink.name());
    const exchange::Address from(exchange::ExchangeApi::instance()->getName(), "/hardening/source");
    while (flowing) {
      exchange::ExchangeApi::instance()->submit(exchange::Envelope(
          boost::make_shared<lt_test::TextMessage>(std::string(1000, 'e')), exchange::Routing(to, from)));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return delivered.load() > 100; }));
  ASSERT_TRUE(cutLink()) << "nft could not cut the link";
  const auto cut = std::chrono::steady_clock::now();
  const int deliveredAtCut = delivered.load();

  // The dead link shows in the ping answer limit.
  std::string pingFailure;
  try {
    client->ping("across the cut").get();
  } catch (const std::exception& e) {
    pingFailure = e.what();
  }
  EXPECT_EQ(pingFailure, "Ping timed out");
  const auto pinged = std::chrono::steady_clock::now();

  // Both owners end their sessions; neither partner can answer, so each is cancelled after the
  // termination limit (plus the frame stream's drain limit).
  std::shared_future<unsigned int> clientEnd = client->terminate(false);
  std::shared_future<unsigned int> serverEnd = server->terminate(false);
  const auto bound = Session::terminationTimeout + foundation::vorant::carrier::stream::FrameStream::drainLimit + 15s;
  std::thread serverWait([&] { EXPECT_TRUE(settleWithin(serverEnd, bound)); });
  EXPECT_TRUE(settleWithin(clientEnd, bound));
  serverWait.join();
  const auto ended = std::chrono::steady_clock::now();
  flowing = false;
  flow.join();
  const auto s = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0; };
  std::cout << "[ figures ] link cut after " << deliveredAtCut << " envelopes (" << delivered.load()
            << " delivered in all): ping failed " << s(pinged - cut) << " s after the cut; both sessions ended "
            << s(ended - pinged) << " s after terminate (limit " << s(bound) << " s); onTerminate client "
            << clientTerminated.load() << "x, server " << serverCounts->terminated.load() << "x\n";
  EXPECT_LE(clientTerminated.load(), 1);
  EXPECT_LE(serverCounts->terminated.load(), 1);
  lt_test::TextMessage::setDeliveryHook({});
  client.reset();
  clientPool->stop();
}

}  // namespace
}  // namespace hardening
