// demo: the whole road of the library in one run, with nothing to set up. The program launches
// a copy of itself as its child server over an inherited socket, shows what the two processes
// negotiated, pings, sends envelopes to the child and lets the child send them back, ends the
// session in order and prints the child's exit status.

#include "tools/layered-transport/Commands.hpp"
#include "tools/layered-transport/Console.hpp"
#include "tools/layered-transport/Runtime.hpp"
#include "tools/layered-transport/SessionTools.hpp"

#include "examples/protocol/EchoService.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "platform/core/process/command.hpp"

namespace tool {

// Builds the option table anew on each call. The constructor adds --verbose and --help, so they
// are not listed here, though runDemo() reads both.
CommandLine demoCommandLine() {
  return CommandLine("demo", "demo [OPTIONS]",
                     "Launches this program as a child server over an inherited socket and walks through one\n"
                     "session: the negotiated protocols and features, pings, an echo, envelopes to the child\n"
                     "(each acknowledged) and envelopes sent back by the child, then an orderly end.",
                     {{"count", 'n', "N", "envelopes in each burst (default 200)"},
                      {"size", 's', "SIZE", "payload bytes per envelope (default 4K)"},
                      {"pings", 'p', "N", "number of pings (default 5)"}});
}

// Checks all arguments first, then runs the numbered steps in sequence over one connection. An
// exception from a step skips the remaining ones and passes to the caller, after connection and
// then runtime have been destroyed.
int runDemo(const std::vector<std::string>& arguments) {
  const CommandLine commandLine = demoCommandLine();
  const ParsedArguments parsed = commandLine.parse(arguments);
  // Comes before the check for positionals, so --help together with a stray word still prints the
  // help. An unknown option has already thrown in parse() by then.
  if (parsed.count("help") != 0) return printHelp(commandLine);
  if (!parsed.positional.empty()) throw UsageError("unexpected '" + parsed.positional.front() + "' (see --help)");
  // Reads a numeric option whose lower limit is 1, so "--count 0" is a UsageError. The fallback is
  // returned as it is, without a range check.
  const auto option = [&parsed](const char* name, std::uint64_t fallback, std::uint64_t max) {
    const auto text = parsed.value(name);
    return text ? CommandLine::parseNumber(*text, std::string("--") + name, 1, max) : fallback;
  };
  const std::uint64_t count = option("count", 200, 1000000);
  const std::uint64_t pings = option("pings", 5, 10000);
  // Sizes go through parseSize() because they may carry a suffix: "4K" gives 4096, the same as the
  // default, and "16M" is the largest accepted.
  const std::uint64_t size =
      parsed.value("size") ? CommandLine::parseSize(*parsed.value("size"), "--size", 1, 16 * 1024 * 1024) : 4096;
  // Flags before and after the subcommand name add up: one -v in front and "-vv" behind give 3.
  const unsigned verbosity = leadingVerbosity + static_cast<unsigned>(parsed.count("verbose"));

  Console::line("Layered transport demo");
  Console::line("This program starts a copy of itself as a child server, connected over an inherited");
  Console::line("socket, and talks to it through the message exchanges of the two processes.");
  Console::line("");

  // Declared before the connection, because locals are destroyed in reverse order: the connection
  // goes first, while the pool and the registered protocol still exist.
  Runtime runtime(verbosity);
  // The child runs this very program; the library appends -layeredTransport MEDIUM HANDLE.
  std::vector<std::string> childArguments;
  // Passes the level on as repeated flags, so a verbosity of 2 becomes "--verbose --verbose"; with
  // 0 the child gets no arguments from here.
  for (unsigned i = 0; i < verbosity; ++i) childArguments.emplace_back("--verbose");
  const foundation::core::process::command child(selfPath(), childArguments);
  // The example protocol with two features the child supports and one it does not know.
  session::MessageProtocolConfig offer = example::ExampleProtocol::defaultOffer();
  // offer is a local copy, so the extra feature applies to this run and leaves the protocol's own
  // default as it was. The text printed in step 2 describes this list by hand and must be changed
  // along with it.
  offer.features.emplace_back("compression", "zstd", session::FeatureHandling::optional);

  // The steps below all use this one connection, so the setup time in step 1 is printed once and
  // is not part of the later timings.
  const auto connection = ClientConnection::launch(runtime, "demo", child, {offer});
  Console::line("1. launch: child server pid " + std::to_string(connection->session()->getpid()) +
                " attached in " + Console::duration(connection->setupTime()) + "; its exchange is " +
                connection->partner());
  Console::line("2. negotiation: offered Session 1.0 and Example 1.0 (echo optional, receipts required,");
  Console::line("   compression optional); the connection speaks:");
  for (const std::string& line : connection->describeNegotiation()) Console::line("     " + line);

  Console::line("3. ping: " + std::to_string(pings) + " round trips: " +
                connection->ping(pings, std::chrono::milliseconds(20), false).summary());

  const std::string text = "hello, child";
  // The steady clock is not affected by changes to the system time. The echo has its own
  // statement, so it is complete before the clock is read again for the output; the time covers
  // the whole call.
  const auto echoStart = std::chrono::steady_clock::now();
  const std::string echoed = connection->echo(text, example::EchoService::defaultQueueName);
  // The reply is shown next to the text that was sent but not compared with it, so a difference
  // would be visible without changing the exit status.
  Console::line("4. echo: \"" + text + "\" came back as \"" + echoed + "\" in " +
                Console::duration(std::chrono::steady_clock::now() - echoStart));

  Console::line("5. to the child: " + std::to_string(count) + " envelopes of " + Console::bytes(static_cast<double>(size)) +
                " to its queue " + example::EchoService::defaultQueueName + ", each acknowledged:");
  // Uses the same queue, count and size as the burst in step 6, so the two throughput lines can be
  // set side by side.
  const SendResult sent = connection->send(example::EchoService::defaultQueueName, count, size, 16, "   sending", false);
  Console::line("     " + sent.throughputLine(size));
  Console::line("     latency " + sent.latency.summary());

  Console::line("6. both ways: " + std::to_string(count) + " envelopes posted to the child, which sends each one");
  Console::line("   back to this process's queue /example/inbox:");
  const SendResult returned = connection->burst(example::EchoService::defaultQueueName, count, size);
  // The suffix matters when comparing with step 5: here the envelopes also travel back.
  Console::line("     " + returned.throughputLine(size) + " (counting both directions)");

  Console::line("7. terminate: ending the session in order");
  // Ends the session explicitly, because the child's exit status is needed for the last line and
  // for the result.
  const unsigned status = connection->finish();
  Console::line("   child exited with status " + std::to_string(status));
  // A nonzero child status is not passed through: a 3, for example, appears in the line above,
  // while this process returns exitFailure.
  return status == 0 ? exitOk : exitFailure;
}

}  // namespace tool
