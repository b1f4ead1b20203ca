#pragma once
// A map that many threads use at the same time, seen through an interface so that the owner
// (for example a message stream's per-thread stream IDs) does not depend on the container behind
// it. Keys and values are copied in and out: no reference into the map ever leaves it, so no
// caller holds an element while the map changes.
//
// Ownership: the map owns copies of its keys and values.
//
// Thread safety: every member may be called from any thread at the same time. `clear` and
// `snapshot` wait until no other operation is under way and keep the others out while they run.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace foundation::msg_svc::threadutil {

template <class K, class V>
class ConcurrentMap {
 public:
  using key_type = K;
  using mapped_type = V;
  /// Makes the value of a key that get-or-create inserts.
  using Creator = std::function<V()>;

  virtual ~ConcurrentMap() = default;

  /// The value of `key`; when the key is absent, inserts it and stores `creator()` as its value.
  /// Of several threads that ask for the same absent key at once, exactly one runs its creator;
  /// the others wait for that value and return it. The creator runs while the new element is
  /// held for writing, so it must be short and must not use this map. When the creator throws,
  /// the key is removed again and the exception passes to the caller.
  /// Throws std::logic_error "neither inserted nor found?" if the element can be neither found
  /// nor inserted.
  virtual V getOrCreate(const K& key, const Creator& creator) = 0;

  /// A copy of the value of `key`, or nothing when it is absent.
  virtual std::optional<V> find(const K& key) const = 0;

  /// Inserts (key, value) unless the key is present; true when it was inserted.
  virtual bool insert(const K& key, const V& value) = 0;

  /// Sets the value of `key`, inserting the key when it is absent.
  virtual void insertOrAssign(const K& key, const V& value) = 0;

  /// Removes `key`; true when it was present.
  virtual bool erase(const K& key) = 0;

  /// The number of elements (exact only while no other thread changes the map).
  virtual std::size_t size() const = 0;

  virtual bool empty() const = 0;

  /// Removes every element.
  virtual void clear() = 0;

  /// A copy of every element, in no particular order.
  virtual std::vector<std::pair<K, V>> snapshot() const = 0;

 protected:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = default;
  ConcurrentMap& operator=(const ConcurrentMap&) = default;
};

}  // namespace foundation::msg_svc::threadutil
