/*
 * Keeps one process-wide table of protocol initializers by name and uses it to install a protocol
 * into a serialization registry. `lock_` guards the table and the software description, and
 * `generation_` moves on with each change of the table, but not of the description. The getters
 * copy under the lock, so `installProtocol` runs an initializer without holding it.
 */
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"

#include "platform/core/diag/Terminate.hpp"

#include <stdexcept>

namespace foundation::msg_svc::transport::layers::session {

std::shared_ptr<ProtocolRegistry> ProtocolRegistry::getRegistry() {
  // A function-local static: its initialisation is safe against concurrent first calls.
  static const std::shared_ptr<ProtocolRegistry> instance(new ProtocolRegistry());
  // A holder of this reference keeps the instance alive even after the static itself is destroyed
  // at exit.
  return instance;
}

void ProtocolRegistry::registerProtocolInitializer(const std::string& name, const ProtocolInitializer& initializer,
                                                   const ConfigurationGetter& configurationGetter) {
  std::lock_guard guard(lock_);
  // `try_emplace` leaves an existing entry untouched, so a second registration throws with the
  // first still in force and the generation unchanged.
  if (!protocols_.try_emplace(name, initializer, configurationGetter).second) {
    throw std::logic_error("Message protocol registered more than once");
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void ProtocolRegistry::releaseProtocolInitializer(const std::string& name) noexcept {
  std::lock_guard guard(lock_);
  // Releasing an unknown name does nothing and does not move the generation.
  if (protocols_.erase(name) != 0) generation_.fetch_add(1, std::memory_order_acq_rel);
}

bool ProtocolRegistry::exists(const std::string& name) const {
  std::lock_guard guard(lock_);
  return protocols_.contains(name);
}

ProtocolRegistry::ProtocolInitializer ProtocolRegistry::getProtocolInitializer(const std::string& name) const {
  std::lock_guard guard(lock_);
  const auto found = protocols_.find(name);
  // An unknown name gives an empty function, which the caller must test before calling. A copy is
  // returned, so it stays usable if the name is released meanwhile.
  return found == protocols_.end() ? ProtocolInitializer() : found->second.first;
}

ProtocolRegistry::ConfigurationGetter ProtocolRegistry::getConfigurationGetter(const std::string& name) const {
  std::lock_guard guard(lock_);
  const auto found = protocols_.find(name);
  return found == protocols_.end() ? ConfigurationGetter() : found->second.second;
}

void ProtocolRegistry::setSoftwareDescription(const std::string& name, const std::string& version) {
  std::lock_guard guard(lock_);
  softwareName_ = name;
  softwareVersion_ = version;
}

std::string ProtocolRegistry::softwareName() const {
  std::lock_guard guard(lock_);
  // Returned by value, since a reference would be read after the lock is gone.
  return softwareName_;
}

std::string ProtocolRegistry::softwareVersion() const {
  std::lock_guard guard(lock_);
  return softwareVersion_;
}

ProtocolRegistry::Version ProtocolRegistry::installProtocol(
    const std::string& name, const Version& requestedVersion, const std::shared_ptr<serialization::Registry>& registry,
    std::unordered_map<std::string, std::string> acceptedFeatures) {
  FOUNDATION_ASSERT(static_cast<bool>(registry));
  const Version installed = registry->installedProtocol(name);
  // Installing again at the same version is harmless: the initializer does not run and the
  // features are ignored. With (1, 0) installed, asking for (1, 0) returns it, and asking for (1,
  // 1) throws.
  if (installed == requestedVersion) return installed;
  if (installed != serialization::Registry::notInstalledVersion)
    throw std::logic_error("Incompatible message protocol versions requested");

  const ProtocolInitializer initializer = getRegistry()->getProtocolInitializer(name);
  // An unregistered protocol is answered by value, not by an exception, and nothing is recorded.
  if (!initializer) return serialization::Registry::notInstalledVersion;

  const Version result = initializer(registry, requestedVersion, acceptedFeatures);
  // Recorded only after success, so a failed or throwing initializer leaves the name free for
  // another try. The initializer's answer is stored, not the request: if (1, 2) is asked for and
  // (1, 1) results, (1, 1) counts in later calls.
  if (result != serialization::Registry::notInstalledVersion) registry->setInstalledProtocol(name, result);
  return result;
}

}  // namespace foundation::msg_svc::transport::layers::session
