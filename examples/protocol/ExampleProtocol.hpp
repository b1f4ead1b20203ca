#pragma once
// The example application protocol, "Example" version (1, 0): a Payload of opaque bytes, an
// EchoRequest answered by an EchoReply, and a PayloadReceipt that acknowledges a Payload sent as
// a request. It registers itself in the process's ProtocolRegistry exactly as any caller's own
// protocol would (`registerProtocol`), and a client offers it in `Session::connect` with `offer`.
//
// Versions: the initializer accepts any requested 1.x and installs 1.0 (the version that the
// server answers and the client then installs too); any other major version is refused.
//
// Features (name = value), decided by the hello negotiation against `supportedFeatures`:
//   echo = on      the EchoRequest / EchoReply pair is installed
//   receipts = on  the PayloadReceipt reply is installed, so payloads can be acknowledged
// A refused feature leaves its serializers out of the connection's registry: such messages then
// fail to cross the connection instead of reaching a partner that cannot read them. Payloads
// always travel.
//
// Thread safety: every static member may be called from any thread. `registerProtocol` and
// `releaseProtocol` change process-wide state; call them at start-up and at the end.

#include "examples/protocol/Namespaces.hpp"
#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::serialization {
class Registry;
}

namespace example {

class ExampleProtocol {
 public:
  using Version = std::pair<unsigned int, unsigned int>;

  static const std::string protocolName;  ///< "Example"
  static const Version protocolVersion;   ///< (1, 0)
  static const std::string echoFeature;      ///< "echo"
  static const std::string receiptsFeature;  ///< "receipts"
  static const std::string on;               ///< "on", the value of both features

  /// What a connection ended up with: the installed version ((65535, 65535): not installed) and
  /// the accepted features, name to value.
  struct Negotiated {
    Version version{0xFFFFu, 0xFFFFu};
    std::unordered_map<std::string, std::string> features;

    bool installed() const { return version.first != 0xFFFFu; }
    bool accepted(const std::string& feature) const { return features.count(feature) != 0; }
  };

  /// echo = on and receipts = on.
  static std::vector<session::FeatureRequest> defaultFeatures();

  /// Registers the protocol in the process's ProtocolRegistry with the features this process
  /// supports. Throws std::logic_error "Message protocol registered more than once" when it is
  /// registered already.
  static void registerProtocol(std::vector<session::FeatureRequest> supported = defaultFeatures());
  /// Removes the registration (never throws).
  static void releaseProtocol();

  /// The protocol initializer (see the version and feature rules above).
  static Version protocolInitializer(const std::shared_ptr<serialization::Registry>& registry,
                                     const Version& requestedVersion,
                                     const std::unordered_map<std::string, std::string>& acceptedFeatures);

  /// A client's offer of the protocol at `version` with `features`.
  static session::MessageProtocolConfig offer(std::vector<session::FeatureRequest> features,
                                              Version version = protocolVersion);
  /// The usual offer: echo optional, receipts required.
  static session::MessageProtocolConfig defaultOffer();

  /// What the protocol's installation recorded in a connection's registry.
  static Negotiated negotiated(const serialization::Registry& registry);
};

}  // namespace example
