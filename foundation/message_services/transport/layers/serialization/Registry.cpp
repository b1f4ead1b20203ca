#include "foundation/message_services/transport/layers/serialization/Registry.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace foundation::msg_svc::transport::layers::serialization {

namespace {

// The order of the tag table: by length, then by bytes.
struct TagLess {
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() != b.size() ? a.size() < b.size() : a.compare(b) < 0;
  }
};

// The first entry of a table sorted by key whose key is not less than `key`.
template <class Less = std::less<>, class Table, class Key>
auto lowerBound(Table& table, const Key& key) {
  return std::lower_bound(table.begin(), table.end(), key,
                          [](const auto& entry, const Key& k) { return Less()(entry.first, k); });
}

template <class Less = std::less<>, class Table, class Key>
const std::size_t* findIn(const Table& table, const Key& key) {
  const auto it = lowerBound<Less>(table, key);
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
  typeSlots_ = other.typeSlots_;
  tagSlots_ = other.tagSlots_;
  installedProtocols_ = other.installedProtocols_;
}

Registry::Registry(Registry&& other) noexcept
    : closed_(other.closed_),
      typeSlots_(other.typeSlots_),
      tagSlots_(other.tagSlots_),
      serializers_(std::move(other.serializers_)),
      byTag_(std::move(other.byTag_)),
      byType_(std::move(other.byType_)),
      byTypeAddress_(std::move(other.byTypeAddress_)),
      installedProtocols_(std::move(other.installedProtocols_)) {
  // The source is left empty: none of its slots may name a serializer it no longer holds.
  other.typeSlots_ = {};
  other.tagSlots_ = {};
  other.serializers_.clear();
  other.byTag_.clear();
  other.byType_.clear();
  other.byTypeAddress_.clear();
  other.installedProtocols_.clear();
}

const std::size_t* Registry::privateFindTag(std::string_view tag) const { return findIn<TagLess>(byTag_, tag); }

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
  const auto tagAt = lowerBound<TagLess>(byTag_, tag);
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
  TypeSlot& slot = typeSlots_[privateSlotOf(address)];
  if (slot.type == nullptr) slot = TypeSlot{address, position};
  TagSlot& tagSlot = tagSlots_[privateSlotOf(tag)];
  if (!tagSlot.used) tagSlot = TagSlot{tag, position, true};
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
