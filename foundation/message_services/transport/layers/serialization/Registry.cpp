#include "foundation/message_services/transport/layers/serialization/Registry.hpp"

#include <stdexcept>
#include <tuple>

namespace foundation::msg_svc::transport::layers::serialization {

Registry::Registry() {
  serializers_.reserve(reservedSerializers);
  byTag_.reserve(reservedSerializers);
  byType_.reserve(reservedSerializers);
  byTypeAddress_.reserve(reservedSerializers);
  installedProtocols_.reserve(reservedProtocols);
}

Registry::Registry(const Registry& other) : Registry() {
  closed_ = other.closed_;
  serializers_ = other.serializers_;
  byTag_.insert(other.byTag_.begin(), other.byTag_.end());
  byType_.insert(other.byType_.begin(), other.byType_.end());
  byTypeAddress_.insert(other.byTypeAddress_.begin(), other.byTypeAddress_.end());
  installedProtocols_.insert(other.installedProtocols_.begin(), other.installedProtocols_.end());
}

Registry::Registry(Registry&& other) noexcept
    : closed_(other.closed_),
      serializers_(std::move(other.serializers_)),
      byTag_(std::move(other.byTag_)),
      byType_(std::move(other.byType_)),
      byTypeAddress_(std::move(other.byTypeAddress_)),
      installedProtocols_(std::move(other.installedProtocols_)) {}

void Registry::insert(const std::shared_ptr<const SerializerBase>& serializer) {
  if (closed_) throw std::logic_error("Updates to closed serializer registry not supported.");
  if (!serializer) throw std::invalid_argument("Null serializer");

  const std::size_t position = serializers_.size();
  serializers_.push_back(serializer);
  auto tagEntry = byTag_.end();
  auto typeEntry = byType_.end();
  bool tagAdded = false;
  bool typeAdded = false;
  const auto rollBack = [&] {
    if (tagAdded) byTag_.erase(tagEntry);
    if (typeAdded) byType_.erase(typeEntry);
    serializers_.pop_back();
  };
  try {
    std::tie(tagEntry, tagAdded) = byTag_.try_emplace(serializer->tag(), position);
    std::tie(typeEntry, typeAdded) = byType_.try_emplace(std::type_index(serializer->type()), position);
    // Last, so that nothing can fail after it: a type that is new by name is new by address.
    if (tagAdded && typeAdded) byTypeAddress_.emplace(&serializer->type(), position);
  } catch (...) {
    rollBack();
    throw;
  }
  if (!tagAdded || !typeAdded) {
    rollBack();
    throw std::logic_error("Serializer registered twice.");
  }
}

Registry::Version Registry::installedProtocol(const std::string& name) const {
  const auto it = installedProtocols_.find(name);
  return it == installedProtocols_.end() ? notInstalledVersion : it->second;
}

void Registry::setInstalledProtocol(const std::string& name, const Version& version) {
  if (!installedProtocols_.try_emplace(name, version).second) {
    throw std::logic_error("message protocol installed twice");
  }
}

}  // namespace foundation::msg_svc::transport::layers::serialization
