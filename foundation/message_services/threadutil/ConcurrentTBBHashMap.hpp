#pragma once
// The `ConcurrentMap` interface on a oneTBB concurrent hash map. The class template is
// instantiated with the interface it implements (`ConcurrentTBBHashMap<ConcurrentMap<K, V>>`)
// and derives from it.
//
// The hash map itself lets threads find, insert and erase at the same time; a reader-writer lock
// around it adds the operations the hash map does not allow concurrently (`clear`, walking the
// elements for `snapshot`): every other operation holds the lock in shared mode, those two in
// exclusive mode.
//
// Ownership: the map owns copies of its keys and values; nothing is handed out by reference.
//
// Thread safety: every member may be called from any thread at the same time. No element
// accessor is held when a member returns, and no caller code runs under an accessor except the
// creator of `getOrCreate`, which by its contract runs while the new element is held for writing.

#include "foundation/message_services/threadutil/ConcurrentMap.hpp"

#include <oneapi/tbb/concurrent_hash_map.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace foundation::msg_svc::threadutil {

template <class Interface,
          class HashCompare = tbb::tbb_hash_compare<typename Interface::key_type>>
class ConcurrentTBBHashMap : public Interface {
 public:
  using K = typename Interface::key_type;
  using V = typename Interface::mapped_type;
  using Creator = typename Interface::Creator;

  /// Throws the threading library's resource error when the lock cannot be created.
  ConcurrentTBBHashMap() = default;
  explicit ConcurrentTBBHashMap(std::size_t initialBuckets) : map_(initialBuckets) {}
  ConcurrentTBBHashMap(const ConcurrentTBBHashMap&) = delete;
  ConcurrentTBBHashMap& operator=(const ConcurrentTBBHashMap&) = delete;

  V getOrCreate(const K& key, const Creator& creator) override {
    std::shared_lock lock(mutex_);
    {
      typename Map::const_accessor found;
      if (map_.find(found, key)) return found->second;
    }
    typename Map::accessor element;
    if (map_.insert(element, key)) {
      try {
        element->second = creator();
      } catch (...) {
        // Nobody may see a key without its value: take the half-made element out again.
        map_.erase(element);
        throw;
      }
      return element->second;
    }
    if (!element.empty()) return element->second;
    throw std::logic_error("neither inserted nor found?");
  }

  std::optional<V> find(const K& key) const override {
    std::shared_lock lock(mutex_);
    typename Map::const_accessor found;
    if (!map_.find(found, key)) return std::nullopt;
    return found->second;
  }

  bool insert(const K& key, const V& value) override {
    std::shared_lock lock(mutex_);
    return map_.insert(typename Map::value_type(key, value));
  }

  void insertOrAssign(const K& key, const V& value) override {
    std::shared_lock lock(mutex_);
    typename Map::accessor element;
    map_.insert(element, key);
    element->second = value;
  }

  bool erase(const K& key) override {
    std::shared_lock lock(mutex_);
    return map_.erase(key);
  }

  std::size_t size() const override {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

  bool empty() const override {
    std::shared_lock lock(mutex_);
    return map_.empty();
  }

  void clear() override {
    std::unique_lock lock(mutex_);
    map_.clear();
  }

  std::vector<std::pair<K, V>> snapshot() const override {
    std::unique_lock lock(mutex_);
    std::vector<std::pair<K, V>> result;
    result.reserve(map_.size());
    for (const auto& element : map_) result.emplace_back(element.first, element.second);
    return result;
  }

 private:
  using Map = tbb::concurrent_hash_map<K, V, HashCompare>;

  mutable std::shared_mutex mutex_;
  Map map_;
};

}  // namespace foundation::msg_svc::threadutil
