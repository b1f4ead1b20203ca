#pragma once
// Test support for the session-level hardening tests: a session server on loopback TCP whose
// handlers count what they see, well-behaved clients, and raw TCP partners.
//
// Thread safety: the recorder's members may be called from any thread; the fixture belongs to
// the test's thread.

#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "foundation/message_services/transport/layers/session/SessionServer.hpp"
#include "tests/foundation/message_services/transport/layers/session/child/TextProtocol.hpp"
#include "tests/hardening/HardeningSupport.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hardening {

namespace session = foundation::msg_svc::transport::layers::session;
namespace common = foundation::vorant::common;
using session::Session;
using session::SessionServer;
using session::SessionType;

inline std::string uniqueName(const std::string& what) {
  static std::atomic<int> counter{0};
  return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

/// A blocking TCP connection to 127.0.0.1:`port`; -1 on failure.
inline int connectTcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Counts the calls of a server's handlers and keeps the server sessions, with their own
/// termination and error counts.
class ServerRecorder {
 public:
  struct Counts {
    std::atomic<int> terminated{0};
    std::atomic<int> errors{0};
  };

  SessionServer::SessionHandler sessionHandler() {
    return [this](std::shared_ptr<Session> s, bool last) {
      auto counts = std::make_shared<Counts>();
      if (!last) {
        std::lock_guard lock(mutex_);
        sessions_.push_back(s);
        counts_.push_back(counts);
      }
      return std::make_pair(SessionServer::TerminationHandler([counts] { ++counts->terminated; }),
                            SessionServer::ErrorHandler([counts](const common::TransportException&) { ++counts->errors; }));
    };
  }
  SessionServer::AcceptedHandler acceptedHandler() {
    return [this](std::shared_ptr<Session>, bool last) {
      std::lock_guard lock(mutex_);
      if (!last) ++accepted_;
      changed_.notify_all();
    };
  }
  SessionServer::ErrorHandler errorHandler() {
    return [this](const common::TransportException&) { ++serverErrors_; };
  }

  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  bool waitAccepted(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, waitLimit, [&] { return accepted_ >= n; });
  }
  int serverErrors() const { return serverErrors_; }
  std::vector<std::shared_ptr<Session>> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::vector<std::shared_ptr<Counts>> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  /// Terminates and waits for every server session given so far, and forgets them.
  void terminateSessions() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions.swap(sessions_);
      counts_.clear();
      accepted_ = 0;
    }
    for (const auto& s : sessions) EXPECT_TRUE(settleWithin(s->terminate(false)));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Counts>> counts_;
  int accepted_ = 0;
  std::atomic<int> serverErrors_{0};
};

class SessionFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session::SessionProtocol::init("Hardening", "1.0");
    lt_test::registerTextProtocol();
  }

  void SetUp() override {
    pool_ = Pool::create(8);
    // The pool's reactor opens its descriptors on first use: use it once before any baseline.
    boost::asio::steady_timer timer(pool_->ioContext(), 1ms);
    std::promise<void> fired;
    timer.async_wait([&fired](const boost::system::error_code&) { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(waitLimit), std::future_status::ready);
  }

  void TearDown() override {
    recorder_.terminateSessions();
    const std::weak_ptr<SessionServer> server = server_;
    if (server_) server_->terminate();
    server_.reset();
    // A connection still under way holds the server and may still call the recorder's handlers
    // (the last call among them) after terminate: the recorder must outlive it.
    EXPECT_TRUE(eventually([&server] { return server.expired(); })) << "a connection of the server is still under way";
    pool_->stop();
  }

  /// A server on a free loopback port; `configure` runs before acceptAll.
  void startServer(const std::function<void(SessionServer&)>& configure = {}) {
    server_ = SessionServer::create(std::vector<common::EndPoint>{common::EndPoint::tcp("127.0.0.1", 0)}, pool_,
                                    recorder_.errorHandler());
    if (configure) configure(*server_);
    server_->acceptAll(recorder_.sessionHandler(), recorder_.acceptedHandler(), {});
    endPoint_ = server_->endPoints().at(0);
  }

  /// A well-behaved client, connected (or empty after a failure, which the test sees).
  std::shared_ptr<Session> connectClient(std::function<void()> onTerminate = [] {},
                                         std::function<void(const common::TransportException&)> onError =
                                             [](const common::TransportException&) {}) {
    auto client = Session::create(SessionType::Client, pool_, uniqueName("client"));
    try {
      const auto id = client->connect(endPoint_, std::move(onTerminate), std::move(onError),
                                      {lt_test::textProtocolConfig()});
      if (!id) return nullptr;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "connect: " << e.what();
      return nullptr;
    }
    return client;
  }

  std::shared_ptr<Pool> pool_;
  ServerRecorder recorder_;
  std::shared_ptr<SessionServer> server_;
  common::EndPoint endPoint_;
};

}  // namespace hardening
