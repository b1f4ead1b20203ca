#pragma once
// The session layer's own message protocol, "Session" version (1, 0): the hello, hello reply,
// error, terminate and ping messages plus the envelope routing. `init` registers it in the
// process's ProtocolRegistry; every connection then installs it into its serializer registry
// through `protocolInitializer` (by way of ProtocolRegistry::installProtocol).
//
// The host program calls `init` once before any session connects; the library never calls it.
// SessionProtocol has no state of its own: it only holds static members.
//
// Thread safety: `init` may be called from any thread; its body runs once per process
// (concurrent callers wait for the first; when the body throws, a later call runs it again).
// `protocolInitializer` works on the caller's registry, which must not be shared while it runs.

#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::serialization {
class Registry;
}

namespace foundation::msg_svc::transport::layers::session {

class SessionProtocol {
 public:
  static const std::string protocolName;                               ///< "Session"
  static const std::pair<unsigned int, unsigned int> protocolVersion;  ///< (1, 0)
  static const std::vector<FeatureRequest> supportedFeatures;          ///< none

  /// Registers the protocol and, when `softwareName` is not empty, the software description that
  /// hello messages announce. Runs once per process; later calls do nothing, whatever their
  /// arguments. A "Session" protocol registered by another path makes it throw
  /// std::logic_error "Message protocol registered more than once" (the next call tries again).
  static void init(const std::string& softwareName, const std::string& softwareVersion);

  /// The protocol initializer: for exactly (1, 0) inserts the routing, hello, hello reply, error,
  /// terminate and ping serializers (in this order) and answers (1, 0); for any other version
  /// changes nothing and answers (65535, 65535). The accepted features are not used. A failing
  /// insertion throws the registry's std::logic_error; serializers inserted before it stay.
  static std::pair<unsigned int, unsigned int> protocolInitializer(
      const std::shared_ptr<serialization::Registry>& registry,
      const std::pair<unsigned int, unsigned int>& requestedVersion,
      const std::unordered_map<std::string, std::string>& acceptedFeatures);

  /// The configuration getter: a copy of supportedFeatures.
  static std::vector<FeatureRequest> getConfiguration();
};

}  // namespace foundation::msg_svc::transport::layers::session
