// ping ENDPOINT, send ENDPOINT and launch -- PROGRAM ARGS...: the client subcommands.

#include "tools/layered-transport/Commands.hpp"
#include "tools/layered-transport/Console.hpp"
#include "tools/layered-transport/Runtime.hpp"
#include "tools/layered-transport/SessionTools.hpp"

#include "examples/protocol/EchoService.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "platform/core/process/command.hpp"

namespace tool {

namespace {

// Implements the three client subcommands, which share one course: parse the arguments, answer
// --help, check the values, then create a Runtime and open a ClientConnection on it. Ping and send
// connect to an endpoint, while launch starts a program and talks to it over an inherited socket.
// The connection does the pinging and sending and hands back figures that are printed here, and
// finish() ends the session. Bad arguments are thrown as UsageError before the Runtime exists, so
// they cause no connection attempt.
constexpr std::uint64_t maxPayloadSize = 32ull * 1024 * 1024;

// Each -v after the subcommand adds one to the level in leadingVerbosity, so "-v -v" raises it by
// two.
unsigned verbosityOf(const ParsedArguments& parsed) {
  return leadingVerbosity + static_cast<unsigned>(parsed.count("verbose"));
}

// The range applies only to text the user gave; `fallback` is returned unchecked, so callers must
// pass one that fits. The option name goes along for the error text, as in "--count: 'many' is not
// a whole number".
std::uint64_t numberOption(const ParsedArguments& parsed, const std::string& name, std::uint64_t fallback,
                           std::uint64_t min, std::uint64_t max) {
  const auto text = parsed.value(name);
  return text ? CommandLine::parseNumber(*text, "--" + name, min, max) : fallback;
}

// Zero is accepted, which means envelopes with an empty payload. The upper limit is 32 MiB, or
// 33554432 bytes.
std::uint64_t sizeOption(const ParsedArguments& parsed, std::uint64_t fallback) {
  const auto text = parsed.value("size");
  return text ? CommandLine::parseSize(*text, "--size", 0, maxPayloadSize) : fallback;
}

// The one ENDPOINT of a client subcommand.
common::EndPoint singleEndpoint(const ParsedArguments& parsed) {
  // Covers both no endpoint and more than one, and makes the front() below valid.
  if (parsed.positional.size() != 1) throw UsageError("give exactly one ENDPOINT to connect to (see --help)");
  return parseEndpoint(parsed.positional.front());
}

void printConnected(const ClientConnection& connection, const std::string& where) {
  Console::line("connected to " + where + " (server exchange " + connection.partner() + ") in " +
                Console::duration(connection.setupTime()));
}

void printNegotiation(const ClientConnection& connection, const std::string& indent) {
  for (const std::string& line : connection.describeNegotiation()) Console::line(indent + line);
}

// The result does not supply the payload size to its throughput line, so pass the same `size` that
// was given to send().
void printSend(const SendResult& result, std::uint64_t size, const std::string& indent) {
  Console::line(indent + result.throughputLine(size));
  Console::line(indent + "latency " + result.latency.summary());
}

}  // namespace

// The defaults in these help texts are plain words; the values in effect are the fallbacks in
// runPing, so change both together.
CommandLine pingCommandLine() {
  return CommandLine("ping", "ping [OPTIONS] ENDPOINT",
                     "Connects to the session server at ENDPOINT, pings it and prints the round-trip times and\n"
                     "their statistics, then ends the session in order.",
                     {{"count", 'n', "N", "number of pings (default 5)"},
                      {"interval", 'i', "MS", "pause between pings in milliseconds (default 200)"}});
}

// The defaults named here must match the fallbacks in runSend; 1K there is 1024.
CommandLine sendCommandLine() {
  return CommandLine("send", "send [OPTIONS] ENDPOINT",
                     "Connects to the session server at ENDPOINT and sends N envelopes, each carrying a payload\n"
                     "of SIZE bytes, to a queue that acknowledges each one (the echo service of 'serve').\n"
                     "Shows a progress bar on a terminal, then the throughput and the latency from sending an\n"
                     "envelope to its acknowledgement.",
                     {{"count", 'n', "N", "number of envelopes (default 1000)"},
                      {"size", 's', "SIZE", "payload bytes per envelope, K/M suffixes allowed (default 1K)"},
                      {"window", 'w', "W", "envelopes sent ahead of their acknowledgements (default 16)"},
                      {"queue", 'q', "NAME", "destination queue on the server (default /example/echo)"}});
}

// Here --count means envelopes, as in send, and pings have an option of their own. The defaults
// must match runLaunch.
CommandLine launchCommandLine() {
  return CommandLine("launch", "launch [OPTIONS] -- PROGRAM [ARGS...]",
                     "Starts PROGRAM as a child server connected over an inherited socket (it gets the\n"
                     "arguments -layeredTransport MEDIUM HANDLE after ARGS and attaches to its parent;\n"
                     "this program does so itself), shows the negotiation, pings it, sends envelopes to its\n"
                     "echo service, ends the session and prints the child's exit status.",
                     {{"count", 'n', "N", "number of envelopes to send (default 100)"},
                      {"size", 's', "SIZE", "payload bytes per envelope (default 1K)"},
                      {"pings", 'p', "N", "number of pings (default 3)"}});
}

int runPing(const std::vector<std::string>& arguments) {
  const CommandLine commandLine = pingCommandLine();
  const ParsedArguments parsed = commandLine.parse(arguments);
  // Comes before the endpoint check, so that "ping --help" works without an ENDPOINT.
  if (parsed.count("help") != 0) return printHelp(commandLine);
  const common::EndPoint endPoint = singleEndpoint(parsed);
  const std::uint64_t count = numberOption(parsed, "count", 5, 1, 1000000);
  // Zero is allowed and asks for no pause; the limit of 60000 ms is one minute.
  const auto interval = std::chrono::milliseconds(numberOption(parsed, "interval", 200, 0, 60000));

  // Declared before the connection that uses it, so it is destroyed after it.
  Runtime runtime(verbosityOf(parsed));
  // The empty list offers no application protocol, as pings do not need the echo service.
  const auto connection = ClientConnection::connect(runtime, "ping", endPoint, {});
  printConnected(*connection, endPoint.toNarrowString());
  const Statistics rtt = connection->ping(count, interval, true);
  Console::line(std::to_string(rtt.size()) + " pings: " + rtt.summary());
  connection->finish();
  return exitOk;
}

int runSend(const std::vector<std::string>& arguments) {
  const CommandLine commandLine = sendCommandLine();
  const ParsedArguments parsed = commandLine.parse(arguments);
  if (parsed.count("help") != 0) return printHelp(commandLine);
  const common::EndPoint endPoint = singleEndpoint(parsed);
  const std::uint64_t count = numberOption(parsed, "count", 1000, 1, 100000000);
  const std::uint64_t size = sizeOption(parsed, 1024);
  const std::uint64_t window = numberOption(parsed, "window", 16, 1, 100000);
  // Any name is accepted here, without a check that the server has such a queue.
  const std::string queue = parsed.value("queue").value_or(example::EchoService::defaultQueueName);

  Runtime runtime(verbosityOf(parsed));
  const auto connection =
      ClientConnection::connect(runtime, "send", endPoint, {example::ExampleProtocol::defaultOffer()});
  printConnected(*connection, endPoint.toNarrowString());
  printNegotiation(*connection, "  ");
  // `window` bounds how many envelopes may be unacknowledged: with 8, the ninth waits for an
  // acknowledgement.
  const SendResult result = connection->send(queue, count, size, window, "sending");
  printSend(result, size, "");
  connection->finish();
  return exitOk;
}

int runLaunch(const std::vector<std::string>& arguments) {
  const CommandLine commandLine = launchCommandLine();
  const ParsedArguments parsed = commandLine.parse(arguments);
  if (parsed.count("help") != 0) return printHelp(commandLine);
  // Words before -- are rejected rather than taken as the program, so "launch /bin/true" ends with
  // this hint.
  if (!parsed.positional.empty()) {
    throw UsageError("unexpected '" + parsed.positional.front() + "': put the program after -- (see --help)");
  }
  // Also catches a bare "launch --", which guarantees the first element used below.
  if (!parsed.hasRest || parsed.rest.empty()) throw UsageError("give the PROGRAM to launch after -- (see --help)");
  // Unlike in ping and send, 0 is valid for both counts and skips that step.
  const std::uint64_t count = numberOption(parsed, "count", 100, 0, 100000000);
  const std::uint64_t size = sizeOption(parsed, 1024);
  const std::uint64_t pings = numberOption(parsed, "pings", 3, 0, 1000000);
  // The first word after -- is the program and the others are its arguments: "-- server --quiet"
  // runs server with the single argument --quiet.
  const foundation::core::process::command program(
      parsed.rest.front(), std::vector<std::string>(parsed.rest.begin() + 1, parsed.rest.end()));

  Runtime runtime(verbosityOf(parsed));
  const auto connection =
      ClientConnection::launch(runtime, "launch", program, {example::ExampleProtocol::defaultOffer()});
  Console::line("launched " + program.name() + " (pid " + std::to_string(connection->session()->getpid()) +
                ") over an inherited socket in " + Console::duration(connection->setupTime()));
  printNegotiation(*connection, "  ");
  // The pause is fixed at 50 ms, as launch has no --interval option.
  if (pings != 0) Console::line(std::to_string(pings) + " pings: " + connection->ping(pings, std::chrono::milliseconds(50), false).summary());
  // Uses the echo service's default queue and a fixed window of 16, so the launched program has to
  // serve that queue unless --count is 0.
  if (count != 0) printSend(connection->send(example::EchoService::defaultQueueName, count, size, 16, "sending"), size, "");
  // Comes after all traffic, since it ends the session and yields the child's exit status.
  const unsigned status = connection->finish();
  Console::line("child exited with status " + std::to_string(status));
  return exitOk;
}

}  // namespace tool
