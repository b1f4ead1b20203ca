// layered-transport: the project's command-line program.
//
//   layered-transport demo                      the whole road in one run, nothing to set up
//   layered-transport serve ENDPOINT...         a session server with an echo service
//   layered-transport ping ENDPOINT             round-trip times
//   layered-transport send ENDPOINT             envelopes, acknowledgements, throughput
//   layered-transport launch -- PROGRAM ARGS    a child server over an inherited socket
//
// Started with "-layeredTransport MEDIUM HANDLE" as its last three arguments (as
// Session::launchServer starts a child), the program is that child server instead.
//
// Exit status: 0 success, 1 a failure at run time, 2 bad input.

#include "tools/layered-transport/Commands.hpp"
#include "tools/layered-transport/Console.hpp"
#include "tools/layered-transport/Runtime.hpp"

#include "examples/protocol/ExampleProtocol.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include <algorithm>
#include <climits>
#include <csignal>
#include <iostream>

#include <unistd.h>

namespace tool {

unsigned leadingVerbosity = 0;

namespace {

const char* const overview =
    "layered-transport - connect the message exchanges of two processes\n"
    "\n"
    "Usage: layered-transport [-v] COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Commands:\n"
    "  demo                     launch this program as a child server and walk through a session\n"
    "  serve ENDPOINT...        run a session server with an echo service on the endpoints\n"
    "  ping ENDPOINT            connect, ping, print round-trip statistics\n"
    "  send ENDPOINT            send envelopes to a queue, wait for their acknowledgements\n"
    "  launch -- PROGRAM ARGS   launch a child server and talk to it over an inherited socket\n"
    "  help [COMMAND]           this overview, or the help of a command (also COMMAND --help)\n"
    "\n"
    "Endpoints: tcp://HOST:PORT, pipe://NAME (a socket private to the user), pipe:///PATH.\n"
    "-v, --verbose prints the library's diagnostic log on standard error (-vv: traces too).\n"
    "Exit status: 0 success, 1 failure, 2 bad input.\n"
    "\n"
    "Try: layered-transport demo\n";

}  // namespace

std::string helpOf(const std::string& command) {
  if (command == "serve") return serveCommandLine().help();
  if (command == "ping") return pingCommandLine().help();
  if (command == "send") return sendCommandLine().help();
  if (command == "launch") return launchCommandLine().help();
  if (command == "demo") return demoCommandLine().help();
  return {};
}

int printHelp(const CommandLine& commandLine) {
  std::cout << commandLine.help() << std::flush;
  return exitOk;
}

std::vector<session::FeatureRequest> supportedFeatures(const std::vector<std::string>& refused) {
  std::vector<session::FeatureRequest> supported = example::ExampleProtocol::defaultFeatures();
  for (const std::string& name : refused) {
    const auto found = std::find_if(supported.begin(), supported.end(),
                                    [&name](const session::FeatureRequest& f) { return f.name == name; });
    if (found == supported.end()) {
      if (name == example::ExampleProtocol::echoFeature || name == example::ExampleProtocol::receiptsFeature) continue;
      throw UsageError("--refuse: the example protocol has no feature '" + name + "' (it has echo and receipts)");
    }
    supported.erase(found);
  }
  return supported;
}

std::string selfPath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) throw ToolError("cannot find this program's own path in /proc/self/exe");
  return std::string(path, static_cast<std::size_t>(length));
}

namespace {

int dispatch(std::vector<std::string> arguments) {
  // The launched-server form: ... -layeredTransport MEDIUM HANDLE at the end.
  if (arguments.size() >= 3 && arguments[arguments.size() - 3] == session::Session::transportCommandLineFlag) {
    const std::string handle = arguments.back();
    const std::string media = arguments[arguments.size() - 2];
    arguments.resize(arguments.size() - 3);
    return runChildServer(arguments, media, handle);
  }
  // Verbosity may come before the command.
  while (!arguments.empty() && (arguments.front() == "-v" || arguments.front() == "--verbose" || arguments.front() == "-vv")) {
    leadingVerbosity += arguments.front() == "-vv" ? 2 : 1;
    arguments.erase(arguments.begin());
  }
  if (arguments.empty()) {
    std::cerr << overview;
    return exitUsage;
  }
  const std::string command = arguments.front();
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "help" || command == "--help" || command == "-h") {
    if (rest.empty()) {
      std::cout << overview;
      return exitOk;
    }
    const std::string help = helpOf(rest.front());
    if (help.empty()) throw UsageError("no command '" + rest.front() + "' (commands: demo, serve, ping, send, launch)");
    std::cout << help;
    return exitOk;
  }
  if (command == "--version") {
    std::cout << Runtime::softwareName << ' ' << Runtime::softwareVersion << '\n';
    return exitOk;
  }
  if (command == "serve") return runServe(rest);
  if (command == "ping") return runPing(rest);
  if (command == "send") return runSend(rest);
  if (command == "launch") return runLaunch(rest);
  if (command == "demo") return runDemo(rest);
  throw UsageError("unknown command '" + command + "' (commands: demo, serve, ping, send, launch; see --help)");
}

// The subcommand's name for error lines ("layered-transport ping: ...").
std::string commandName(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == session::Session::transportCommandLineFlag) return "child";
    if (argument == "serve" || argument == "ping" || argument == "send" || argument == "launch" || argument == "demo") {
      return argument;
    }
  }
  return {};
}

}  // namespace
}  // namespace tool

int main(int argc, char** argv) {
  // A peer that goes away must not end the program with SIGPIPE; writes fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::string command = tool::commandName(arguments);
  try {
    return tool::dispatch(arguments);
  } catch (const tool::UsageError& e) {
    tool::Console::error(command, e.what());
    return tool::exitUsage;
  } catch (const std::exception& e) {
    tool::Console::error(command, e.what());
    return tool::exitFailure;
  }
}
