// Partners that die: a client killed (SIGKILL) in the middle of a message, a launched child
// killed while a grandchild of its own lives on, and a parent killed under its launched child.
// The partial message is never delivered, each surviving side learns of the end exactly once,
// and nothing is left open.
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"
#include "platform/core/process/process.hpp"
#include "tests/hardening/SessionSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>

namespace hardening {
namespace {

namespace process = foundation::core::process;
namespace exchange = foundation::msg_svc::exchange;

// The "key=value" lines of a report file, and its lone words with the value "".
std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    entries[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return entries;
}

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && text.compare(paren, 3, ") Z") == 0;
}

std::string temporaryPath(const std::string& what) { return "/tmp/" + uniqueName("lt-hardening-" + what); }

class PartnerDeathTest : public SessionFixture {};

TEST_F(PartnerDeathTest, AClientKilledInTheMiddleOfAMessageEndsItsSessionOnceAndDeliversNothingPartial) {
  startServer();
  lt_test::TextQueue sink(uniqueName("/hardening/sink"));
  std::atomic<int> delivered{0};
  lt_test::TextMessage::setDeliveryHook([&](const lt_test::TextMessage&, const exchange::Routing&) { ++delivered; });
  const std::size_t baseline = openDescriptors();
  const std::string ready = temporaryPath("ready");
  process::process peer(process::command(LT_FAULTY_PEER, {"partial", std::to_string(endPoint_.port()), sink.name(), ready}),
                        process::context());
  ASSERT_TRUE(eventually([&] { return std::ifstream(ready).good(); })) << "the peer did not get ready";
  ASSERT_TRUE(eventually([&] { return delivered.load() == 1; }));
  ASSERT_TRUE(recorder_.waitAccepted(1));
  auto counts = recorder_.counts().at(0);
  const auto killed = std::chrono::steady_clock::now();
  peer.kill();
  peer.join();
  ASSERT_TRUE(eventually([&] { return counts->terminated.load() > 0; })) << "the server session did not end";
  const auto noticed = std::chrono::steady_clock::now() - killed;
  std::this_thread::sleep_for(500ms);  // room for a second, wrong call
  std::cout << "[ figures ] client killed mid-message: server session ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms later; onTerminate "
            << counts->terminated.load() << "x, onError " << counts->errors.load() << "x\n";
  EXPECT_EQ(counts->terminated.load(), 1);
  // The end of the stream inside a frame is reported at most once; it is lost when the cancel of
  // the broken connection reaches the monitor before the report does.
  EXPECT_LE(counts->errors.load(), 1);
  EXPECT_EQ(delivered.load(), 1);
  recorder_.terminateSessions();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= baseline; })) << openDescriptors() << " > " << baseline;
  lt_test::TextMessage::setDeliveryHook({});
  std::remove(ready.c_str());
}

TEST_F(PartnerDeathTest, AKilledChildEndsItsParentsSessionThoughItsOwnChildLivesOn) {
  const std::string report = temporaryPath("report");
  const std::size_t baseline = openDescriptors();
  std::atomic<int> terminated{0};
  std::atomic<int> errors{0};
  auto parent = Session::create(SessionType::Client, pool_, "");
  ASSERT_TRUE(parent->launchServer(process::command(LT_FAULTY_PEER, {"attached", report}), process::context(),
                                   [&] { ++terminated; }, [&](const common::TransportException&) { ++errors; }, {},
                                   false));
  ASSERT_TRUE(eventually([&] { return readReport(report).count("grandchild") == 1; }));
  auto entries = readReport(report);
  const pid_t grandchild = std::stoi(entries["grandchild"]);
  EXPECT_EQ(entries["cloexec"], "1") << "the child's end of the link is inherited by its own children";
  EXPECT_GT(grandchild, 0);

  const auto killed = std::chrono::steady_clock::now();
  parent->kill();
  EXPECT_TRUE(eventually([&] { return terminated.load() > 0; })) << "the parent's session outlived its child";
  const auto noticed = std::chrono::steady_clock::now() - killed;
  std::shared_future<unsigned int> end = parent->terminate(false);
  EXPECT_TRUE(settleWithin(end));
  std::cout << "[ figures ] child killed: parent session ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
            << " ms later (grandchild alive: " << (::kill(grandchild, 0) == 0 ? "yes" : "no") << "); onTerminate "
            << terminated.load() << "x, exit status " << end.get() << "\n";
  EXPECT_EQ(terminated.load(), 1);
  EXPECT_EQ(end.get(), 128u + SIGKILL);
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= baseline; }))
      << openDescriptors() << " > " << baseline << ":\n" << describeDescriptors();
  std::remove(report.c_str());
}

TEST_F(PartnerDeathTest, AKilledParentEndsItsChildsSession) {
  const std::string report = temporaryPath("report");
  process::process launcher(process::command(LT_FAULTY_PEER, {"launcher", report, LT_FAULTY_PEER}), process::context());
  ASSERT_TRUE(eventually([&] { return readReport(report).count("grandchild") == 1; }));
  auto entries = readReport(report);
  const pid_t child = std::stoi(entries["pid"]);
  const pid_t grandchild = std::stoi(entries["grandchild"]);
  const auto killed = std::chrono::steady_clock::now();
  launcher.kill();
  launcher.join();
  const bool ended = eventually([&] { return readReport(report).count("terminated") == 1; });
  const auto noticed = std::chrono::steady_clock::now() - killed;
  EXPECT_TRUE(ended) << "the child's session outlived its parent";
  std::cout << "[ figures ] parent killed: child session ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms later\n";
  // The child leaves by itself once its session ended; it is no child of ours.
  EXPECT_TRUE(eventually([&] { return processGone(child); }));
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  if (!ended && child > 0) ::kill(child, SIGKILL);
  std::remove(report.c_str());
}

}  // namespace
}  // namespace hardening
