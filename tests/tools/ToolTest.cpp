// End-to-end tests of the command-line tool: the demo, a served echo service with ping and send
// against it, launch, the help pages, and every kind of bad input. Each run is a real child
// process with its output captured; every wait is bounded and a run past its limit is killed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Runs the tool as a separate process per case and checks its exit status and captured text. Child
// spawns the program and collects both pipes, and run() wraps one Child from start to exit. Server
// keeps a `serve` Child alive while other runs connect to it; it learns the TCP port from the
// server's output, so its constructor waits for the listening lines before a test can use the
// endpoints. Text accumulates in the Child, and readUntil() rechecks a condition against it as
// more arrives. A test reads the server's session lines first and calls stop() last, because the
// closing totals appear only then.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves as the program to spawn, as argv[0], and in the launch test as the child server's
// program.
const std::string tool = LT_TOOL_PATH;

// A running child with its standard output and error on pipes.
class Child {
 public:
  // Sets up the pipes and starts the tool with `arguments` after argv[0]. It returns without
  // waiting, so output has to be fetched through readUntil() or wait().
  explicit Child(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe descriptors out of the started program; the copies
    // that adddup2 places on descriptors 1 and 2 survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Reads from standard input end at once instead of waiting on the terminal that runs the
    // tests.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> all{tool};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of `all`, so `all` must stay unchanged until
    // posix_spawn returns. The null entry after the loop marks the end of the list.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, so the result is kept and tested after the
    // cleanup that both outcomes need.
    const int spawned = posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now; otherwise a read would not report end of file
    // after the child exits.
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + tool);
  }
  // Kills and reaps a child that wait() has not reaped, so a failed or timed-out test leaves no
  // process behind. Once reaped, the pid may belong to another process, which is why exited_
  // guards the kill.
  ~Child() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // A copy would kill the same process and close the same descriptors a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Reads what is available until `until` returns true or `deadline` passes; true if it did.
  template <class Until>
  bool readUntil(Clock::time_point deadline, Until until) {
    // The condition is tested before the deadline, so text that has already been captured counts
    // even when no time is left.
    while (!until()) {
      // The cast drops fractions of a millisecond: with 0.4 ms left the result is 0 and the wait
      // ends as a timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      // One poll lasts at most 200 ms. With 5000 ms left it waits 200, with 30 left it waits 30,
      // and then the loop checks condition and deadline again.
      if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 200))) < 0) return false;
      bool open = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
          open = open || (i == 0 ? !outClosed_ : !errClosed_);
          continue;
        }
        char buffer[4096];
        // Called only when poll reported something on this pipe, so it does not block. A hangup is
        // reported too, and read then returns 0, which marks the stream closed.
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
          (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
          open = true;
        } else {
          (i == 0 ? outClosed_ : errClosed_) = true;
        }
      }
      // No more text can come once both streams are closed, so the last check of the condition is
      // the answer and the deadline need not be waited out.
      if (outClosed_ && errClosed_) return until();
    }
    return true;
  }

  /// Waits for the end (reading all output) within `limit`; the exit status, or empty (the child
  /// is then killed).
  std::optional<int> wait(std::chrono::seconds limit) {
    // One deadline covers both steps. Output is drained first because a child that fills a pipe
    // nobody reads would block and not exit.
    const auto deadline = Clock::now() + limit;
    readUntil(deadline, [this] { return outClosed_ && errClosed_; });
    // Closed pipes do not mean the process is gone, so its status is polled every 10 ms without
    // blocking. On a timeout the child still runs until the destructor kills it.
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        // A death by signal is mapped as shells do: SIGKILL, number 9, gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Call this only before wait() has returned a status, since the pid is free for reuse after
  // that.
  void signal(int number) { ::kill(pid_, number); }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  // Set when a read returns end of file or an error; wait() takes both flags together as the end
  // of the output.
  bool outClosed_ = false;
  bool errClosed_ = false;
  // True once waitpid has collected the child.
  bool exited_ = false;
  std::string stdout_;
  std::string stderr_;
};

// The status -1 stands for a run that did not end in time; it cannot clash with a real one, as
// wait() yields no negative values.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A timeout is recorded as a test failure but still returns the text captured so far, so the
// caller's checks can show it. The Child is destroyed on return, which kills a process that
// overran.
Result run(const std::vector<std::string>& arguments, std::chrono::seconds limit = 60s) {
  Child child(arguments);
  const std::optional<int> status = child.wait(limit);
  EXPECT_TRUE(status.has_value()) << "layered-transport did not end within " << limit.count() << " s";
  return {status.value_or(-1), child.out(), child.err()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts newline characters, so a final line without one is not counted: "a\nb" gives 1.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A TCP port on 127.0.0.1 that nobody listens on (bound once, then released).
int closedPort() {
  // The address is zero-initialised and its port stays 0, which makes the kernel choose a free
  // port; getsockname then reads back which one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The process id keeps test programs running at the same time apart. Within one process the same
// `what` gives the same name, which lets a test build the expected message by calling this again.
std::string uniquePipe(const std::string& what) {
  return "pipe://lt-tool-test-" + what + "-" + std::to_string(::getpid());
}

// `serve` running on a free TCP port and a private pipe; stopped with SIGTERM at the end.
class Server {
 public:
  // Options in `extra` go before the endpoints. Port 0 lets the system choose, so parallel tests
  // do not compete for a fixed port.
  explicit Server(std::vector<std::string> extra = {}) {
    pipe_ = uniquePipe("serve" + std::to_string(++instances_));
    std::vector<std::string> arguments{"serve"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("tcp://127.0.0.1:0");
    arguments.push_back(pipe_);
    child_ = std::make_unique<Child>(arguments);
    // Runs again after each batch of output until both listening lines are complete. Requiring the
    // newline after the pipe name rejects a line that has only partly arrived.
    const bool up = child_->readUntil(Clock::now() + 20s, [&] {
      tcp_ = listeningTcp(child_->out());
      return !tcp_.empty() && contains(child_->out(), "listening on " + pipe_ + "\n");
    });
    // This failure does not stop the test, so tcp() can be empty afterwards.
    EXPECT_TRUE(up) << "serve did not come up: " << child_->out() << child_->err();
  }

  /// Waits (bounded) until the server printed `text`.
  bool printed(const std::string& text) {
    // Searches everything printed since the start, so text from an earlier session matches too;
    // the session numbers in the expected lines keep them apart.
    return child_->readUntil(Clock::now() + 20s, [&] { return contains(child_->out(), text); });
  }

  /// SIGTERM, then the exit status and the whole output.
  Result stop() {
    // wait() also drains the output written during shutdown, so the closing totals are in the
    // result.
    child_->signal(SIGTERM);
    const std::optional<int> status = child_->wait(30s);
    EXPECT_TRUE(status.has_value()) << "serve did not stop within 30 s";
    return {status.value_or(-1), child_->out(), child_->err()};
  }

  const std::string& tcp() const { return tcp_; }

  /// The endpoint of a whole "listening on tcp://127.0.0.1:PORT" line in `out`; empty when none.
  static std::string listeningTcp(const std::string& out) {
    const std::string prefix = "listening on tcp://127.0.0.1:";
    const std::size_t at = out.find(prefix);
    if (at == std::string::npos) return {};
    const std::size_t digits = at + prefix.size();
    const std::size_t end = out.find('\n', digits);
    // Without the newline the port may be cut short: "...:40" could be the start of 40123.
    // Returning empty makes the constructor read on.
    if (end == std::string::npos || end == digits) return {};
    for (std::size_t i = digits; i < end; ++i) {
      if (out[i] < '0' || out[i] > '9') return {};
    }
    return out.substr(at + 13, end - at - 13);
  }
  const std::string& pipe() const { return pipe_; }

 private:
  // Gives each Server in this process its own pipe name, as the process id alone would be the same
  // for all of them.
  static inline int instances_ = 0;
  // Held by pointer because a Child starts its process on construction and cannot be copied, while
  // the arguments are assembled first.
  std::unique_ptr<Child> child_;
  std::string tcp_;
  std::string pipe_;
};

TEST(ToolTest, DemoRunsWithoutArgumentsAndEndsInOrder) {
  const Result demo = run({"demo"});
  EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
  EXPECT_EQ(demo.err, "");
  EXPECT_TRUE(contains(demo.out, "Session 1.0\n"));
  EXPECT_TRUE(contains(demo.out, "Example 1.0: echo=on accepted, receipts=on accepted, compression=zstd refused"));
  EXPECT_TRUE(contains(demo.out, "3. ping: 5 round trips: min "));
  EXPECT_TRUE(contains(demo.out, "\"hello, child\" came back as \"hello, child\""));
  EXPECT_TRUE(contains(demo.out, "200 envelopes of 4.0 KiB in "));
  EXPECT_TRUE(contains(demo.out, "(counting both directions)"));
  // The child reports before it exits, and the parent collects its status after that.
  const std::size_t child = demo.out.find(": served one session for ");
  const std::size_t status = demo.out.find("child exited with status 0");
  ASSERT_NE(child, std::string::npos);
  ASSERT_NE(status, std::string::npos);
  EXPECT_LT(child, status);
  EXPECT_TRUE(contains(demo.out, "1 echo, 200 receipts, 200 payloads returned"));
}

TEST(ToolTest, ServeAnswersPingAndSendAndReportsEachSession) {
  // The ping runs first and the send second, which fixes their session numbers as 1 and 2 in the
  // checks below.
  Server server;
  ASSERT_FALSE(server.tcp().empty());

  const Result ping = run({"ping", "--count", "3", "--interval", "0", server.tcp()});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_TRUE(contains(ping.out, "connected to " + server.tcp()));
  for (const char* line : {"  ping 1: ", "  ping 2: ", "  ping 3: ", "3 pings: min "}) {
    EXPECT_TRUE(contains(ping.out, line)) << line << " missing in:\n" << ping.out;
  }
  EXPECT_TRUE(server.printed("session 1 connected: client "));
  EXPECT_TRUE(server.printed("session 1 ended (by the client)"));

  const Result send = run({"send", "-n", "300", "-s", "2K", "-w", "8", server.pipe()});
  EXPECT_EQ(send.status, 0) << send.out << send.err;
  EXPECT_TRUE(contains(send.out, "Example 1.0: echo=on accepted, receipts=on accepted"));
  // Not a terminal: plain progress lines instead of a bar.
  EXPECT_TRUE(contains(send.out, "sending: 30/300 (10%)\n"));
  // Progress is a share of the count: 30 of 300 is 10%, and the last line has to reach 100%.
  EXPECT_TRUE(contains(send.out, "sending: 300/300 (100%)\n"));
  EXPECT_FALSE(contains(send.out, "\r"));
  EXPECT_TRUE(contains(send.out, "300 envelopes of 2.0 KiB in "));
  EXPECT_TRUE(contains(send.out, "latency min "));
  EXPECT_TRUE(server.printed("session 2 connected: client "));
  EXPECT_TRUE(server.printed("Example 1.0 with echo=on, receipts=on"));
  // The client can exit before the server has noticed. Waiting for this line ensures that stop()
  // finds 0 live sessions.
  EXPECT_TRUE(server.printed("session 2 ended (by the client)"));

  const Result stopped = server.stop();
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(contains(stopped.out, "stopping: 0 live sessions"));
  // 300 payloads of 2K are 300 * 2048 = 614400 bytes, which is 600.0 KiB. The ping session adds no
  // echoes or receipts.
  EXPECT_TRUE(contains(stopped.out, "served 2 sessions: 0 echoes, 300 receipts, 0 payloads returned, 600.0 KiB received"));
}

TEST(ToolTest, AServerThatRefusesReceiptsMakesSendFailClearly) {
  Server server({"--refuse", "receipts"});
  const Result send = run({"send", "-n", "5", server.tcp()});
  EXPECT_EQ(send.status, 1);
  EXPECT_TRUE(contains(send.out, "receipts=on refused"));
  // The whole of standard error is compared, so extra log output would fail the test as well.
  EXPECT_EQ(send.err, "layered-transport send: the server refused the feature receipts=on\n");
  EXPECT_TRUE(server.printed("Example 1.0 with echo=on"));
  EXPECT_EQ(server.stop().status, 0);
}

TEST(ToolTest, ServeStopsLiveSessionsWhenItIsStopped) {
  Server server;
  // 1000 pings 50 ms apart take about 50 seconds, so the client is still busy when the server is
  // told to stop.
  Child ping({"ping", "--count", "1000", "--interval", "50", server.tcp()});
  // Stopping before the session exists would leave nothing live to end, so the test waits for it.
  ASSERT_TRUE(server.printed("session 1 connected"));
  const Result stopped = server.stop();
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(contains(stopped.out, "stopping: 1 live session\n"));
  EXPECT_TRUE(contains(stopped.out, "session 1 ended (by the server)"));
  // The client sees its session end under it and says so on one line.
  const std::optional<int> status = ping.wait(30s);
  // Stops the test here if the client did not end, since the next line dereferences the optional.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(lineCount(ping.err()), 1u) << ping.err();
  EXPECT_TRUE(contains(ping.err(), "layered-transport ping: the server ended the session (ping ")) << ping.err();
}

TEST(ToolTest, LaunchTalksToAChildServerAndReportsItsExitStatus) {
  // The tool plays both roles: what follows -- is the child's command line, and the child enters
  // its server form through the -layeredTransport arguments added after --quiet. No --pings is
  // given, so the default of 3 shows up below.
  const Result launch = run({"launch", "--count", "50", "--size", "100", "--", tool, "--quiet"});
  EXPECT_EQ(launch.status, 0) << launch.out << launch.err;
  EXPECT_TRUE(contains(launch.out, "launched " + tool + " (pid "));
  EXPECT_TRUE(contains(launch.out, "3 pings: min "));
  EXPECT_TRUE(contains(launch.out, "50 envelopes of 100 B in "));
  EXPECT_TRUE(contains(launch.out, "child exited with status 0\n"));
  EXPECT_FALSE(contains(launch.out, "served one session"));  // --quiet reached the child
}

TEST(ToolTest, BadInputGetsOneLineNamingTheFaultAndANonZeroStatus) {
  const std::string closed = "tcp://127.0.0.1:" + std::to_string(closedPort());
  // Holds its TCP port for the whole test, so that a second `serve` on that endpoint fails to
  // listen.
  Server busy;
  struct Case {
    std::vector<std::string> arguments;
    // Expected exit status: 2 for a faulty command line, 1 when the arguments were fine but the
    // work failed.
    int status;
    std::string error;  // part of the one error line
  };
  const std::vector<Case> cases = {
      {{"ping", "localhost:5000"}, 2, "'localhost:5000' is not an endpoint"},
      {{"ping", "tcp://127.0.0.1:99999"}, 2, "is not an endpoint"},
      {{"send", "bogus://x"}, 2, "is not an endpoint"},
      {{"ping", closed}, 1, "nobody listens on " + closed},
      {{"ping", uniquePipe("nobody")}, 1, "nobody listens on " + uniquePipe("nobody")},
      {{"ping", "tls+tcp://127.0.0.1:5000"}, 2, "TLS endpoints are not supported"},
      {{"serve", "tls+pipe://lt-tool-test-tls"}, 2, "TLS endpoints are not supported"},
      {{"serve", busy.tcp()}, 1, "layered-transport serve: cannot listen: "},
      {{"launch", "--", "/nonexistent/layered-transport-server"}, 1,
       "Unable to launch /nonexistent/layered-transport-server: Unable to start"},
      {{"launch", "--", "/bin/true"}, 1, "Unable to launch /bin/true: "},
      {{"launch", "/bin/true"}, 2, "put the program after --"},
      {{"ping"}, 2, "give exactly one ENDPOINT"},
      {{"serve"}, 2, "give at least one ENDPOINT"},
      {{"ping", "--count", "many", closed}, 2, "--count: 'many' is not a whole number"},
      {{"send", "--size", "3X", closed}, 2, "--size: '3X' is not a size"},
      {{"ping", "--colour", closed}, 2, "unknown option --colour"},
      {{"serve", "--refuse", "teleport", "tcp://127.0.0.1:0"}, 2, "no feature 'teleport'"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    // Names the command line in each failure message, as all the cases share the same checks.
    SCOPED_TRACE(shown);
    const Result result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    // rfind with position 0 can only match at the start, so this checks that the error line begins
    // with the program's name.
    EXPECT_EQ(result.err.rfind("layered-transport", 0), 0u) << result.err;
    EXPECT_TRUE(contains(result.err, c.error)) << result.err;
  }
  EXPECT_EQ(busy.stop().status, 0);
}

TEST(ToolTest, EveryCommandHasHelp) {
  for (const char* command : {"serve", "ping", "send", "launch", "demo"}) {
    SCOPED_TRACE(command);
    const Result help = run({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, std::string("Usage: layered-transport ") + command));
    EXPECT_TRUE(contains(help.out, "--verbose"));
    // `help ping` and `ping --help` have to print the same text.
    EXPECT_EQ(run({"help", command}).out, help.out);
  }
  const Result overview = run({"--help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_TRUE(contains(overview.out, "Try: layered-transport demo"));
  const Result nothing = run({});
  EXPECT_EQ(nothing.status, 2);
  // Without arguments the same overview goes to standard error, with status 2 instead of 0.
  EXPECT_EQ(nothing.err, overview.out);
}

TEST(ToolTest, VerboseTurnsOnTheLibrarysLog) {
  Server server;
  // The run without -v is the baseline: its standard error must be empty, so the log text in the
  // second run comes from the option.
  const Result quiet = run({"ping", "-n", "1", server.tcp()});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const Result verbose = run({"ping", "-n", "1", "-v", "-v", server.tcp()});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_TRUE(contains(verbose.err, "foundation::msg_svc::transport::layers::session::")) << verbose.err;
  EXPECT_EQ(server.stop().status, 0);
}

}  // namespace
