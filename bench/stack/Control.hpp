#pragma once
// The control channel between the benchmark and the server process it starts (the same program,
// re-executed with "--serve <mode>"): one line of text per request and one per answer, over two
// pipes that the child inherits. The benchmark never measures through this channel except where
// a case says so (the end of a throughput run is the server's "done" line).
//
// LineChannel: reads and writes whole lines on a pair of descriptors; reads wait with a limit.
// ServerProcess: starts the child with its two pipes, asks it questions, stops it on destruction
// ("quit", then SIGKILL when it has not ended within a few seconds).
//
// Thread safety: one thread uses an object at a time.

#include "platform/core/process/process.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench::stack {

class LineChannel {
 public:
  LineChannel(int in, int out) : in_(in), out_(out) {}
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;
  ~LineChannel();

  /// Writes `line` and a line end; false when the other side is gone.
  bool writeLine(const std::string& line);
  /// The next line without its end; false on end of input or when none came within `limit`.
  bool readLine(std::string& line, std::chrono::milliseconds limit);

 private:
  int in_;
  int out_;
  std::string pending_;
};

class ServerProcess {
 public:
  /// Starts `program --serve <mode> --control <in> <out> [arguments]` and waits for its "ready"
  /// line, whose rest it keeps (`readyText`). Throws std::runtime_error when the child does not
  /// come up within 30 seconds.
  ServerProcess(const std::string& program, const std::string& mode, const std::vector<std::string>& arguments);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  const std::string& readyText() const { return ready_; }
  /// Sends `line` and answers the reply line; throws std::runtime_error on time-out.
  std::string request(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(60));
  /// Sends a line without waiting for an answer.
  void send(const std::string& line);
  /// Waits for the next line from the child; throws std::runtime_error on time-out.
  std::string awaitLine(std::chrono::milliseconds limit);
  /// The child's process ID.
  int pid() const { return child_->id(); }

 private:
  std::unique_ptr<LineChannel> channel_;
  std::unique_ptr<foundation::core::process::process> child_;
  std::string ready_;
};

/// The child's end: parses "--control <in> <out>" out of the arguments.
std::unique_ptr<LineChannel> childChannel(int argc, char** argv);

/// Resident memory (VmRSS, KiB) and thread count of this process, from /proc/self/status.
std::pair<long, long> residentKiBAndThreads();

}  // namespace bench::stack
