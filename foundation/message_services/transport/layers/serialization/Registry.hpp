#pragma once
// The serializers of one connection, found by tag (reading: the root frame's tag) or by the exact
// type of an object (writing: typeid of the dynamic object; base classes are not searched), and
// the message protocols installed into it with their versions.
//
// Serializers are held by shared ownership: copies of a registry share the serializer objects,
// and inserting into a copy never changes the original. Nothing is ever removed, so a position
// once given stays valid. Once closed, no serializer may be inserted (protocol installations are
// still recorded).
//
// Thread safety: no lock. A registry is filled by one thread; once handed to a serialization
// stream as std::shared_ptr<Registry const> it is never modified again, and any number of
// threads may look it up at once. To change a stream's serializers, fill a new registry (or a
// copy) and replace the stream's registry as a whole.

#include "foundation/message_services/transport/layers/serialization/SerializerBase.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::serialization {

class Registry {
 public:
  using Version = std::pair<unsigned int, unsigned int>;

  /// The version of a protocol that is not installed: 0xFFFF in both halves.
  static constexpr Version notInstalledVersion{0xFFFFu, 0xFFFFu};
  /// Room reserved at construction.
  static constexpr std::size_t reservedSerializers = 100;
  static constexpr std::size_t reservedProtocols = 10;

  Registry();
  Registry(const Registry& other);
  Registry(Registry&& other) noexcept;
  Registry& operator=(const Registry&) = delete;
  Registry& operator=(Registry&&) = delete;
  ~Registry() = default;

  /// Adds a serializer. Throws std::logic_error "Updates to closed serializer registry not
  /// supported." when closed, std::logic_error "Serializer registered twice." when its tag or its
  /// type is already present, std::invalid_argument "Null serializer" for an empty pointer. On
  /// every failure the registry is exactly as before.
  void insert(const std::shared_ptr<const SerializerBase>& serializer);

  bool exists(const std::string& tag) const { return byTag_.find(tag) != byTag_.end(); }
  bool exists(const std::type_info& type) const { return byType_.find(std::type_index(type)) != byType_.end(); }

  /// Refuses every later insert; there is no way to reopen.
  void close() { closed_ = true; }
  bool isClosed() const { return closed_; }

  /// Number of serializers inserted.
  std::size_t size() const { return serializers_.size(); }

  /// The installed version of a protocol, or notInstalledVersion.
  Version installedProtocol(const std::string& name) const;

  /// Records an installation (allowed on a closed registry). Throws std::logic_error
  /// "message protocol installed twice" when the name is present; the first version stays.
  void setInstalledProtocol(const std::string& name, const Version& version);

  /// The serializer registered under `tag`, as an S; empty when none is registered or it is not
  /// an S. Never throws.
  template <class S>
  std::shared_ptr<const S> find(const std::string& tag) const {
    const auto it = byTag_.find(tag);
    if (it == byTag_.end()) return {};
    return privateAs<S>(serializers_[it->second]);
  }

  /// The serializer registered for exactly `type`, as an S; empty when none is registered or it
  /// is not an S. Never throws.
  template <class S>
  std::shared_ptr<const S> find(const std::type_info& type) const {
    // The type's own type_info object is the usual key; the name-keyed map also matches a type
    // whose type_info objects differ between shared objects.
    const auto known = byTypeAddress_.find(&type);
    if (known != byTypeAddress_.end()) return privateAs<S>(serializers_[known->second]);
    const auto it = byType_.find(std::type_index(type));
    if (it == byType_.end()) return {};
    return privateAs<S>(serializers_[it->second]);
  }

 private:
  // The serializer as an S: straight when S is the interface it implements or its own class
  // (same type_info object), through dynamic_cast otherwise.
  template <class S>
  static std::shared_ptr<const S> privateAs(const std::shared_ptr<const SerializerBase>& serializer) {
    if (serializer->interfaceType() == &typeid(S) || &typeid(*serializer) == &typeid(S)) {
      return std::static_pointer_cast<const S>(serializer);
    }
    return std::dynamic_pointer_cast<const S>(serializer);
  }

  bool closed_ = false;
  std::vector<std::shared_ptr<const SerializerBase>> serializers_;
  std::unordered_map<std::string, std::size_t> byTag_;
  std::unordered_map<std::type_index, std::size_t> byType_;
  std::unordered_map<const std::type_info*, std::size_t> byTypeAddress_;
  std::unordered_map<std::string, Version> installedProtocols_;
};

}  // namespace foundation::msg_svc::transport::layers::serialization
