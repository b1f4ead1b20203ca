#pragma once
// LargeBlockCache: the buffers of large data blocks (at least `minLength` bytes), such as the
// data of a large frame read from the wire or of a large message written to it. Two things set
// them apart from plain heap buffers:
//
// - Reuse. A large block that is released goes into a cache, process-wide, bounded in bytes
//   (`maxCachedBytes`), from which the next large block of the same size class is taken. The heap
//   would hand such a block out as fresh pages from the system and give them back on release, so
//   that every large frame paid for mapping and faulting its pages in again. A block larger than
//   `maxCachedCapacity` is never kept, and a block released while the cache is full goes back to
//   the heap. `trim()` gives every cached block back.
// - Sharing. A large block counts its holders: `share` makes another buffer of the same bytes, so
//   that an immutable message can hand its bytes to a frame without copying them. The bytes of a
//   shared block are read-only for every holder; the block goes back to the cache with its last
//   holder.
//
// Size classes are a quarter of a power of two apart: a block's capacity (its bytes and a 64-byte
// head in front of them) is its request rounded up to the next class, so a cached block fits
// every request of its class and wastes at most a quarter. Built with AddressSanitizer, the
// bytes of a cached block, and those beyond the length a block was asked for, are poisoned.
//
// Ownership: a buffer of `allocate` or `share` owns one hold on the block; its deleter
// (`releaseBuffer`) drops it. The cache owns the blocks it keeps.
//
// Thread safety: every member may be called from any thread at once; a block may be shared and
// released on different threads at the same time (the count is atomic, the cache takes a mutex
// for an insertion or a removal only).

#include "platform/carrier/framing/DataBlock.hpp"

#include <cstddef>

namespace foundation::vorant::carrier::framing {

class LargeBlockCache {
 public:
  /// Blocks of at least this length come from here when made by DataBlock::allocate.
  static constexpr std::size_t minLength = 32 * 1024;
  /// Largest capacity of a block that is kept for reuse.
  static constexpr std::size_t maxCachedCapacity = 4 * 1024 * 1024;
  /// Most bytes (capacities) the cache keeps at once, over all size classes: twelve blocks of a
  /// MiB (each takes a class of 1.25 MiB), so that a steady stream of 1 MiB frames, whose blocks
  /// wait in a consumer's queue for a while, takes them back from here instead of faulting in
  /// fresh pages for one frame in every 35 to 75 (as a cache of 8 MiB did).
  static constexpr std::size_t maxCachedBytes = 16 * 1024 * 1024;

  /// A block of `length` uninitialised bytes (length > 0), from the cache when one of its size
  /// class is there. Throws std::bad_alloc.
  static DataBlock allocate(std::size_t length);
  /// Another buffer of the bytes of `block`, whose buffer must be a large block (`isLarge`).
  static Buffer share(const DataBlock& block) noexcept;
  /// Whether `buffer` holds a large block. Out of line: the release function's address is
  /// compared where it was stored, in the library (a program built without position-independent
  /// code sees another address for it).
  static bool isLarge(const Buffer& buffer) noexcept;
  /// The release function of large blocks: drops one hold, and with the last one the block goes
  /// back to the cache or to the heap.
  static void releaseBuffer(char* bytes) noexcept;

  /// Gives every cached block back to the heap.
  static void trim() noexcept;
  /// Bytes kept in the cache now (for tests and diagnostics).
  static std::size_t cachedBytes() noexcept;
  /// The capacity a block of `length` bytes gets: its size class (for tests and diagnostics).
  static std::size_t capacityFor(std::size_t length);
};

}  // namespace foundation::vorant::carrier::framing
