#pragma once
// TransportMonitor: the actor that owns one live connection after the hello handshake. Every
// session message addressed to a connection (hello, hello reply, ping, error, terminate, and the
// monitor's local requests to itself) reaches it through its actor queue and is handed to the
// `operator()` overload for the message's type; each overload returns the reply to send back to
// the requester, or null for none.
//
// The negotiation of message protocols and features is three static functions without state of
// their own: `resolveProtocolRequests` and `resolveFeatures` (server side), and
// `handleProtocolResolutions` (client side). They work on the serializer registry they are given
// and on the process's ProtocolRegistry.
//
// Ownership: always held by boost::shared_ptr (the form in which the exchange's actor queue holds
// its actor); not copyable.
//
// Thread safety: the handlers run only on the monitor's thread, one message at a time. The static
// negotiation functions may run on any thread; the registry they are given must not be shared
// with another thread while they run (callers work on a private copy and publish it afterwards).

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "foundation/message_services/transport/layers/session/FeatureResolution.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolResolution.hpp"
#include "platform/exchange/Reply.hpp"
#include "platform/exchange/Routing.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

class HelloMessage;
class HelloReply;
class PingMessage;
class StartPingMessage;
class ErrorMessage;
class StartTerminationMessage;
class TerminateMessage;
class CancelMessage;

class TransportMonitor {
 public:
  using ReplyPtr = boost::shared_ptr<const exchange::Reply>;
  /// Feature name to accepted feature value.
  using AcceptedFeatures = std::unordered_map<std::string, std::string>;

  TransportMonitor(const TransportMonitor&) = delete;
  TransportMonitor& operator=(const TransportMonitor&) = delete;

  // --- Handlers: run on the monitor thread, called through the messages' dispatch. ---

  /// Server: negotiates the offered protocols, starts carrying traffic and answers the hello.
  ReplyPtr operator()(const HelloMessage& message, const exchange::Routing& routing);
  /// Client: installs the protocols the server resolved and starts carrying traffic.
  ReplyPtr operator()(const HelloReply& message, const exchange::Routing& routing);
  /// A probe from the partner (answered) or the partner's answer to one of ours.
  ReplyPtr operator()(const PingMessage& message, const exchange::Routing& routing);
  /// Local request: sends a probe to the partner and remembers its promise.
  ReplyPtr operator()(const StartPingMessage& message, const exchange::Routing& routing);
  /// An error report, from the partner or from this process.
  ReplyPtr operator()(const ErrorMessage& message, const exchange::Routing& routing);
  /// Local request: starts the orderly termination.
  ReplyPtr operator()(const StartTerminationMessage& message, const exchange::Routing& routing);
  /// The partner's termination message: answers or finishes the termination.
  ReplyPtr operator()(const TerminateMessage& message, const exchange::Routing& routing);
  /// Local request: ends this side at once.
  ReplyPtr operator()(const CancelMessage& message, const exchange::Routing& routing);

  // --- Negotiation ---

  /// Server side: decides every request in order and installs the accepted protocols into
  /// `registry`. A protocol unknown to the ProtocolRegistry comes back as (name, (65535, 65535),
  /// no feature resolutions); a request for version (65535, 65535), and a protocol whose
  /// initializer installs nothing, come back not at all; an installed one as (name, installed
  /// version, its feature resolutions). std::logic_error "Incompatible message protocol versions
  /// requested" (the registry holds the protocol at another version) and whatever an initializer
  /// or configuration getter throws leave the function; what was installed before stays.
  static std::vector<MessageProtocolResolution> resolveProtocolRequests(
      const std::vector<MessageProtocolConfig>& requests, const std::shared_ptr<serialization::Registry>& registry);

  /// Decides the requested features of one protocol against the locally supported ones (several
  /// supported entries may share a name, each naming one acceptable value). Answers one
  /// resolution per decision, in request order, each carrying the requested value as its message,
  /// and the accepted features (the first accepted value of a name wins).
  static std::pair<std::vector<FeatureResolution>, AcceptedFeatures> resolveFeatures(
      const std::vector<FeatureRequest>& requested, const std::vector<FeatureRequest>& supported);

  /// Client side: installs each resolved protocol (those with a version other than
  /// (65535, 65535)) into `registry` at the resolved version, with the features the server
  /// accepted. A protocol its initializer refuses stays uninstalled without a report; the
  /// version conflict of resolveProtocolRequests and initializer failures leave the function.
  static void handleProtocolResolutions(const std::vector<MessageProtocolResolution>& resolutions,
                                        const std::shared_ptr<serialization::Registry>& registry);
};

}  // namespace foundation::msg_svc::transport::layers::session
