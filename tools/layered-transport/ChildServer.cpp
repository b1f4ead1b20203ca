// The launched-server side of the tool: started by a parent's `Session::launchServer` with the
// arguments -layeredTransport MEDIUM HANDLE, it attaches to the parent over the inherited socket,
// serves the echo service for that one session and exits when the session ends (the parent
// terminates it, or the connection breaks because the parent went away).

#include "tools/layered-transport/Commands.hpp"
#include "tools/layered-transport/Console.hpp"
#include "tools/layered-transport/Runtime.hpp"
#include "tools/layered-transport/SessionTools.hpp"

#include "examples/protocol/EchoService.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace tool {

using Clock = std::chrono::steady_clock;

CommandLine childCommandLine() {
  return CommandLine("-layeredTransport", "[OPTIONS] -layeredTransport MEDIUM HANDLE",
                     "The launched-server form, as Session::launchServer starts a child server: attaches to\n"
                     "the parent over the inherited socket HANDLE and serves the echo service until the\n"
                     "session ends. Options come before -layeredTransport.",
                     {{"refuse", 0, "FEATURE", "do not support an example-protocol feature (echo, receipts)"},
                      {"quiet", 0, "", "print nothing when the session ends"}});
}

namespace {

// The end of the one session, told by its onTerminate (on the monitor thread).
struct SessionEnd {
  void signal() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

}  // namespace

int runChildServer(const std::vector<std::string>& options, const std::string& media, const std::string& handle) {
  const CommandLine commandLine = childCommandLine();
  const ParsedArguments parsed = commandLine.parse(options);
  if (!parsed.positional.empty()) throw UsageError("unexpected '" + parsed.positional.front() + "' before -layeredTransport");
  const bool quiet = parsed.count("quiet") != 0;
  const std::string who = "child (pid " + std::to_string(::getpid()) + ")";

  Runtime runtime(leadingVerbosity + static_cast<unsigned>(parsed.count("verbose")), supportedFeatures(parsed.values("refuse")));
  const auto echo = example::EchoService::start(runtime.exchange());
  const auto end = std::make_shared<SessionEnd>();
  const auto session = session::Session::create(session::SessionType::Server, runtime.pool(), "");
  const auto start = Clock::now();
  bool attached = false;
  try {
    attached = session->attachToParentClient(media, handle, [end] { end->signal(); },
                                             [who](const common::TransportException& e) {
                                               Console::error(who, std::string("transport error: ") + e.what());
                                             });
  } catch (const std::exception& e) {
    session->terminate(false).get();
    echo->stop();
    throw ToolError(e.what());
  }
  if (attached) {
    // The parent decides when the session ends; a parent that vanishes breaks the connection,
    // which ends the session too.
    std::unique_lock<std::mutex> lock(end->mutex);
    end->changed.wait(lock, [&end] { return end->ended; });
  }
  session->terminate(false).get();
  echo->stop();
  if (!attached) throw ToolError("the hello handshake with the parent failed");
  if (!quiet) {
    Console::line(who + ": served one session for " +
                  Console::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)) + ": " +
                  serviceSummary(echo->counters()));
  }
  return exitOk;
}

}  // namespace tool
