// Launching a real child server over an inherited pipe: the child's command line, environment
// and descriptors, traffic both ways, the exit status at termination, detach, kill, and a child
// that dies before it answers.
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/media/MediaType.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/childservice/MissingServerException.hpp"
#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "tests/foundation/message_services/transport/layers/session/child/TextProtocol.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared.hpp>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
namespace exchange = foundation::msg_svc::exchange;
namespace process = foundation::core::process;
namespace media = foundation::vorant::carrier::media;
using session::Session;
using session::SessionType;
using namespace std::chrono_literals;

// Bounds the waits for callbacks, for messages and for the detached child's end, so a lost event
// fails a test rather than hanging it.
constexpr auto waitLimit = 30s;

// Counts calls of a connection's callbacks and lets a test wait for them.
struct Callbacks {
  // Guards the count and the error list, because the callbacks may run on another thread than the
  // waiting test.
  std::mutex mutex;
  std::condition_variable changed;
  int terminations = 0;
  std::vector<std::string> errors;

  // The returned callback keeps a bare pointer to this object, which therefore has to outlive any
  // call of it.
  Session::TerminateCallback onTerminate() {
    return [this] {
      std::lock_guard lock(mutex);
      ++terminations;
      changed.notify_all();
    };
  }
  Session::ErrorCallback onError() {
    return [this](const Session::TransportException& e) {
      std::lock_guard lock(mutex);
      errors.emplace_back(e.what());
      changed.notify_all();
    };
  }
  bool waitForTermination() {
    std::unique_lock lock(mutex);
    // The predicate makes a termination that came before the wait count as well, and ignores
    // spurious wake-ups.
    return changed.wait_for(lock, waitLimit, [this] { return terminations > 0; });
  }
};

// Splits at the first '=', so a value may itself contain one. A file that can't be opened gives an
// empty map, and the tests' at() calls then throw and fail the test.
std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

// Empty text gives an empty set, as the first getline already fails; a part that is not a number
// makes stoi throw.
std::set<int> parseNumbers(const std::string& text) {
  std::set<int> numbers;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) numbers.insert(std::stoi(part));
  return numbers;
}

// The two numbers of "0x<hex>:0x<hex>", or empty when the text has another form.
std::optional<std::pair<int, int>> hexPair(const std::string& text) {
  // Accepts lower-case digits only: "0x3:0x1f" gives 3 and 31, while "0x1F" and a bare "0x" are
  // rejected. A second colon lands in the second part and fails there as a non-digit.
  const auto number = [](const std::string& part) -> std::optional<int> {
    if (part.size() < 3 || part.compare(0, 2, "0x") != 0) return std::nullopt;
    for (std::size_t i = 2; i < part.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(part[i])) || std::isupper(static_cast<unsigned char>(part[i]))) {
        return std::nullopt;
      }
    }
    return std::stoi(part.substr(2), nullptr, 16);
  };
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto first = number(text.substr(0, colon));
  const auto second = number(text.substr(colon + 1));
  if (!first || !second) return std::nullopt;
  return std::make_pair(*first, *second);
}

class SessionLaunchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session::SessionProtocol::init("SessionLaunchTest", "1.0");
    // The text message type and its protocol have to be known to this process before a test
    // launches a child or sends a message.
    lt_test::registerTextProtocol();
  }

  void SetUp() override {
    pool_ = foundation::vorant::threadpool::IOServiceThreadpool::create(4);
    // The hook is shared by the whole process and captures this fixture, so TearDown has to clear
    // it before the inbox goes away.
    lt_test::TextMessage::setDeliveryHook([this](const lt_test::TextMessage& message, const exchange::Routing&) {
      std::lock_guard lock(inboxMutex_);
      inbox_.push_back(message.text());
      inboxChanged_.notify_all();
    });
    // The process id and the test name keep the reports of tests running at the same time apart.
    reportPath_ = ::testing::TempDir() + "launch_report_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    lt_test::TextMessage::setDeliveryHook({});
    // Tests that don't start the child in serve mode leave no report, so the result of the removal
    // is ignored.
    std::remove(reportPath_.c_str());
    pool_->stop();
  }

  process::command serveCommand(int exitCode) const {
    // The launch appends three more arguments to these. The child refuses to serve with fewer than
    // six, so it can't be started by this command alone.
    return process::command(LT_LAUNCHED_SERVER, {"serve", reportPath_, std::to_string(exitCode)});
  }

  // Searches everything received so far, so other messages in between do no harm. Nothing is
  // removed, and a second wait for the same text would succeed at once.
  bool waitForInbox(const std::string& text) {
    std::unique_lock lock(inboxMutex_);
    return inboxChanged_.wait_for(lock, waitLimit, [&] {
      for (const auto& t : inbox_) {
        if (t == text) return true;
      }
      return false;
    });
  }

  std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool> pool_;
  std::string reportPath_;
  std::mutex inboxMutex_;
  std::condition_variable inboxChanged_;
  std::vector<std::string> inbox_;
};

TEST_F(SessionLaunchTest, ChildGetsItsContractAndCarriesTrafficBothWays) {
  // The echo is addressed to this queue, so it is set up before the child can send anything.
  lt_test::TextQueue inbox("/test/inbox");
  auto client = Session::create(SessionType::Client, pool_, "");
  EXPECT_EQ(client->getpid(), 0);

  process::context context;
  // Three spellings of one name, because environment names are case-sensitive here while the
  // launch has to drop the variable in any case. The child lists those it still sees, and the test
  // expects none.
  context.environment()["QUELDA_MEM_MGR"] = "upper";
  context.environment()["quelda_mem_mgr"] = "lower";
  context.environment()["Quelda_Mem_Mgr"] = "mixed";
  // A control value: it shows that the rest of the given environment does reach the child.
  context.environment()["LT_TEST_KEEP"] = "kept";
  Callbacks callbacks;
  ASSERT_TRUE(client->launchServer(serveCommand(7), context, callbacks.onTerminate(), callbacks.onError(),
                                   {lt_test::textProtocolConfig()}, false));

  // The report is complete at this point, because the child writes and closes it before it
  // attaches, and the launch has just succeeded.
  const auto report = readReport(reportPath_);
  ASSERT_EQ(report.at("argc"), "6");  // serve, report, code, and the three of the launch
  EXPECT_EQ(report.at("arg4"), Session::transportCommandLineFlag);
  EXPECT_EQ(report.at("arg5"), media::toString(Session::transportType, true, true));
  const std::string handleText = report.at("arg6");
  const auto parts = hexPair(handleText);
  ASSERT_TRUE(parts.has_value()) << handleText;
  // The second number names the child's end, the one the child talks over; the first is the
  // parent's.
  const int childEnd = parts->second;
  std::set<int> inherited = parseNumbers(report.at("fds"));
  // With the standard streams taken out, the child's end must be the sole descriptor left. An
  // extra one would mean that the parent's end or some other descriptor leaked into the child.
  for (int standard : {0, 1, 2}) inherited.erase(standard);
  EXPECT_EQ(inherited, std::set<int>{childEnd});
  EXPECT_EQ(report.at("memvars"), "");
  EXPECT_EQ(report.at("keep"), "kept");
  EXPECT_EQ(std::to_string(client->getpid()), report.at("pid"));

  EXPECT_EQ(client->ping("are you there").get(), "are you there");  // bounded by the ping's own limit

  const std::string local = exchange::ExchangeApi::instance()->getName();
  // The child answers with source and destination swapped, so giving "/test/inbox" as the source
  // is what routes the echo back to this test.
  exchange::ExchangeApi::instance()->submit(
      exchange::Envelope(boost::make_shared<lt_test::TextMessage>("hello child"),
                         exchange::Routing(exchange::Address(client->partnerName(), "/test/echo"),
                                           exchange::Address(local, "/test/inbox"))));
  EXPECT_TRUE(waitForInbox("echo: hello child"));

  // The 7 comes from serveCommand(7) and shows that the child ended in the regular way: it exits
  // with 70 when its attach fails and with 71 when the session doesn't end within 120 seconds.
  EXPECT_EQ(client->terminate(false).get(), 7u);
  EXPECT_EQ(client->getpid(), 0);
  EXPECT_TRUE(callbacks.errors.empty());
}

TEST_F(SessionLaunchTest, ProbingTheCarrierTransportFirstStillConnects) {
  auto client = Session::create(SessionType::Client, pool_, "");
  Callbacks callbacks;
  // The last argument turns on the probe. The child refuses the carrier's type byte and the client
  // then proposes the layered one on the same link, so the ping works as without the probe.
  ASSERT_TRUE(client->launchServer(serveCommand(0), process::context(), callbacks.onTerminate(),
                                   callbacks.onError(), {}, true));
  EXPECT_EQ(client->ping("probe").get(), "probe");
  EXPECT_EQ(client->terminate(false).get(), 0u);
}

TEST_F(SessionLaunchTest, ChildThatExitsWithoutAnsweringFailsTheLaunch) {
  auto client = Session::create(SessionType::Client, pool_, "");
  Callbacks callbacks;
  // This child ends without reading its link, so the parent meets end of file where it expects the
  // type byte. The exit code 5 does not appear in the failure text.
  const process::command command(LT_LAUNCHED_SERVER, {"exit", "5"});
  std::string text;
  try {
    client->launchServer(command, process::context(), callbacks.onTerminate(), callbacks.onError(), {}, false);
    ADD_FAILURE() << "the launch did not fail";
  } catch (const foundation::msg_svc::transport::async::MissingServerException& e) {
    text = e.what();
  }
  EXPECT_EQ(text, std::string("Unable to launch ") + LT_LAUNCHED_SERVER +
                      "\nbecause: Client-Server transport closed while reading transport type byte");
  // One failure is seen twice with the same text: by the error callback and as the exception.
  ASSERT_EQ(callbacks.errors.size(), 1u);
  EXPECT_EQ(callbacks.errors[0], text);
  EXPECT_EQ(client->getpid(), 0);
}

TEST_F(SessionLaunchTest, ChildThatFailsItsPartIsEndedBeforeAnythingWaitsForIt) {
  // Each child answers the first type byte and then sleeps for minutes with its link closed;
  // the launch must end it rather than wait for it.
  struct Case {
    const char* answer;
    const char* reason;  // empty: the handshake fails without an exception
  };
  // An answer of 0 refuses the transport and makes the launch throw. An answer of 3 accepts it,
  // but the link closes right after, so the handshake that follows fails and the launch returns
  // false.
  const Case cases[] = {
      {"0", "Server connection was closed"},
      {"3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto client = Session::create(SessionType::Client, pool_, "");
    Callbacks callbacks;
    const process::command command(LT_LAUNCHED_SERVER, {"answer", c.answer});
    std::string text;
    // Starts as true so that a throwing launch leaves it unchanged; the check below then fails
    // only if the launch neither threw nor returned false.
    bool launched = true;
    try {
      launched = client->launchServer(command, process::context(), callbacks.onTerminate(), callbacks.onError(), {},
                                      false);
    } catch (const foundation::msg_svc::transport::async::MissingServerException& e) {
      text = e.what();
    }
    EXPECT_FALSE(launched && text.empty());
    if (*c.reason) {
      EXPECT_EQ(text, std::string("Unable to launch ") + LT_LAUNCHED_SERVER + "\nbecause: " + c.reason);
    } else {
      EXPECT_EQ(text, "");
      EXPECT_FALSE(launched);
    }
    // The child is no longer held by the session even though, left alone, it would sleep for ten
    // minutes.
    EXPECT_EQ(client->getpid(), 0);
  }
}

TEST_F(SessionLaunchTest, ProgramThatCannotStartFailsTheLaunch) {
  auto client = Session::create(SessionType::Client, pool_, "");
  Callbacks callbacks;
  const process::command command("/nonexistent/lt_no_such_program");
  EXPECT_THROW(client->launchServer(command, process::context(), callbacks.onTerminate(), callbacks.onError(), {},
                                    false),
               foundation::msg_svc::transport::async::MissingServerException);
  ASSERT_EQ(callbacks.errors.size(), 1u);
  // rfind with position 0 tests for a prefix. The reason after "because: " is left open, since its
  // wording is not this test's concern.
  EXPECT_EQ(callbacks.errors[0].rfind("Unable to launch /nonexistent/lt_no_such_program\nbecause: ", 0), 0u);
}

TEST_F(SessionLaunchTest, KillEndsTheChildAndTheConnection) {
  auto client = Session::create(SessionType::Client, pool_, "");
  Callbacks callbacks;
  ASSERT_TRUE(client->launchServer(serveCommand(0), process::context(), callbacks.onTerminate(),
                                   callbacks.onError(), {}, false));
  EXPECT_NE(client->getpid(), 0);
  client->kill();
  // Nothing here ended the session in an orderly way, so this callback shows that the loss of the
  // child is noticed by itself.
  EXPECT_TRUE(callbacks.waitForTermination());
  // A child ended by a signal reports 128 plus the signal number, here 128 + 9 = 137, instead of
  // the 0 it was told to exit with.
  EXPECT_EQ(client->terminate(false).get(), 128u + SIGKILL);
}

TEST_F(SessionLaunchTest, DetachingTerminationLeavesTheChildToEndByItself) {
  auto client = Session::create(SessionType::Client, pool_, "");
  Callbacks callbacks;
  ASSERT_TRUE(client->launchServer(serveCommand(3), process::context(), callbacks.onTerminate(),
                                   callbacks.onError(), {}, false));
  // Saved before the detach, because getpid() returns 0 afterwards and kill(0, 0) would ask about
  // the test's own process group.
  const pid_t pid = static_cast<pid_t>(client->getpid());
  // A detaching termination doesn't wait for the exit status, so the result is 0 and not the
  // child's 3.
  EXPECT_EQ(client->terminate(true).get(), 0u);
  EXPECT_EQ(client->getpid(), 0);
  // Once the session has ended, the child exits on its own and is reaped in the background.
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Signal 0 only asks whether the process exists. An exited child that nobody has reaped still
  // counts as existing, so ESRCH proves that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(SessionLaunchTest, KillWithoutChildDoesNothing) {
  auto client = Session::create(SessionType::Client, pool_, "");
  // Without a child the process id is 0, and a SIGKILL sent to process 0 would hit the test's own
  // group, so the call has to do nothing.
  client->kill();
  EXPECT_EQ(client->getpid(), 0);
}

}  // namespace
