// serve ENDPOINT...: a session server with the echo service, printing each session as it
// connects, negotiates and ends, until SIGINT or SIGTERM (or --max-sessions sessions ended).
//
// Threads: the session server's handlers (handshake threads) and the sessions' callbacks
// (monitor threads) only queue events; the main thread prints them in order, ends finished
// sessions (a termination future must not be waited on from a monitor thread) and waits for
// the signals, which are blocked in every thread and taken with sigtimedwait.

#include "tools/layered-transport/Commands.hpp"
#include "tools/layered-transport/Console.hpp"
#include "tools/layered-transport/Runtime.hpp"
#include "tools/layered-transport/SessionTools.hpp"

#include "examples/protocol/EchoService.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionServer.hpp"

#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>

#include <signal.h>
#include <time.h>

namespace tool {

using Clock = std::chrono::steady_clock;
using session::Session;
using session::SessionServer;

CommandLine serveCommandLine() {
  return CommandLine(
      "serve", "serve [OPTIONS] ENDPOINT...",
      "Runs a session server with the echo service (queue /example/echo) on every ENDPOINT and\n"
      "prints each session as it connects, negotiates and ends. Stops on Ctrl-C or SIGTERM,\n"
      "ending every live session in order. A TCP port 0 listens on a free port; the line\n"
      "\"listening on ...\" names the port actually bound.\n\n"
      "Endpoints: tcp://HOST:PORT, pipe://NAME (a private per-user socket), pipe:///PATH.",
      {{"refuse", 0, "FEATURE", "do not support an example-protocol feature (echo, receipts); repeatable"},
       {"max-sessions", 0, "N", "exit once N sessions have ended"}});
}

namespace {

// The sessions of the server and what happened to them, in order. The handlers (handshake
// threads) and the callbacks (monitor threads) only record; the main thread prints and ends.
struct ServerEvents {
  enum class Kind { connected, ended };
  struct Event {
    Kind kind;
    std::uint64_t id;
    std::string text;
  };
  struct Entry {
    std::shared_ptr<Session> session;
    Clock::time_point start;
    bool reported = false;  // "connected" printed (main thread)
    bool endPending = false;  // ended before it was reported (main thread)
  };

  void push(Kind kind, std::uint64_t id, std::string text = {}) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      events.push_back({kind, id, std::move(text)});
    }
  }

  std::mutex mutex;  // guards everything below
  std::deque<Event> events;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, Entry> sessions;
  std::map<const Session*, std::uint64_t> ids;
};

// Blocks the stop signals in the calling thread and so in every thread started after it.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// True when a stop signal arrived within `timeout`.
bool waitForStopSignal(const sigset_t& signals, std::chrono::milliseconds timeout) {
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
  return sigtimedwait(&signals, nullptr, &limit) > 0;
}

std::string seconds(Clock::duration d) {
  return Console::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

int runServe(const std::vector<std::string>& arguments) {
  const CommandLine commandLine = serveCommandLine();
  const ParsedArguments parsed = commandLine.parse(arguments);
  if (parsed.count("help") != 0) return printHelp(commandLine);
  if (parsed.positional.empty()) throw UsageError("give at least one ENDPOINT to listen on (see --help)");
  std::vector<common::EndPoint> endPoints;
  for (const std::string& text : parsed.positional) endPoints.push_back(parseEndpoint(text));
  const std::uint64_t maxSessions =
      parsed.value("max-sessions") ? CommandLine::parseNumber(*parsed.value("max-sessions"), "--max-sessions", 1, 1000000) : 0;
  const auto supported = supportedFeatures(parsed.values("refuse"));

  const sigset_t stopSignals = blockStopSignals();
  Runtime runtime(leadingVerbosity + static_cast<unsigned>(parsed.count("verbose")), supported);
  const auto echo = example::EchoService::start(runtime.exchange());
  const auto events = std::make_shared<ServerEvents>();

  std::shared_ptr<SessionServer> server;
  try {
    server = SessionServer::create(endPoints, runtime.pool(), [](const common::TransportException& e) {
      Console::line(std::string("connection failed: ") + Console::oneLine(e.what()));
    });
  } catch (const std::exception& e) {
    echo->stop();
    throw ToolError(std::string("cannot listen: ") + e.what());
  }
  server->acceptAll(
      [events](std::shared_ptr<Session> session, bool last) -> SessionServer::SessionHandler::result_type {
        if (last || !session) return {};
        std::uint64_t id = 0;
        {
          const std::lock_guard<std::mutex> lock(events->mutex);
          id = events->nextID++;
          events->ids[session.get()] = id;
          events->sessions[id] = ServerEvents::Entry{std::move(session), Clock::now()};
        }
        return {[events, id] { events->push(ServerEvents::Kind::ended, id); },
                [id](const common::TransportException& e) {
                  Console::line("session " + std::to_string(id) + ": transport error: " + Console::oneLine(e.what()));
                }};
      },
      [events](std::shared_ptr<Session> session, bool last) {
        if (last || !session) return;
        std::string text = "client " + session->partnerName();
        if (const auto stream = session->serializationStream()) {
          const auto negotiated = example::ExampleProtocol::negotiated(*stream->registry());
          text += negotiated.installed() ? ", " + example::ExampleProtocol::protocolName + " " +
                                               std::to_string(negotiated.version.first) + "." +
                                               std::to_string(negotiated.version.second) + " with " +
                                               featureText(negotiated)
                                         : ", session protocol only";
        }
        std::uint64_t id = 0;
        {
          const std::lock_guard<std::mutex> lock(events->mutex);
          id = events->ids[session.get()];
        }
        events->push(ServerEvents::Kind::connected, id, std::move(text));
      },
      {});
  for (const common::EndPoint& endPoint : server->endPoints()) Console::line("listening on " + endPoint.toNarrowString());

  std::uint64_t ended = 0;
  // Ends one session (the main thread only: the wait joins the session's monitor thread).
  const auto endSession = [&events, &ended](std::uint64_t id, const char* how) {
    std::shared_ptr<Session> session;
    Clock::time_point start;
    bool reported = false;
    {
      const std::lock_guard<std::mutex> lock(events->mutex);
      const auto found = events->sessions.find(id);
      if (found == events->sessions.end()) return;
      session = std::move(found->second.session);
      start = found->second.start;
      reported = found->second.reported;
      events->sessions.erase(found);
      events->ids.erase(session.get());
    }
    session->terminate(false).get();
    if (!reported) return;  // its handshake failed; the error handler has told about it
    ++ended;
    Console::line("session " + std::to_string(id) + " ended (" + how + ") after " + seconds(Clock::now() - start));
  };

  bool stop = false;
  while (!stop) {
    stop = waitForStopSignal(stopSignals, std::chrono::milliseconds(100));
    std::deque<ServerEvents::Event> batch;
    {
      const std::lock_guard<std::mutex> lock(events->mutex);
      batch.swap(events->events);
    }
    for (const ServerEvents::Event& event : batch) {
      bool endNow = false;
      {
        const std::lock_guard<std::mutex> lock(events->mutex);
        const auto found = events->sessions.find(event.id);
        if (found == events->sessions.end()) continue;
        ServerEvents::Entry& entry = found->second;
        if (event.kind == ServerEvents::Kind::connected) {
          entry.reported = true;
          endNow = entry.endPending;
        } else {
          // An end can overtake the report of the handshake; the session then ends right after it.
          entry.endPending = !entry.reported;
          endNow = entry.reported;
        }
      }
      if (event.kind == ServerEvents::Kind::connected) {
        Console::line("session " + std::to_string(event.id) + " connected: " + event.text);
      }
      if (endNow) endSession(event.id, "by the client");
    }
    if (maxSessions != 0 && ended >= maxSessions) stop = true;
  }

  const auto liveSessions = [&events] {
    std::vector<std::uint64_t> live;
    const std::lock_guard<std::mutex> lock(events->mutex);
    for (const auto& [id, entry] : events->sessions) live.push_back(id);
    return live;
  };
  Console::line("stopping: " + Console::count(liveSessions().size(), "live session", "live sessions"));
  server->terminate();
  // A handshake under way when the server stopped still hands its session on; end those too.
  for (std::vector<std::uint64_t> live = liveSessions(); !live.empty(); live = liveSessions()) {
    for (const std::uint64_t id : live) endSession(id, "by the server");
  }
  echo->stop();
  Console::line("served " + Console::count(ended, "session", "sessions") + ": " + serviceSummary(echo->counters()));
  return exitOk;
}

}  // namespace tool
