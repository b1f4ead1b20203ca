/*
 * Ties the example messages to the session layer's negotiation. registerProtocol hands the
 * process-wide registry an initializer and the list of supported features. When the initializer
 * runs for a connection, it checks the requested version and fills that connection's serializer
 * registry according to the accepted features. The payload serializer keeps the accepted map, and
 * negotiated later reads the outcome back from there, so no state is held in this class.
 */
#include "examples/protocol/ExampleProtocol.hpp"

#include "examples/protocol/EchoReply.hpp"
#include "examples/protocol/EchoRequest.hpp"
#include "examples/protocol/JsonMessageSerializer.hpp"
#include "examples/protocol/PayloadReceipt.hpp"
#include "examples/protocol/PayloadSerializer.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"

namespace example {

const std::string ExampleProtocol::protocolName = "Example";
const ExampleProtocol::Version ExampleProtocol::protocolVersion{1, 0};
const std::string ExampleProtocol::echoFeature = "echo";
const std::string ExampleProtocol::receiptsFeature = "receipts";
const std::string ExampleProtocol::on = "on";

std::vector<session::FeatureRequest> ExampleProtocol::defaultFeatures() {
  // The handling of a supported entry is not looked at by the negotiation; "optional" reads well.
  return {session::FeatureRequest(echoFeature, on, session::FeatureHandling::optional),
          session::FeatureRequest(receiptsFeature, on, session::FeatureHandling::optional)};
}

void ExampleProtocol::registerProtocol(std::vector<session::FeatureRequest> supported) {
  // The lambda owns the list and returns a copy on each call, so the one registration can be asked
  // repeatedly.
  session::ProtocolRegistry::getRegistry()->registerProtocolInitializer(
      protocolName, &ExampleProtocol::protocolInitializer,
      [supported = std::move(supported)] { return supported; });
}

void ExampleProtocol::releaseProtocol() {
  session::ProtocolRegistry::getRegistry()->releaseProtocolInitializer(protocolName);
}

ExampleProtocol::Version ExampleProtocol::protocolInitializer(
    const std::shared_ptr<serialization::Registry>& registry, const Version& requestedVersion,
    const std::unordered_map<std::string, std::string>& acceptedFeatures) {
  // Only the major number is compared: 1.7 passes and is answered with 1.0, while 2.0 is refused
  // before anything enters the registry.
  if (requestedVersion.first != protocolVersion.first) return serialization::Registry::notInstalledVersion;
  // Presence in the map is not enough; the value has to be exactly "on".
  const auto isOn = [&acceptedFeatures](const std::string& name) {
    const auto found = acceptedFeatures.find(name);
    return found != acceptedFeatures.end() && found->second == on;
  };
  // Inserted whatever the features are, also because negotiated finds the accepted map through
  // this serializer.
  registry->insert(std::make_shared<const PayloadSerializer>(acceptedFeatures));
  // Request and reply go in together, since an exchange needs both to cross the connection.
  if (isOn(echoFeature)) {
    registry->insert(std::make_shared<const JsonMessageSerializer<EchoRequest>>());
    registry->insert(std::make_shared<const JsonMessageSerializer<EchoReply>>());
  }
  if (isOn(receiptsFeature)) registry->insert(std::make_shared<const JsonMessageSerializer<PayloadReceipt>>());
  return protocolVersion;
}

session::MessageProtocolConfig ExampleProtocol::offer(std::vector<session::FeatureRequest> features,
                                                      Version version) {
  return session::MessageProtocolConfig(protocolName, version, features);
}

// Differs from defaultFeatures in one point: receipts is required here, not optional.
session::MessageProtocolConfig ExampleProtocol::defaultOffer() {
  return offer({session::FeatureRequest(echoFeature, on, session::FeatureHandling::optional),
                session::FeatureRequest(receiptsFeature, on, session::FeatureHandling::required)});
}

ExampleProtocol::Negotiated ExampleProtocol::negotiated(const serialization::Registry& registry) {
  Negotiated result;
  result.version = registry.installedProtocol(protocolName);
  // Without a PayloadSerializer in the registry the feature map stays empty.
  if (const auto payload = registry.find<PayloadSerializer>(PayloadSerializer::frameTag)) {
    result.features = payload->acceptedFeatures();
  }
  return result;
}

}  // namespace example
