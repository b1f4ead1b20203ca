// The monitor's negotiation of message protocols and features.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"

#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"

#include <algorithm>
#include <map>

namespace foundation::msg_svc::transport::layers::session {

// Negotiates message protocols in both directions. On the answering side, requests are matched
// against the process-wide ProtocolRegistry, installed into the caller's serialization registry
// and turned into resolutions. On the receiving side, such resolutions are read back and the same
// installProtocol call is made with the features marked success. Both sides therefore hand the
// initializer a map of accepted features, built by resolveFeatures here and from the resolution's
// feature list there.
std::vector<MessageProtocolResolution> TransportMonitor::resolveProtocolRequests(
    const std::vector<MessageProtocolConfig>& requests, const std::shared_ptr<serialization::Registry>& registry) {
  const std::shared_ptr<ProtocolRegistry> protocols = ProtocolRegistry::getRegistry();
  std::vector<MessageProtocolResolution> resolutions;
  resolutions.reserve(requests.size());
  for (const MessageProtocolConfig& request : requests) {
    const ProtocolRegistry::ConfigurationGetter getter = protocols->getConfigurationGetter(request.name);
    if (!getter) {
      // An unknown protocol is still answered, with notInstalledVersion and no features;
      // privateInstallResolutions skips such an entry.
      resolutions.emplace_back(request.name, serialization::Registry::notInstalledVersion,
                               std::vector<FeatureResolution>());
      continue;
    }
    auto [featureResolutions, accepted] = resolveFeatures(request.features, getter());
    if (request.version == serialization::Registry::notInstalledVersion) continue;
    const auto installed =
        ProtocolRegistry::installProtocol(request.name, request.version, registry, std::move(accepted));
    if (installed != serialization::Registry::notInstalledVersion) {
      // The answer carries the version installProtocol returned, not the one requested.
      resolutions.emplace_back(request.name, installed, std::move(featureResolutions));
    }
  }
  return resolutions;
}

// Judges each requested feature by name first, then by exact value, and returns the verdicts in
// request order together with the accepted name-value pairs.
std::pair<std::vector<FeatureResolution>, TransportMonitor::AcceptedFeatures> TransportMonitor::resolveFeatures(
    const std::vector<FeatureRequest>& requested, const std::vector<FeatureRequest>& supported) {
  // A multimap, because one feature name may be listed with several supported values. It points
  // into `supported`, so it must not outlive that vector; the results hold no such pointers.
  std::multimap<std::string, const std::string*> supportedValues;
  for (const FeatureRequest& feature : supported) supportedValues.emplace(feature.name, &feature.value);

  std::vector<FeatureResolution> resolutions;
  AcceptedFeatures accepted;
  for (const FeatureRequest& request : requested) {
    const bool required = request.handling == FeatureHandling::required;
    const auto [first, last] = supportedValues.equal_range(request.name);
    if (first == last) {
      // An unknown feature with undefined handling gets no verdict at all, but a known name with a
      // wrong value is still reported below, as a warning.
      if (request.handling == FeatureHandling::undefined) continue;
      resolutions.emplace_back(request.name, request.value,
                               required ? ResolutionStatus::unsupportedError : ResolutionStatus::unsupportedWarning);
      continue;
    }
    bool matched = false;
    for (auto entry = first; entry != last; ++entry) {
      if (*entry->second != request.value) continue;
      matched = true;
      resolutions.emplace_back(request.name, request.value, ResolutionStatus::success);
      // try_emplace keeps the first value: if x=1 and x=2 are both requested and supported, both
      // resolve as success but only x=1 is accepted.
      accepted.try_emplace(request.name, request.value);
    }
    if (!matched) {
      // With x=1 and x=2 supported, a request for x=3 ends here: invalidValueError if required,
      // otherwise invalidValueWarning.
      resolutions.emplace_back(request.name, request.value,
                               required ? ResolutionStatus::invalidValueError : ResolutionStatus::invalidValueWarning);
    }
  }
  return {std::move(resolutions), std::move(accepted)};
}

void TransportMonitor::handleProtocolResolutions(const std::vector<MessageProtocolResolution>& resolutions,
                                                 const std::shared_ptr<serialization::Registry>& registry) {
  // The null pointer turns off the filter by offered names.
  privateInstallResolutions(resolutions, registry, nullptr);
}

void TransportMonitor::handleProtocolResolutions(const std::vector<MessageProtocolResolution>& resolutions,
                                                 const std::shared_ptr<serialization::Registry>& registry,
                                                 const std::vector<MessageProtocolConfig>& offered) {
  privateInstallResolutions(resolutions, registry, &offered);
}

void TransportMonitor::privateInstallResolutions(const std::vector<MessageProtocolResolution>& resolutions,
                                                 const std::shared_ptr<serialization::Registry>& registry,
                                                 const std::vector<MessageProtocolConfig>* offered) {
  for (const MessageProtocolResolution& resolution : resolutions) {
    // Resolutions for names that were not offered are ignored, so an empty offer installs nothing.
    // Only names are compared, not versions.
    if (offered && std::none_of(offered->begin(), offered->end(), [&resolution](const MessageProtocolConfig& config) {
          return config.name == resolution.name;
        })) {
      continue;
    }
    AcceptedFeatures accepted;
    for (const FeatureResolution& feature : resolution.resolutions) {
      // For a success, the message field holds the agreed value, as resolveFeatures fills it;
      // other verdicts never reach the initializer.
      if (feature.status == ResolutionStatus::success) accepted.try_emplace(feature.name, feature.message);
    }
    if (resolution.version == serialization::Registry::notInstalledVersion) continue;
    // The initializer decides from the accepted features whether it can install the protocol;
    // a refusal needs no report here.
    ProtocolRegistry::installProtocol(resolution.name, resolution.version, registry, std::move(accepted));
  }
}

}  // namespace foundation::msg_svc::transport::layers::session
