/*
 * Starts a server process as a child and exchanges single lines of text with it over two pipes.
 * ServerProcess hands the child one end of each pipe, keeps the other two in a LineChannel and
 * blocks until the child's first line begins with "ready". In the child, childChannel() builds the
 * matching LineChannel from the descriptor numbers in its arguments. Lines carry no identifier, so
 * answers belong to requests by order alone.
 */
#include "bench/stack/Control.hpp"

#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace bench::stack {

namespace process = foundation::core::process;

LineChannel::~LineChannel() {
  ::close(in_);
  // One descriptor may serve both directions; closing it twice could hit an unrelated file that
  // has since been given the same number.
  if (out_ != in_) ::close(out_);
}

bool LineChannel::writeLine(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  // A pipe may accept only part of the text, so the loop goes on with the rest until all of it is
  // written.
  while (!rest.empty()) {
    const ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LineChannel::readLine(std::string& line, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so interrupted waits and partial reads do not extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered text comes first because one read can bring several lines: after "a\nb\n" this call
    // returns "a" and the next returns "b" without touching the descriptor.
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so less than 1 ms left counts as time-out. It
    // also keeps a negative value, which means an endless wait, away from poll().
    if (left.count() <= 0) return false;
    pollfd p{in_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(in_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

ServerProcess::ServerProcess(const std::string& program, const std::string& mode,
                             const std::vector<std::string>& arguments) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec is set on all four ends; the two that the child needs are named to the process
  // context below.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  process::command cmd(program, {"--serve", mode, "--control", std::to_string(toChild[0]),
                                 std::to_string(fromChild[1])});
  for (const std::string& a : arguments) cmd.addArgument(a);
  process::context ctx;
  ctx.addInheritedHandle(toChild[0]);
  ctx.addInheritedHandle(fromChild[1]);
  ctx.explicitlyInheritHandles(true);
  child_ = std::make_unique<process::process>(cmd, ctx);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The parent has closed its copies of the child's ends, so when the child exits readLine() can
  // see end of input instead of waiting out its limit.
  channel_ = std::make_unique<LineChannel>(fromChild[0], toChild[1]);
  const std::string line = awaitLine(std::chrono::seconds(30));
  if (line.rfind("ready", 0) != 0) throw std::runtime_error("server process: unexpected first line: " + line);
  // Skips "ready" and one separator: "ready 4000" leaves "4000", a bare "ready" leaves an empty
  // text.
  ready_ = line.size() > 6 ? line.substr(6) : std::string();
}

ServerProcess::~ServerProcess() {
  if (channel_) channel_->writeLine("quit");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 10 ms for up to 20 seconds, so a child that ends promptly on "quit" delays the
  // destructor only briefly; one still running after that is killed, then joined.
  while (child_ && child_->running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (child_ && child_->running()) child_->kill();
  if (child_) child_->join();
}

void ServerProcess::send(const std::string& line) {
  if (!channel_->writeLine(line)) throw std::runtime_error("server process: control channel closed");
}

std::string ServerProcess::awaitLine(std::chrono::milliseconds limit) {
  std::string line;
  if (!channel_->readLine(line, limit)) throw std::runtime_error("server process: no answer in time");
  return line;
}

std::string ServerProcess::request(const std::string& line, std::chrono::milliseconds limit) {
  send(line);
  return awaitLine(limit);
}

std::unique_ptr<LineChannel> childChannel(int argc, char** argv) {
  // The bound i + 2 < argc guarantees that both descriptor numbers exist after the option.
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::string_view(argv[i]) == "--control")
      return std::make_unique<LineChannel>(std::stoi(argv[i + 1]), std::stoi(argv[i + 2]));
  }
  throw std::runtime_error("--control <in> <out> missing");
}

std::pair<long, long> residentKiBAndThreads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long rss = 0, threads = 0;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    else if (key == "Threads:") status >> threads;
    // Drops the rest of the line, such as the unit after the number, so that the next word read is
    // a key again. A key that never appears leaves its figure at 0.
    status.ignore(1 << 20, '\n');
  }
  return {rss, threads};
}

}  // namespace bench::stack
