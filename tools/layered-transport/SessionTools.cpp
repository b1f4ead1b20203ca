/*
 * Carries out the client's part of a session and turns its results into printable text. A
 * connection comes into being through privateOpen, which runs either the connect or the launch
 * attempt and hands out an object only after the handshake succeeded. The operations then use two
 * routes: ping goes through the session itself, while echo, send and burst go through the
 * runtime's exchange, addressed by the partner name read after the handshake. Session callbacks
 * and reply handlers run on other threads and share state with the caller only through Events and
 * Window, which they keep alive by shared pointer. Ending goes through finish, called explicitly
 * or by the destructor.
 */
#include "tools/layered-transport/SessionTools.hpp"

#include "tools/layered-transport/Console.hpp"
#include "tools/layered-transport/Progress.hpp"

#include "examples/protocol/EchoReply.hpp"
#include "examples/protocol/EchoRequest.hpp"
#include "examples/protocol/Inbox.hpp"
#include "examples/protocol/Payload.hpp"
#include "examples/protocol/PayloadReceipt.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"
#include "platform/exchange/DefaultExchange.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <atomic>
#include <condition_variable>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

namespace tool {

using Clock = std::chrono::steady_clock;
using session::Session;

// What the session's callbacks report; shared with them, since they may outlive a failed attempt.
struct ClientConnection::Events {
  // Written once before the session exists, so the error callback can read it without a lock.
  std::string command;
  // True only between a successful attempt and finish; the error callback prints nothing outside
  // that span.
  std::atomic<bool> connected{false};
  // Set by the terminate callback and not reset; it does not tell which side ended the session.
  std::atomic<bool> ended{false};
};

namespace {

std::string versionText(const std::pair<unsigned, unsigned>& version) {
  return std::to_string(version.first) + "." + std::to_string(version.second);
}

// Rates below 100 keep one decimal and larger ones none: 42.37 gives "42.4" and 4761.9 gives
// "4762". The choice is made before rounding, so 99.96 gives "100.0".
std::string rate(double perSecond) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(perSecond < 100 ? 1 : 0) << perSecond;
  return out.str();
}

}  // namespace

// `size` is only printed as the size of one envelope; the byte rate comes from the `bytes` total,
// which burst counts in both directions. For 200 envelopes and 100000 bytes in 0.5 s the rates are
// 400 envelopes/s and 200000 bytes/s.
std::string SendResult::throughputLine(std::uint64_t size) const {
  // The lower bound of one nanosecond keeps both divisions below defined when no time was
  // measured.
  const double seconds = std::max(1e-9, std::chrono::duration<double>(elapsed).count());
  return std::to_string(envelopes) + " envelopes of " + Console::bytes(static_cast<double>(size)) + " in " +
         Console::duration(elapsed) + ": " + rate(static_cast<double>(envelopes) / seconds) + " envelopes/s, " +
         Console::bytes(static_cast<double>(bytes) / seconds) + "/s";
}

std::vector<std::string> describeNegotiation(const serialization::Registry& registry,
                                             const std::vector<session::MessageProtocolConfig>& offered) {
  std::vector<std::string> lines;
  const auto session = registry.installedProtocol(session::SessionProtocol::protocolName);
  lines.push_back(session::SessionProtocol::protocolName + " " + versionText(session));
  const example::ExampleProtocol::Negotiated example = example::ExampleProtocol::negotiated(registry);
  for (const session::MessageProtocolConfig& config : offered) {
    // The session protocol already has the first line, so an offer that lists it must not give it
    // a second one.
    if (config.name == session::SessionProtocol::protocolName) continue;
    const auto version = registry.installedProtocol(config.name);
    std::string line = config.name + " ";
    // Only the first number of the version is compared with the marker for a protocol that is not
    // installed. Such a protocol gets the offered version on its line and no feature list.
    if (version.first == serialization::Registry::notInstalledVersion.first) {
      lines.push_back(line + "not installed (offered " + versionText(config.version) + ")");
      continue;
    }
    line += versionText(version);
    // The first feature follows a colon and later ones a comma, as in "1.0: echo=on accepted,
    // receipts=on refused"; a protocol offered without features ends after its version.
    std::string separator = ": ";
    for (const session::FeatureRequest& feature : config.features) {
      bool accepted = false;
      if (config.name == example::ExampleProtocol::protocolName) {
        const auto found = example.features.find(feature.name);
        // A feature counts as accepted only when it was negotiated with the very value that was
        // offered; the same name with another value is shown as refused.
        accepted = found != example.features.end() && found->second == feature.value;
      }
      line += separator + feature.name + "=" + feature.value + (accepted ? " accepted" : " refused");
      separator = ", ";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string featureText(const example::ExampleProtocol::Negotiated& negotiated) {
  if (negotiated.features.empty()) return "no features";
  std::vector<std::string> names;
  for (const auto& [name, value] : negotiated.features) names.push_back(name + "=" + value);
  // Sorting makes the text independent of the order in which the negotiated features are stored.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string serviceSummary(const example::EchoService::Counters& counters) {
  return Console::count(counters.echoes, "echo", "echoes") + ", " + Console::count(counters.receipts, "receipt", "receipts") +
         ", " + Console::count(counters.returned, "payload", "payloads") + " returned, " +
         Console::bytes(static_cast<double>(counters.payloadBytes)) + " received";
}

// ---------------------------------------------------------------------------------------------

ClientConnection::ClientConnection(Runtime& runtime, std::string command)
    : runtime_(runtime), command_(std::move(command)), events_(std::make_shared<Events>()) {
  // The events must be complete before a session exists, because the callbacks made from them may
  // run on another thread.
  events_->command = command_;
  session_ = Session::create(session::SessionType::Client, runtime_.pool(), "");
}

std::unique_ptr<ClientConnection> ClientConnection::connect(
    Runtime& runtime, const std::string& command, const common::EndPoint& endPoint,
    const std::vector<session::MessageProtocolConfig>& protocols) {
  // The lambda may capture the arguments by reference because privateOpen runs it before
  // returning.
  return privateOpen(runtime, command, protocols, [&endPoint, &protocols](ClientConnection& connection) {
    boost::optional<exchange::IDType> id;
    try {
      id = connection.session_->connect(endPoint, connection.privateOnTerminate(), connection.privateOnError(),
                                        protocols);
    } catch (const std::exception& e) {
      // The library's text of a refused connection names the endpoint twice and no reason; say
      // what it means, and keep a reason when there is one.
      const std::string text = e.what();
      const std::string refused = "Unable to connect to: " + endPoint.toNarrowString();
      const std::size_t at = text.find(refused);
      // A text without the expected phrase is some other failure; it goes on unchanged to
      // privateOpen, which wraps it in a ToolError.
      if (at == std::string::npos) throw;
      const std::size_t reason = text.find("\n Error: ", at);
      // The marker "\n Error: " is 9 characters long, so reason + 9 is where the reason itself
      // starts. A text ending in "\n Error: refused" yields "nobody listens on ENDPOINT
      // (refused)"; without the marker the parentheses are left out.
      throw ToolError("nobody listens on " + endPoint.toNarrowString() +
                      (reason == std::string::npos ? std::string() : " (" + text.substr(reason + 9) + ")"));
    }
    // A call that returns without throwing is not enough: both the identifier and the
    // serialization stream must be there, since the negotiation is read from that stream's
    // registry.
    if (!id || !connection.session_->serializationStream()) {
      throw ToolError("the server at " + endPoint.toNarrowString() + " did not complete the hello handshake");
    }
  });
}

std::unique_ptr<ClientConnection> ClientConnection::launch(Runtime& runtime, const std::string& command,
                                                           const foundation::core::process::command& program,
                                                           const std::vector<session::MessageProtocolConfig>& protocols) {
  return privateOpen(runtime, command, protocols, [&program, &protocols](ClientConnection& connection) {
    const bool ok = connection.session_->launchServer(program, foundation::core::process::context(),
                                                      connection.privateOnTerminate(), connection.privateOnError(),
                                                      protocols, false);
    if (!ok) throw ToolError("the child server " + program.name() + " did not complete the hello handshake");
  });
}

// The steps common to connect and launch. The object is private to this function until the attempt
// succeeds, so a caller sees either a connection with its partner name and setup time filled in or
// an exception. Being a template defined in a source file, it can be used only from here.
template <class Attempt>
std::unique_ptr<ClientConnection> ClientConnection::privateOpen(
    Runtime& runtime, const std::string& command, const std::vector<session::MessageProtocolConfig>& protocols,
    Attempt&& attempt) {
  std::unique_ptr<ClientConnection> connection(new ClientConnection(runtime, command));
  connection->offered_ = protocols;
  const auto start = Clock::now();
  try {
    attempt(*connection);
  } catch (const std::exception& e) {
    // A failed attempt leaves no monitor; the termination only settles the session's state.
    connection->finished_ = true;
    connection->session_->terminate(false).get();
    // A ToolError already has its final wording and is passed on as it is; any other standard
    // exception keeps only its text.
    if (dynamic_cast<const ToolError*>(&e) != nullptr) throw;
    throw ToolError(e.what());
  }
  connection->setupTime_ = Clock::now() - start;
  connection->partner_ = connection->session_->partnerName();
  // Comes last: from here on the error callback prints transport errors itself instead of leaving
  // them to the attempt's exception.
  connection->events_->connected = true;
  return connection;
}

Session::TerminateCallback ClientConnection::privateOnTerminate() const {
  // Captures the shared events and not `this`, so a callback that runs late never touches a
  // destroyed ClientConnection.
  return [events = events_] { events->ended = true; };
}

Session::ErrorCallback ClientConnection::privateOnError() const {
  return [events = events_](const common::TransportException& e) {
    // Failures of the connection attempt itself come back as its exception; print the rest.
    if (events->connected) Console::error(events->command, std::string("transport error: ") + e.what());
  };
}

// An exception must not leave a destructor, so a failed ending is only printed here. Call finish
// directly to receive the failure or the exit status.
ClientConnection::~ClientConnection() {
  if (finished_) return;
  try {
    finish();
  } catch (const std::exception& e) {
    Console::error(command_, std::string("ending the session failed: ") + e.what());
  }
}

example::ExampleProtocol::Negotiated ClientConnection::negotiated() const {
  const auto stream = session_->serializationStream();
  if (!stream) return {};
  return example::ExampleProtocol::negotiated(*stream->registry());
}

std::vector<std::string> ClientConnection::describeNegotiation() const {
  const auto stream = session_->serializationStream();
  if (!stream) return {};
  // The qualification is needed because the member function of the same name hides the free one.
  return tool::describeNegotiation(*stream->registry(), offered_);
}

// echo and send call this before transmitting anything, so a missing feature is reported at once
// and by name instead of showing up as a missing answer.
void ClientConnection::requireFeature(const std::string& feature) const {
  const example::ExampleProtocol::Negotiated negotiated = this->negotiated();
  if (!negotiated.installed()) {
    throw ToolError("the server does not speak the " + example::ExampleProtocol::protocolName + " protocol");
  }
  if (!negotiated.accepted(feature)) {
    throw ToolError("the server refused the feature " + feature + "=" + example::ExampleProtocol::on);
  }
}

Statistics ClientConnection::ping(std::uint64_t count, std::chrono::milliseconds interval, bool printEach) {
  Statistics rtt;
  rtt.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i) {
    // The pause lies between pings only: 3 pings with an interval of 1 s sleep twice, and the
    // sleep is not part of any round trip.
    if (i > 1) std::this_thread::sleep_for(interval);
    const std::string text = "ping " + std::to_string(i);
    const auto start = Clock::now();
    std::future<std::string> answer = session_->ping(text);
    std::string echoed;
    try {
      echoed = answer.get();  // the library bounds the wait (10 s)
    } catch (const std::exception& e) {
      const std::string where = " (ping " + std::to_string(i) + " of " + std::to_string(count) + ")";
      // When the terminate callback has already run, the ended session is the more useful
      // explanation than the library's own text.
      if (events_->ended) throw ToolError("the server ended the session" + where);
      throw ToolError(std::string(e.what()) + where);
    }
    const auto elapsed = Clock::now() - start;
    // Each ping carries its own number, so an answer that belongs to another ping is noticed here.
    if (echoed != text) throw ToolError("ping " + std::to_string(i) + " came back as '" + echoed + "'");
    rtt.add(elapsed);
    if (printEach) Console::line("  ping " + std::to_string(i) + ": " + Console::duration(elapsed));
  }
  return rtt;
}

std::string ClientConnection::echo(const std::string& text, const std::string& queue) {
  requireFeature(example::ExampleProtocol::echoFeature);
  std::future<std::string> reply = runtime_.exchange()->send<example::EchoReply>(
      boost::make_shared<const example::EchoRequest>(text), exchange::Address(partner_, queue));
  // The wait comes first because get alone would block without a limit; get then delivers the text
  // or rethrows a stored failure.
  if (reply.wait_for(answerTimeout) != std::future_status::ready) {
    throw ToolError("no echo within " + std::to_string(answerTimeout.count()) + " s from queue " + queue);
  }
  return reply.get();
}

namespace {

// The requests of a send run that still wait for their receipt, and what the receipts said.
// The reply handlers run on carrier threads; the sending thread waits on `changed`.
struct Window {
  std::mutex mutex;
  std::condition_variable changed;
  // Requests counted as sent whose reply handler has not run yet; the sender keeps this at or
  // below the window.
  std::uint64_t outstanding = 0;
  // Counts only correct receipts; a failed request lowers `outstanding` but leaves this unchanged.
  std::uint64_t completed = 0;
  std::uint64_t bytes = 0;
  // Keeps the first problem only; empty means none so far.
  std::string failure;
  Statistics latency;
};

}  // namespace

// Sliding-window sender: this thread takes a place in the window, registers a reply handler and
// submits, while the handlers give places back. `window` must be at least 1, since with 0 the
// first wait can never be satisfied and runs into the time limit. A `count` of 0 sends nothing and
// returns zero totals.
SendResult ClientConnection::send(const std::string& queue, std::uint64_t count, std::uint64_t size,
                                  std::uint64_t window, const std::string& label, bool plainProgress) {
  requireFeature(example::ExampleProtocol::receiptsFeature);
  // This local shares its name with the namespace; names such as exchange::Address still resolve,
  // because lookup before :: ignores variables.
  const auto exchange = runtime_.exchange();
  // One message for the whole run: it is immutable, and each write copies its bytes into the frame.
  const auto payload = boost::make_shared<const example::Payload>(std::string(size, 'x'));
  const exchange::Address destination(partner_, queue);
  const exchange::Address source(exchange->getName(), std::string(exchange::ExchangeApi::replyQueueName));
  // Shared with every reply handler, so a receipt that arrives after this function has thrown
  // still finds a valid window.
  const auto state = std::make_shared<Window>();
  state->latency.reserve(count);
  Progress progress(label, count, plainProgress);

  // Waits until `ready` holds; a time limit passing without any receipt is a failure.
  const auto waitUntil = [&state, &queue, count](std::unique_lock<std::mutex>& lock, auto ready) {
    while (!ready()) {
      // Remembering the count makes the time limit apply to progress, not to the whole run: each
      // correct receipt ends the wait and starts a new 15 s. A run of several minutes is fine as
      // long as no 15 s gap occurs.
      const std::uint64_t before = state->completed;
      if (!state->changed.wait_for(lock, answerTimeout, [&] { return ready() || state->completed != before; })) {
        throw ToolError("no receipt within " + std::to_string(answerTimeout.count()) + " s (" +
                        std::to_string(state->completed) + " of " + std::to_string(count) +
                        " acknowledged; is the echo service on queue " + queue + "?)");
      }
      if (!state->failure.empty()) throw ToolError("a payload was not acknowledged: " + state->failure);
    }
  };

  const auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < count; ++sent) {
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      waitUntil(lock, [&] { return state->outstanding < window; });
      // The place is taken before the handler is registered, so the handler's decrement can never
      // bring the unsigned counter below zero.
      ++state->outstanding;
      progress.update(state->completed, state->bytes);
    }
    // Taken after the wait for a free place, so the latency covers the request itself and not the
    // time spent queueing for the window.
    const auto sentAt = Clock::now();
    // The handler must be registered before the submit: the envelope needs the id, and a receipt
    // could otherwise arrive with nobody waiting for it.
    const exchange::IDType id = exchange->addPendingReply(
        [state, sentAt, size](const boost::shared_ptr<const exchange::Reply>& reply, std::exception_ptr failure) {
          const auto latency = Clock::now() - sentAt;
          // The cast yields null both for a missing reply and for a reply of another type, so the
          // check below covers both.
          const auto* receipt = dynamic_cast<const example::PayloadReceipt*>(reply.get());
          std::string problem;
          if (failure) {
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              problem = e.what();
            }
          } else if (receipt == nullptr) {
            problem = "the answer is not a PayloadReceipt";
          } else if (receipt->bytes() != size) {
            problem = "the receipt counts " + std::to_string(receipt->bytes()) + " bytes of " + std::to_string(size);
          }
          {
            // The problem text is built before the lock is taken, which keeps the time short
            // during which handlers and the sender block each other.
            const std::lock_guard<std::mutex> lock(state->mutex);
            --state->outstanding;
            if (problem.empty()) {
              ++state->completed;
              state->bytes += size;
              state->latency.add(latency);
            } else if (state->failure.empty()) {
              state->failure = problem;
            }
          }
          state->changed.notify_all();
        });
    try {
      exchange->submit(exchange::Envelope(payload, exchange::Routing(destination, source, id, true), 0));
    } catch (...) {
      // Nothing was submitted, so no receipt will come to use up the handler; it is withdrawn
      // before the exception leaves.
      exchange->removePendingReply(id);
      throw;
    }
  }
  SendResult result;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    // After the last submit up to `window` requests are still open; the elapsed time is taken only
    // once they are all answered.
    waitUntil(lock, [&] { return state->outstanding == 0; });
    result.elapsed = Clock::now() - start;
    result.envelopes = state->completed;
    result.bytes = state->bytes;
    result.latency = state->latency;
  }
  progress.finish(result.envelopes, result.bytes);
  return result;
}

SendResult ClientConnection::burst(const std::string& queue, std::uint64_t count, std::uint64_t size) {
  const auto exchange = runtime_.exchange();
  const auto inbox = example::Inbox::create();
  // The inbox must be registered before the first payload goes out, so that returning payloads
  // find their queue.
  if (!exchange->addQueue(example::Inbox::defaultQueueName, inbox)) {
    throw ToolError("queue " + example::Inbox::defaultQueueName + " is registered already");
  }
  // Removes the queue on every way out, including the exceptions below, so a later burst can
  // register it again. It refers to the local `exchange`, which is declared earlier and therefore
  // destroyed later.
  struct Unregister {
    const boost::shared_ptr<exchange::DefaultExchange>& exchange;
    ~Unregister() { exchange->removeQueue(example::Inbox::defaultQueueName); }
  } unregister{exchange};

  const auto payload = boost::make_shared<const example::Payload>(std::string(size, 'y'));
  const exchange::Address destination(partner_, queue);
  SendResult result;
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) exchange->send(payload, destination);
  // The time limit covers each single take, so it starts anew with every payload that comes back.
  // Latency stays empty because one-way payloads are not timed individually.
  while (result.envelopes < count) {
    const std::optional<exchange::Envelope> back =
        inbox->take(std::chrono::duration_cast<std::chrono::milliseconds>(answerTimeout));
    if (!back) {
      throw ToolError("only " + std::to_string(result.envelopes) + " of " + std::to_string(count) +
                      " payloads came back within " + std::to_string(answerTimeout.count()) + " s");
    }
    const auto* returned = dynamic_cast<const example::Payload*>(back->getMessage().get());
    if (returned == nullptr || returned->size() != size) throw ToolError("an unexpected message came back");
    ++result.envelopes;
    // Ten payloads of 1024 bytes thus count as 20480 bytes.
    result.bytes += 2 * size;  // out and back
  }
  result.elapsed = Clock::now() - start;
  return result;
}

bool ClientConnection::partnerEnded() const { return events_->ended; }

unsigned ClientConnection::finish() {
  // Set first, so that the destructor does not try again even if the termination throws.
  finished_ = true;
  events_->connected = false;  // errors of the end itself are not news
  return session_->terminate(false).get();
}

}  // namespace tool
