#pragma once
// HandOffBlockPool: memory for small objects that one thread makes and another releases — the
// data of received frames that a message adopts, and what the receive path builds for every
// envelope (its routing) and hands to a queue's consumer. The heap serves that traffic badly:
// each release on the consumer's thread takes the lock of the reading thread's arena while that
// thread allocates from it, and the reading thread never finds its own releases in its cache.
//
// Blocks come in a few size classes (up to `maxBlockSize` bytes; larger ones come straight from
// the heap). Each block is a heap allocation of its own, so a block that its holder keeps pins
// only itself. Free blocks are held by address in magazines of `chainBlocks`, so that neither a
// release nor an allocation touches a free block's memory (which may sit in another processor's
// cache). Every thread allocates from and releases to two magazines of its own per size class,
// without a lock or atomic. A thread that releases more than it allocates (a queue's consumer)
// hands each further full magazine to the process-wide depot of its size class, and a thread
// whose magazines run empty takes a full one there before it asks the heap: one visit to the
// depot's lock per `chainBlocks` blocks. Taking a block, a thread asks for the lines of the
// magazine's next block ahead (prefetchForWrite): it was released on some thread, maybe another,
// and its transfer then overlaps the filling of this one. A depot holds at most `depotBlocks` blocks per size
// class; beyond, blocks go back to the heap. An ending thread hands its magazines to the depot.
// So the free blocks kept are bounded: two magazines per size class and thread, and the depots.
// Built with AddressSanitizer, every block is a plain heap block, so that the sanitizer sees
// each one.
//
// A thread's pool state is initial-exec thread-local data (one load relative to the thread
// pointer on the hot path); a library loaded later with dlopen takes it from the static TLS
// room that the C library keeps for that.
//
// `Allocator<T>` allocates from the pool, for std::allocate_shared and containers.
//
// Thread safety: every member may be called from any thread at once; a block may be released on
// any thread.

#include "platform/carrier/framing/DataBlock.hpp"

#include <cstddef>
#include <new>

namespace foundation::vorant::carrier::framing {

class HandOffBlockPool {
 public:
  /// Largest block the pool serves (a data part of a KiB, and more, fits); larger ones come from
  /// the heap.
  static constexpr std::size_t maxBlockSize = 2048 - 16;
  /// Blocks of a magazine: the unit in which free blocks move between a thread and the depot.
  static constexpr std::size_t chainBlocks = 32;
  /// Most free blocks the depot of one size class holds.
  static constexpr std::size_t depotBlocks = 4096;

  /// A block of at least `size` bytes, aligned for any object. Throws std::bad_alloc.
  static void* allocate(std::size_t size);
  /// Releases a block from `allocate` (null is ignored), on any thread.
  static void release(void* block) noexcept;

  /// A data block of `length` uninitialised bytes: from the pool up to maxBlockSize (its deleter
  /// is `releaseBuffer`), otherwise as DataBlock::allocate.
  static DataBlock allocateData(std::size_t length);
  /// The release function of pooled data buffers.
  static void releaseBuffer(char* bytes) noexcept;

  /// Free blocks the calling thread holds on its own lists (for tests and diagnostics).
  static std::size_t threadFreeBlocks();
  /// Free blocks in the depots of all size classes (for tests and diagnostics).
  static std::size_t depotBlocksNow();
  /// False in a build where every block comes from the heap (AddressSanitizer).
  static bool pools();

  template <class T>
  struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
      if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
      return static_cast<T*>(HandOffBlockPool::allocate(n * sizeof(T)));
    }
    void deallocate(T* at, std::size_t) noexcept { HandOffBlockPool::release(at); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
      return true;
    }
  };
};

}  // namespace foundation::vorant::carrier::framing
