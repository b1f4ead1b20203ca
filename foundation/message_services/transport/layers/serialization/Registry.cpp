#include "foundation/message_services/transport/layers/serialization/Registry.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace foundation::msg_svc::transport::layers::serialization {

namespace {

// The first entry of a table sorted by key whose key is not less than `key`.
template <class Table, class Key>
auto lowerBound(Table& table, const Key& key) {
  return std::lower_bound(table.begin(), table.end(), key,
                          [](const auto& entry, const Key& k) { return std::less<>()(entry.first, k); });
}

template <class Table, class Key>
const std::size_t* findIn(const Table& table, const Key& key) {
  const auto it = lowerBound(table, key);
  return it != table.end() && it->first == key ? &it->second : nullptr;
}

// Room for one more entry, growing geometrically.
template <class Vector>
void makeRoom(Vector& vector) {
  if (vector.size() == vector.capacity()) vector.reserve(std::max(2 * vector.size(), Registry::reservedSerializers));
}

}  // namespace

Registry::Registry() {
  serializers_.reserve(reservedSerializers);
  byTag_.reserve(reservedSerializers);
  byType_.reserve(reservedSerializers);
  byTypeAddress_.reserve(reservedSerializers);
  installedProtocols_.reserve(reservedProtocols);
}

Registry::Registry(const Registry& other) : Registry() {
  // Into the reserved room, so that the installations that usually follow a copy fit.
  closed_ = other.closed_;
  serializers_ = other.serializers_;
  byTag_ = other.byTag_;
  byType_ = other.byType_;
  byTypeAddress_ = other.byTypeAddress_;
  installedProtocols_ = other.installedProtocols_;
}

const std::size_t* Registry::privateFindTag(std::string_view tag) const { return findIn(byTag_, tag); }

const std::size_t* Registry::privateFindType(std::type_index type) const { return findIn(byType_, type); }

const std::size_t* Registry::privateFindTypeAddress(const std::type_info* type) const {
  return findIn(byTypeAddress_, type);
}

void Registry::insert(const std::shared_ptr<const SerializerBase>& serializer) {
  if (closed_) throw std::logic_error("Updates to closed serializer registry not supported.");
  if (!serializer) throw std::invalid_argument("Null serializer");

  const std::string_view tag = serializer->tag();
  const std::type_index type(serializer->type());
  const std::type_info* const address = &serializer->type();
  // Each table is searched once; the places are kept as offsets, since making room may move them.
  const auto tagAt = lowerBound(byTag_, tag);
  const auto typeAt = lowerBound(byType_, type);
  if ((tagAt != byTag_.end() && tagAt->first == tag) || (typeAt != byType_.end() && typeAt->first == type)) {
    throw std::logic_error("Serializer registered twice.");
  }
  const auto tagOffset = tagAt - byTag_.begin();
  const auto typeOffset = typeAt - byType_.begin();
  const auto addressOffset = lowerBound(byTypeAddress_, address) - byTypeAddress_.begin();
  // Room first, so that nothing can fail once the first table has changed: a type that is new
  // by name is new by address.
  const std::size_t position = serializers_.size();
  makeRoom(serializers_);
  makeRoom(byTag_);
  makeRoom(byType_);
  makeRoom(byTypeAddress_);
  serializers_.push_back(serializer);
  byTag_.emplace(byTag_.begin() + tagOffset, tag, position);
  byType_.emplace(byType_.begin() + typeOffset, type, position);
  byTypeAddress_.emplace(byTypeAddress_.begin() + addressOffset, address, position);
}

Registry::Version Registry::installedProtocol(const std::string& name) const {
  for (const auto& [installed, version] : installedProtocols_) {
    if (installed == name) return version;
  }
  return notInstalledVersion;
}

void Registry::setInstalledProtocol(const std::string& name, const Version& version) {
  for (const auto& entry : installedProtocols_) {
    if (entry.first == name) throw std::logic_error("message protocol installed twice");
  }
  installedProtocols_.emplace_back(name, version);
}

}  // namespace foundation::msg_svc::transport::layers::serialization
