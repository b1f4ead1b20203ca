/*
 * Starts a real child program, the probe, through the process class and checks what that child saw
 * or how it ended. Descriptor and environment tests go through the fixture: a context is filled,
 * the probe writes its view to a file, and the file is parsed after the child has exited. The
 * other tests read exit statuses, send signals or look at the process table. Descriptors handed to
 * the fixture stay open until teardown, so their numbers remain valid while children start.
 */
#include "platform/core/process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace proc = foundation::core::process;

// What one probe run wrote to its report file. The probe lists its arguments from argv[1] on, so
// args begins with "report" and the file path, and a test's own arguments start at index 2.
struct Report {
  std::vector<std::string> args;
  std::set<int> fds;
  std::set<std::string> env;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("lt_process_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (int fd : opened_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }

  // Runs the probe in report mode with `ctx` and reads what it saw.
  Report runReport(const proc::context& ctx, std::vector<std::string> extra = {}) {
    // The first extra argument also lands in the probe's exit code slot, where atoi reads it. It
    // must therefore be text that yields 0, as "a b" does, or the status check below fails.
    const auto file = (dir_ / "report").string();
    std::vector<std::string> args{"report", file};
    args.insert(args.end(), extra.begin(), extra.end());
    proc::process p(proc::command(LT_PROCESS_PROBE, args), ctx);
    // Waiting for the exit comes before reading, because the probe closes its report just before
    // it returns; reading earlier could find a missing or partial file.
    EXPECT_EQ(p.exit_status(), 0);
    Report r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("arg ", 0) == 0) r.args.push_back(line.substr(4));
      if (line.rfind("fd ", 0) == 0) r.fds.insert(std::stoi(line.substr(3)));
      if (line.rfind("env ", 0) == 0) r.env.insert(line.substr(4));
    }
    return r;
  }

  // Hands the descriptor to teardown for closing and returns it, so that a call can wrap the open
  // itself.
  int keep(int fd) {
    opened_.push_back(fd);
    return fd;
  }

  std::filesystem::path dir_;
  std::vector<int> opened_;
};

TEST_F(ProcessTest, ExplicitInheritancePassesExactlyTheNamedDescriptors) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  keep(sp[0]);
  keep(sp[1]);
  // Without explicit inheritance this descriptor would reach the child, so its absence from the
  // report shows that the list is exact.
  const int plain = keep(::open("/dev/null", O_RDONLY));  // not close-on-exec
  // A high number, so that the gap below it is closed one by one.
  const int high = keep(::fcntl(sp[1], F_DUPFD_CLOEXEC, 200));
  ASSERT_GE(plain, 0);
  ASSERT_GE(high, 200);

  proc::context ctx;
  ctx.environment().clear();
  ctx.environment()["LT_PROBE"] = "1";
  ctx.environment()["EMPTY"] = "";
  ctx.addInheritedHandle(sp[1]);
  ctx.addInheritedHandle(reinterpret_cast<void*>(static_cast<std::intptr_t>(high)));
  // Naming sp[1] a second time must change nothing: the expected set still holds two descriptors.
  ctx.addInheritedHandle(sp[1]);
  ctx.explicitlyInheritHandles(true);
  const Report r = runReport(ctx, {"a b", ""});

  EXPECT_EQ(r.fds, (std::set<int>{sp[1], high}));
  EXPECT_EQ(r.env, (std::set<std::string>{"LT_PROBE=1", "EMPTY="}));
  // The four are "report", the file path, "a b" and the empty string; the space must not split an
  // argument and the empty one must not vanish.
  ASSERT_EQ(r.args.size(), 4u);
  EXPECT_EQ(r.args[2], "a b");
  EXPECT_EQ(r.args[3], "");
}

TEST_F(ProcessTest, DefaultInheritanceAddsTheNamedOnesToTheOpenOnes) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  keep(sp[0]);
  keep(sp[1]);
  const int plain = keep(::open("/dev/null", O_RDONLY));
  ::setenv("LT_PROBE_INHERITED", "yes", 1);
  proc::context ctx;  // copies the environment now
  ::unsetenv("LT_PROBE_INHERITED");
  ctx.addInheritedHandle(sp[0]);
  const Report r = runReport(ctx);
  EXPECT_TRUE(r.fds.count(sp[0]));
  EXPECT_TRUE(r.fds.count(plain));
  // The peer is close-on-exec and was not named, so it stays out even though default inheritance
  // lets the plain descriptor through.
  EXPECT_FALSE(r.fds.count(sp[1]));
  EXPECT_TRUE(r.env.count("LT_PROBE_INHERITED=yes"));
}

TEST_F(ProcessTest, InheritedDescriptorKeepsItsNumberAndWorks) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  keep(sp[0]);
  keep(sp[1]);
  proc::context ctx;
  ctx.addInheritedHandle(sp[1]);
  ctx.explicitlyInheritHandles(true);
  // The number travels as text, so the write succeeds only if the child has the socket under the
  // same number as here.
  proc::process p(proc::command(LT_PROCESS_PROBE, {"write-fd", std::to_string(sp[1]), "hello"}), ctx);
  EXPECT_GT(p.id(), 0);
  EXPECT_EQ(p.exit_status(), 0);
  char buffer[16] = {};
  // Five bytes into a zeroed buffer of 16 leave a terminator behind them, which the string
  // comparison needs.
  EXPECT_EQ(::read(sp[0], buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
}

TEST_F(ProcessTest, StartFailuresThrowAndLeaveNoChild) {
  try {
    proc::process p(proc::command("/nonexistent/lt-no-such-program"), proc::context());
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("Unable to start /nonexistent/lt-no-such-program"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(proc::process(proc::command("lt-no-such-program-on-path"), proc::context()), std::system_error);
  EXPECT_THROW(proc::process(proc::command(""), proc::context()), std::system_error);

  proc::context closedFd;
  closedFd.addInheritedHandle(987);
  EXPECT_THROW(proc::process(proc::command(LT_PROCESS_PROBE, {"exit", "0"}), closedFd), std::system_error);

  // A handle whose value no descriptor has must not stand for the descriptor of its low bits.
  const int open = keep(::dup(2));
  // With open equal to 5, say, the handle is 0x100000005; cutting it to 32 bits would give 5, a
  // real descriptor. The context is expected to record -1 instead, and the start to fail.
  proc::context noDescriptor;
  noDescriptor.addInheritedHandle(
      reinterpret_cast<void*>((static_cast<std::intptr_t>(1) << 32) | static_cast<std::intptr_t>(open)));
  EXPECT_EQ(noDescriptor.inheritedHandles(), std::set<int>{-1});
  EXPECT_THROW(proc::process(proc::command(LT_PROCESS_PROBE, {"exit", "0"}), noDescriptor), std::system_error);

  // ECHILD means that this process has no child at all, running or zombie, so this one check
  // covers each failed start above.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ExitStatusIsTheCodeOr128PlusTheSignal) {
  proc::process exits(proc::command(LT_PROCESS_PROBE, {"exit", "7"}), proc::context());
  EXPECT_EQ(exits.exit_status(), 7);
  exits.join();
  exits.terminate();  // after the child was waited for: no signal, no error
  EXPECT_EQ(exits.exit_status(), 7);
  EXPECT_FALSE(exits.running());

  // The child gets default signal dispositions even though this process ignores SIGTERM.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec. If the child inherited this, terminate() would
  // have no effect and the wait for its status would not end.
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  proc::process terminated(proc::command(LT_PROCESS_PROBE, {"sleep"}), proc::context());
  ::sigaction(SIGTERM, &previous, nullptr);
  EXPECT_TRUE(terminated.running());
  terminated.terminate();
  // SIGTERM is 15 on Linux, so the expected status is 143; the SIGKILL case below gives 137.
  EXPECT_EQ(terminated.exit_status(), 128 + SIGTERM);

  proc::process killed(proc::command(LT_PROCESS_PROBE, {"sleep"}), proc::context());
  killed.kill();
  killed.join();
  EXPECT_EQ(killed.exit_status(), 128 + SIGKILL);
}

TEST_F(ProcessTest, ConcurrentWaitersAndSignalsAgree) {
  proc::process p(proc::command(LT_PROCESS_PROBE, {"sleep"}), proc::context());
  std::vector<std::thread> waiters;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed;
  // -1 marks a status that was not stored.
  std::vector<int> statuses(4, -1);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&p, &statuses, i] { statuses[i] = p.exit_status(); });
  }
  // The kill may arrive before, between or after the waiters' calls; all four must still report
  // the same status.
  p.kill();
  for (auto& t : waiters) t.join();
  for (int s : statuses) EXPECT_EQ(s, 128 + SIGKILL);
}

// Polls until the process entry disappears, giving up with false after 20 seconds.
bool gone(pid_t pid) {
  // A zombie still has its /proc entry; a reaped child has none (IDs are not reused that fast).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ProcessTest, DetachedAndDroppedChildrenAreReapedInTheBackground) {
  pid_t detachedId;
  {
    proc::process p(proc::command(LT_PROCESS_PROBE, {"sleep"}), proc::context());
    detachedId = p.id();
    p.detach();
    EXPECT_THROW(p.join(), std::logic_error);
    EXPECT_THROW(p.kill(), std::logic_error);
    EXPECT_THROW((void)p.exit_status(), std::logic_error);
  }
  // The detached object refuses to signal the child, so the test uses the saved ID. The probe
  // sleeps until signalled, which keeps that ID valid up to here.
  ASSERT_EQ(::kill(detachedId, SIGKILL), 0);
  EXPECT_TRUE(gone(detachedId));

  pid_t droppedId;
  {
    proc::process p(proc::command(LT_PROCESS_PROBE, {"exit", "0"}), proc::context());
    droppedId = p.id();
  }
  EXPECT_TRUE(gone(droppedId));
}

TEST(ProcessCommand, NameIsTheProgram) {
  proc::command c("/bin/x", {"-a"});
  c.addArgument("-layeredTransport");
  EXPECT_EQ(c.name(), "/bin/x");
  EXPECT_EQ(c.arguments(), (std::vector<std::string>{"-a", "-layeredTransport"}));
}

}  // namespace
