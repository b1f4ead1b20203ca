#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloReplySerializer.hpp"
#include "foundation/message_services/transport/layers/session/PingMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessageSerializer.hpp"

#include <atomic>
#include <mutex>

namespace foundation::msg_svc::transport::layers::session {

const std::string SessionProtocol::protocolName = "Session";
const std::pair<unsigned int, unsigned int> SessionProtocol::protocolVersion{1, 0};
const std::vector<FeatureRequest> SessionProtocol::supportedFeatures{};

void SessionProtocol::init(const std::string& softwareName, const std::string& softwareVersion) {
  // Once per process; concurrent callers wait for the first, and a body that throws leaves the
  // registration to the next call. (std::call_once promises the same, but its exceptional path is
  // unreliable on some platforms and under the thread sanitizer, so the lock is spelt out.)
  static std::atomic<bool> done{false};
  static std::mutex mutex;
  if (done.load(std::memory_order_acquire)) return;
  std::lock_guard guard(mutex);
  if (done.load(std::memory_order_relaxed)) return;
  const std::shared_ptr<ProtocolRegistry> registry = ProtocolRegistry::getRegistry();
  if (!softwareName.empty()) registry->setSoftwareDescription(softwareName, softwareVersion);
  registry->registerProtocolInitializer(protocolName, &SessionProtocol::protocolInitializer,
                                        &SessionProtocol::getConfiguration);
  done.store(true, std::memory_order_release);
}

std::pair<unsigned int, unsigned int> SessionProtocol::protocolInitializer(
    const std::shared_ptr<serialization::Registry>& registry,
    const std::pair<unsigned int, unsigned int>& requestedVersion,
    const std::unordered_map<std::string, std::string>&) {
  if (requestedVersion != protocolVersion) return serialization::Registry::notInstalledVersion;
  // Serializers are immutable: every connection's registry shares one set, made on first use.
  static const std::shared_ptr<const serialization::SerializerBase> serializers[] = {
      std::make_shared<const serialization::RoutingSerializer>(), std::make_shared<const HelloMessageSerializer>(),
      std::make_shared<const HelloReplySerializer>(),             std::make_shared<const ErrorMessageSerializer>(),
      std::make_shared<const TerminateMessageSerializer>(),       std::make_shared<const PingMessageSerializer>()};
  for (const auto& serializer : serializers) registry->insert(serializer);
  return protocolVersion;
}

std::vector<FeatureRequest> SessionProtocol::getConfiguration() { return supportedFeatures; }

}  // namespace foundation::msg_svc::transport::layers::session
