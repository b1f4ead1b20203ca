// Client and server in two processes: the server is a program of its own, started with the
// process layer, listening on loopback TCP or on a local socket. The two exchanges have their own
// names, so the client needs no alias.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "E2ESupport.hpp"
#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"
#include "platform/core/process/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

namespace {

using namespace e2e;
using session::Session;
using session::SessionType;
namespace proc = foundation::core::process;

enum class Ending { ClientTerminates, ServerTerminates };

class SessionTwoProcesses : public ::testing::TestWithParam<std::tuple<common::NetProtocol, Ending>> {
 protected:
  void SetUp() override {
    initProcess();
    pool_ = Session::IOServiceThreadpool::create(4);
    readyFile_ = (std::filesystem::temp_directory_path() /
                  ("lt_session_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++)))
                     .string();
    std::filesystem::remove(readyFile_);
  }

  void TearDown() override {
    if (child_ && child_->running()) child_->kill();
    if (child_) child_->join();
    std::filesystem::remove(readyFile_);
    pool_->stop();
  }

  // Starts the server program and answers the endpoint it listens on.
  std::optional<common::EndPoint> startServer(common::NetProtocol protocol) {
    child_ = std::make_unique<proc::process>(
        proc::command(LT_SESSION_E2E_SERVER, {protocol == common::NetProtocol::TCP ? "tcp" : "pipe", readyFile_}),
        proc::context());
    if (!eventually([&] { return std::filesystem::exists(readyFile_) || !child_->running(); })) return std::nullopt;
    std::ifstream in(readyFile_);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    return common::EndPoint::toEndPoint(text, common::EndPoint());
  }

  // The child's exit status once it has ended by itself.
  std::optional<int> childExit() {
    if (!eventually([&] { return !child_->running(); })) return std::nullopt;
    return child_->exit_status();
  }

  static inline int counter_ = 0;
  std::shared_ptr<Session::IOServiceThreadpool> pool_;
  std::string readyFile_;
  std::unique_ptr<proc::process> child_;
};

INSTANTIATE_TEST_SUITE_P(
    MediaAndEndings, SessionTwoProcesses,
    ::testing::Combine(::testing::Values(common::NetProtocol::TCP, common::NetProtocol::NamedPipe),
                       ::testing::Values(Ending::ClientTerminates, Ending::ServerTerminates)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == common::NetProtocol::TCP ? "Tcp" : "Pipe") +
             (std::get<1>(info.param) == Ending::ClientTerminates ? "ClientTerminates" : "ServerTerminates");
    });

TEST_P(SessionTwoProcesses, ConnectTalkAndEnd) {
  const auto [protocol, ending] = GetParam();
  const auto endPoint = startServer(protocol);
  ASSERT_TRUE(endPoint.has_value());

  const auto client = Session::create(SessionType::Client, pool_, "");
  const auto callbacks = Callbacks::create();
  const auto id = client->connect(*endPoint, callbacks->onTerminate(), callbacks->onError(), textProtocols());
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(id->isNull());
  const std::string server = "lt-e2e-server-" + std::to_string(child_->id());
  EXPECT_EQ(client->partnerName(), server);
  EXPECT_EQ(client->partnerRealName(), server);

  ScopedQueue clientQueue("e2e-client");
  const auto exchangeApi = exchange::ExchangeApi::instance();
  auto answer = exchangeApi->send<TextReply>(boost::make_shared<TextMessage>("question"),
                                             exchange::Address(server, "e2e-echo"));
  ASSERT_EQ(answer.wait_for(waitLimit), std::future_status::ready);
  EXPECT_EQ(answer.get(), "re: question");

  exchangeApi->send(boost::make_shared<TextMessage>("push"), exchange::Address(server, "e2e-echo"));
  const auto pushed = clientQueue->waitEnvelope(0);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(RecordingQueue::textOf(*pushed), "pushed");
  EXPECT_EQ(pushed->getRouting().getSource().getExchangeName(), server);

  EXPECT_EQ(client->ping("across processes").get(), "across processes");

  if (ending == Ending::ServerTerminates) {
    exchangeApi->send(boost::make_shared<TextMessage>("please terminate"), exchange::Address(server, "e2e-echo"));
    EXPECT_TRUE(callbacks->waitTerminates(1));
  }
  EXPECT_EQ(awaitTermination(client->terminate(false)), 0u);
  EXPECT_EQ(callbacks->terminates(), ending == Ending::ServerTerminates ? 1 : 0);
  EXPECT_TRUE(callbacks->errors().empty());
  EXPECT_EQ(childExit(), 0);
}

}  // namespace
