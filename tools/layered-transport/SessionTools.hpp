#pragma once
// The client side of the tool: one connected session with its callbacks, and the things the
// subcommands do with it — show the negotiation, ping, echo, send payloads and wait for their
// receipts, post a burst and count what comes back, and end the session in order.
//
//   ClientConnection::connect(...) or ::launch(...)   blocks until the hello handshake is over
//     ├─ describeNegotiation()   the protocols and features the connection ended up with
//     ├─ ping() / echo() / send() / burst()
//     └─ finish()                terminate, wait (the library bounds the wait), child's status
//
// The connection's callbacks run on the session's monitor thread; they only record what happened
// (the partner ended the session, transport errors) and print errors once the session is up.
//
// Thread safety: a ClientConnection is used by the main thread only.

#include "tools/layered-transport/Runtime.hpp"
#include "tools/layered-transport/Statistics.hpp"

#include "examples/protocol/EchoService.hpp"
#include "examples/protocol/ExampleProtocol.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/exchange/IDType.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace foundation::core::process {
class command;
}
namespace foundation::msg_svc::transport::layers::session {
class Session;
}
namespace foundation::msg_svc::transport::layers::serialization {
class Registry;
}

namespace tool {

/// How long the tool waits for one answer (a receipt, an echo, a returned payload) before it
/// gives up with a ToolError.
inline constexpr std::chrono::seconds answerTimeout{15};

struct SendResult {
  std::uint64_t envelopes = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds elapsed{};
  Statistics latency;

  /// "1000 envelopes of 4.0 KiB in 0.21 s: 4761 envelopes/s, 18.6 MiB/s"
  std::string throughputLine(std::uint64_t size) const;
};

/// The lines that show what a connection negotiated: one per offered protocol, with its
/// installed version (or "not installed") and each offered feature "accepted" or "refused".
std::vector<std::string> describeNegotiation(const foundation::msg_svc::transport::layers::serialization::Registry& registry,
                                             const std::vector<session::MessageProtocolConfig>& offered);

/// The example protocol's features as a short text: "echo=on, receipts=on" or "no features".
std::string featureText(const example::ExampleProtocol::Negotiated& negotiated);

/// What an echo service did: "2 echoes, 200 receipts, 0 payloads returned, 1.6 MiB received".
std::string serviceSummary(const example::EchoService::Counters& counters);

class ClientConnection {
 public:
  /// Connects to `endPoint` offering `protocols`. ToolError with the library's text on failure.
  static std::unique_ptr<ClientConnection> connect(Runtime& runtime, const std::string& command,
                                                   const common::EndPoint& endPoint,
                                                   const std::vector<session::MessageProtocolConfig>& protocols);
  /// Starts `program` as a child server over an inherited socket. ToolError on failure.
  static std::unique_ptr<ClientConnection> launch(Runtime& runtime, const std::string& command,
                                                  const foundation::core::process::command& program,
                                                  const std::vector<session::MessageProtocolConfig>& protocols);
  /// Ends the session if `finish` was not called.
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  const std::shared_ptr<session::Session>& session() const { return session_; }
  /// The partner's exchange name as the session addresses it.
  const std::string& partner() const { return partner_; }
  std::chrono::nanoseconds setupTime() const { return setupTime_; }
  /// The connection's serializer registry's view of the example protocol.
  example::ExampleProtocol::Negotiated negotiated() const;
  std::vector<std::string> describeNegotiation() const;
  /// Throws ToolError unless the example protocol was installed with `feature`.
  void requireFeature(const std::string& feature) const;

  /// `count` pings, `interval` apart; each round trip is printed when `printEach`.
  Statistics ping(std::uint64_t count, std::chrono::milliseconds interval, bool printEach);
  /// One EchoRequest to the echo service; the reply's text.
  std::string echo(const std::string& text, const std::string& queue);
  /// `count` payloads of `size` bytes to `queue` as requests, at most `window` unanswered, with a
  /// progress display labelled `label`; waits for every receipt.
  SendResult send(const std::string& queue, std::uint64_t count, std::uint64_t size, std::uint64_t window,
                  const std::string& label, bool plainProgress = true);
  /// `count` one-way payloads of `size` bytes to the echo service, which posts each back to this
  /// process's inbox; waits until all have come back.
  SendResult burst(const std::string& queue, std::uint64_t count, std::uint64_t size);

  /// Terminates the session in order and waits; the launched child's exit status, or 0.
  unsigned finish();
  /// Whether the partner ended the session (or the connection broke) before `finish`.
  bool partnerEnded() const;

 private:
  struct Events;
  ClientConnection(Runtime& runtime, std::string command);
  // Makes a connection and runs `attempt(connection)` on it; any failure becomes a ToolError.
  template <class Attempt>
  static std::unique_ptr<ClientConnection> privateOpen(Runtime& runtime, const std::string& command,
                                                       const std::vector<session::MessageProtocolConfig>& protocols,
                                                       Attempt&& attempt);
  std::function<void()> privateOnTerminate() const;
  std::function<void(const common::TransportException&)> privateOnError() const;

  Runtime& runtime_;
  const std::string command_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<session::Session> session_;
  std::string partner_;
  std::vector<session::MessageProtocolConfig> offered_;
  std::chrono::nanoseconds setupTime_{};
  bool finished_ = false;
};

}  // namespace tool
