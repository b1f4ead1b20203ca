// The holder of a launched server process, with a real child: a wait for the child's end on one
// thread leaves the signals from another thread free to end it.

#include "foundation/message_services/transport/layers/session/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using foundation::msg_svc::transport::layers::session::ChildProcess;
namespace proc = foundation::core::process;

// Must stay well below the sleepers' 40 seconds; otherwise a child that merely ran out could pass
// for one ended by a signal.
constexpr std::chrono::seconds waitLimit{20};

// A child that would run far longer than any wait of the test.
void launchSleeper(ChildProcess& child) {
  child.launch(
      [] { return std::make_unique<ChildProcess::Process>(proc::command("/bin/sleep", {"40"}), proc::context()); });
}

// One blocking call under test. The name becomes the test suffix and also decides whether the
// returned status is checked.
struct WaitingCall {
  const char* name;
  std::function<int(ChildProcess&)> call;
};

class ChildProcessWhileWaiting : public ::testing::TestWithParam<WaitingCall> {};

INSTANTIATE_TEST_SUITE_P(Calls, ChildProcessWhileWaiting,
                         ::testing::Values(WaitingCall{"Wait",
                                                       [](ChildProcess& child) {
                                                         child.wait();
                                                         return 0;
                                                       }},
                                           WaitingCall{"ExitStatus",
                                                       [](ChildProcess& child) { return child.exitStatus(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Blocks one thread in the parameter's call and signals from a second. If the signal had to wait
// for the blocked call, it would be stuck until the sleep ran out at 40 seconds, past the
// 20-second limit, and the first assertion would fail.
TEST_P(ChildProcessWhileWaiting, TerminateAndKillFromAnotherThreadEndTheChild) {
  const WaitingCall& waitingCall = GetParam();
  for (const bool useKill : {false, true}) {
    SCOPED_TRACE(useKill ? "kill" : "terminate");
    ChildProcess child;
    launchSleeper(child);
    ASSERT_TRUE(child.hasProcess());
    ASSERT_NE(child.id(), 0);

    // The child is declared before both futures, so it outlives them: a std::async future's
    // destructor blocks until its task ends, even when an assertion returns early, which keeps the
    // captured references valid.
    auto waiting = std::async(std::launch::async, [&child, &waitingCall] { return waitingCall.call(child); });
    // Give the waiting thread the chance to be inside its wait; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto signalled = std::async(std::launch::async, [&child, useKill] { useKill ? child.kill() : child.terminate(); });
    ASSERT_EQ(signalled.wait_for(waitLimit), std::future_status::ready) << "the signal waited for the child's end";
    ASSERT_EQ(waiting.wait_for(waitLimit), std::future_status::ready);
    const int status = waiting.get();
    // The "Wait" case returns a placeholder 0, so only "ExitStatus" carries a real status: 128
    // plus the signal number, for example 128 + 15 = 143 for SIGTERM and 128 + 9 = 137 for
    // SIGKILL.
    if (std::string(waitingCall.name) == "ExitStatus") {
      EXPECT_EQ(status, 128 + (useKill ? SIGKILL : SIGTERM));
    }
    // Waits again after the child has ended; by then the holder must be empty and report id 0.
    child.wait();
    EXPECT_FALSE(child.hasProcess());
    EXPECT_EQ(child.id(), 0);
  }
}

struct EndingCase {
  const char* name;
  std::string script;  // run by /bin/sh -c
  ChildProcess::Ending ending;
  int status;
};

class ChildProcessAwaitEnd : public ::testing::TestWithParam<EndingCase> {};

// Here `exec` replaces the shell with sleep, so the signal hits the process being held and no
// separate sleep is left behind. A signal ignored through `trap ''` stays ignored across exec,
// which is why the last child survives SIGTERM and needs SIGKILL.
INSTANTIATE_TEST_SUITE_P(
    Children, ChildProcessAwaitEnd,
    ::testing::Values(EndingCase{"EndsByItself", "exit 3", ChildProcess::Ending::exited, 3},
                      EndingCase{"EndsOnSigterm", "exec sleep 40", ChildProcess::Ending::terminated, 128 + SIGTERM},
                      EndingCase{"IgnoresSigterm", "trap '' TERM; exec sleep 40", ChildProcess::Ending::killed,
                                 128 + SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

// The sleeping children use up the 1000 ms exit limit and then get SIGTERM. The one ignoring it
// also outlasts the next 300 ms and is killed after roughly 1.3 seconds, whereas "exit 3" ends in
// the first phase with status 3.
TEST_P(ChildProcessAwaitEnd, EscalatesFromWaitingToSigtermToSigkill) {
  ChildProcess child;
  child.launch([] {
    return std::make_unique<ChildProcess::Process>(proc::command("/bin/sh", {"-c", GetParam().script}),
                                                   proc::context());
  });
  ASSERT_TRUE(child.hasProcess());
  // The exiting child ends within its first limit; the others (which have set themselves up well
  // within a second) exhaust theirs.
  const std::chrono::milliseconds exitLimit = GetParam().ending == ChildProcess::Ending::exited
                                                  ? std::chrono::milliseconds(waitLimit)
                                                  : std::chrono::milliseconds(1000);
  // Runs on another thread so that an awaitEnd that hangs shows up as a failed wait_for below.
  auto ended = std::async(std::launch::async, [&child, exitLimit] {
    return child.awaitEnd(exitLimit, std::chrono::milliseconds(300));
  });
  ASSERT_EQ(ended.wait_for(waitLimit), std::future_status::ready);
  const ChildProcess::Outcome outcome = ended.get();
  EXPECT_EQ(outcome.ending, GetParam().ending);
  EXPECT_EQ(outcome.status, GetParam().status);
  EXPECT_FALSE(child.hasProcess());
}

// An empty holder counts as already ended: even a zero limit succeeds, and the outcome is `exited`
// with status 0.
TEST(ChildProcessWithoutProcess, EveryOperationDoesNothing) {
  ChildProcess child;
  EXPECT_TRUE(child.waitFor(std::chrono::milliseconds(0)));
  const ChildProcess::Outcome outcome = child.awaitEnd(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.ending, ChildProcess::Ending::exited);
  child.terminate();
  child.kill();
  child.wait();
  EXPECT_EQ(child.exitStatus(), 0);
}

}  // namespace
