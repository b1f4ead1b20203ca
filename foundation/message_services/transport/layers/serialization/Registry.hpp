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
// The lookups are sorted flat tables (a registry holds a handful to a few dozen serializers):
// copying one, as every connection does when its protocols are installed, costs a few vector
// copies instead of rebuilding hash tables node by node.
//
// Thread safety: no lock. A registry is filled by one thread; once handed to a serialization
// stream as std::shared_ptr<Registry const> it is never modified again, and any number of
// threads may look it up at once. To change a stream's serializers, fill a new registry (or a
// copy) and replace the stream's registry as a whole.

#include "foundation/message_services/transport/layers/serialization/SerializerBase.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::serialization {

class Registry {
 public:
  using Version = std::pair<unsigned int, unsigned int>;

  /// The version of a protocol that is not installed: 0xFFFF in both halves.
  static constexpr Version notInstalledVersion{0xFFFFu, 0xFFFFu};
  /// Room reserved at construction.
  static constexpr std::size_t reservedSerializers = 16;
  static constexpr std::size_t reservedProtocols = 4;

  Registry();
  Registry(const Registry& other);
  /// Takes everything over and leaves `other` empty (open or closed as it was).
  Registry(Registry&& other) noexcept;
  Registry& operator=(const Registry&) = delete;
  Registry& operator=(Registry&&) = delete;
  ~Registry() = default;

  /// Adds a serializer. Throws std::logic_error "Updates to closed serializer registry not
  /// supported." when closed, std::logic_error "Serializer registered twice." when its tag or its
  /// type is already present, std::invalid_argument "Null serializer" for an empty pointer. On
  /// every failure the registry is exactly as before.
  void insert(const std::shared_ptr<const SerializerBase>& serializer);

  bool exists(const std::string& tag) const { return privateFindTag(tag) != nullptr; }
  bool exists(const std::type_info& type) const { return privateFindType(std::type_index(type)) != nullptr; }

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
    const std::shared_ptr<const SerializerBase>* serializer = privateSerializerOf(tag);
    return serializer == nullptr ? std::shared_ptr<const S>() : privateAs<S>(*serializer);
  }

  /// The serializer registered for exactly `type`, as an S; empty when none is registered or it
  /// is not an S. Never throws.
  template <class S>
  std::shared_ptr<const S> find(const std::type_info& type) const {
    const std::shared_ptr<const SerializerBase>* serializer = privateSerializerOf(type);
    return serializer == nullptr ? std::shared_ptr<const S>() : privateAs<S>(*serializer);
  }
  /// The same as the two `find` above without taking a share of the serializer: the pointer is
  /// valid as long as this registry is (the lookups of every message, made while the caller holds
  /// the registry). Never throws.
  template <class S>
  const S* findPointer(const std::string& tag) const {
    const std::shared_ptr<const SerializerBase>* serializer = privateSerializerOf(tag);
    return serializer == nullptr ? nullptr : privatePointerAs<S>(**serializer);
  }
  template <class S>
  const S* findPointer(const std::type_info& type) const {
    const std::shared_ptr<const SerializerBase>* serializer = privateSerializerOf(type);
    return serializer == nullptr ? nullptr : privatePointerAs<S>(**serializer);
  }

 private:
  // The serializer as an S: straight when S is the interface it implements or its own class
  // (same type_info object), through dynamic_cast otherwise.
  template <class S>
  static const S* privatePointerAs(const SerializerBase& serializer) {
    if (serializer.interfaceType() == &typeid(S) || &typeid(serializer) == &typeid(S)) {
      return static_cast<const S*>(&serializer);
    }
    return dynamic_cast<const S*>(&serializer);
  }
  template <class S>
  static std::shared_ptr<const S> privateAs(const std::shared_ptr<const SerializerBase>& serializer) {
    const S* as = privatePointerAs<S>(*serializer);
    return as == nullptr ? std::shared_ptr<const S>() : std::shared_ptr<const S>(serializer, as);
  }
  // The serializer registered under `tag` / for exactly `type`; null when none.
  const std::shared_ptr<const SerializerBase>* privateSerializerOf(const std::string& tag) const {
    const TagSlot& slot = tagSlots_[privateSlotOf(tag)];
    if (slot.tag == tag && slot.used) return &serializers_[slot.position];
    const std::size_t* position = privateFindTag(tag);
    return position == nullptr ? nullptr : &serializers_[*position];
  }
  const std::shared_ptr<const SerializerBase>* privateSerializerOf(const std::type_info& type) const {
    // The type's own type_info object is the usual key; the name-keyed map also matches a type
    // whose type_info objects differ between shared objects.
    const TypeSlot& slot = typeSlots_[privateSlotOf(&type)];
    if (slot.type == &type) return &serializers_[slot.position];
    if (const std::size_t* known = privateFindTypeAddress(&type)) return &serializers_[*known];
    const std::size_t* position = privateFindType(std::type_index(type));
    return position == nullptr ? nullptr : &serializers_[*position];
  }

  // The position of the serializer with this tag, type name or type_info object; null when none.
  const std::size_t* privateFindTag(std::string_view tag) const;
  const std::size_t* privateFindType(std::type_index type) const;
  const std::size_t* privateFindTypeAddress(const std::type_info* type) const;

  // The lookups of every envelope (by type when writing, by tag when reading): small
  // direct-mapped tables in front of the sorted ones; a slot holds the first entry that maps to
  // it, and a lookup that misses its slot searches the sorted table.
  struct TypeSlot {
    const std::type_info* type = nullptr;
    std::size_t position = 0;
  };
  static constexpr std::size_t typeSlotCount = 32;
  static std::size_t privateSlotOf(const std::type_info* type) {
    const auto bits = reinterpret_cast<std::uintptr_t>(type);
    return ((bits >> 3) ^ (bits >> 8)) & (typeSlotCount - 1);
  }
  struct TagSlot {
    std::string_view tag;
    std::size_t position = 0;
    bool used = false;
  };
  static std::size_t privateSlotOf(std::string_view tag) {
    if (tag.empty()) return 0;
    const auto mix = tag.size() * 31u + static_cast<unsigned char>(tag[tag.size() - 1]) * 7u +
                     static_cast<unsigned char>(tag[tag.size() / 2]);
    return mix & (typeSlotCount - 1);
  }

  bool closed_ = false;
  std::array<TypeSlot, typeSlotCount> typeSlots_{};
  std::array<TagSlot, typeSlotCount> tagSlots_{};
  std::vector<std::shared_ptr<const SerializerBase>> serializers_;
  // Each table is sorted by its key, tags by length first (most comparisons end there). A tag views the string its serializer holds (serializers
  // are immutable and kept by serializers_).
  std::vector<std::pair<std::string_view, std::size_t>> byTag_;
  std::vector<std::pair<std::type_index, std::size_t>> byType_;
  std::vector<std::pair<const std::type_info*, std::size_t>> byTypeAddress_;
  // In installation order; a connection installs a few protocols.
  std::vector<std::pair<std::string, Version>> installedProtocols_;
};

}  // namespace foundation::msg_svc::transport::layers::serialization
