#pragma once
// SmallBlockPool: memory for the many small, short-lived objects of the frame path: every frame
// object, every received message object and the data of small frames built for writing (the data
// of received frames comes from the HandOffBlockPool). A connection decodes frames on one thread and
// its handlers free them on another; the heap serves such traffic slowly, the pool cheaply.
//
// Blocks are carved one after the other out of slabs of `slabSize` bytes. Each thread carves
// from a slab of its own, without a lock; any thread may release a block, which costs one atomic
// decrement of the slab's count. A slab used again was last touched by the threads that released
// its blocks: the carving thread asks for its lines a few blocks ahead (prefetchForWrite), so that
// their transfer does not stall the stores that fill the next blocks. Once the thread has moved on to another slab, the slab returns
// to the heap with its last block; a slab whose blocks are all released by the time its thread
// needs room is reused in place. A block larger than `maxBlockSize` comes straight from the heap
// (and goes back there). Built with AddressSanitizer, every block comes from the heap, so that
// the sanitizer sees each one.
//
// Memory: a live block keeps its whole slab allocated. Blocks are for objects that die soon
// (frames die with the message they belong to); the data of a pooled frame is never handed out
// as it is: `Frame::dataBlock()` gives a copy of pooled data in a buffer of its own.
//
// A thread's pool state is initial-exec thread-local data (one load relative to the thread
// pointer on the hot path); a library loaded later with dlopen takes it from the static TLS
// room that the C library keeps for that.
//
// Thread safety: every member may be called from any thread at once.

#include "platform/carrier/framing/DataBlock.hpp"

#include <cstddef>

// Built with AddressSanitizer every block comes from the heap (see carvesSlabs).
#if defined(__SANITIZE_ADDRESS__)
#define LT_SMALL_BLOCK_POOL_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LT_SMALL_BLOCK_POOL_HEAP_ONLY 1
#endif
#endif

namespace foundation::vorant::carrier::framing {

class SmallBlockPool {
 public:
  /// Bytes of one slab.
  static constexpr std::size_t slabSize = 32 * 1024;
  /// Largest block carved out of a slab; larger ones come from the heap.
  static constexpr std::size_t maxBlockSize = 1024;

  /// A block of at least `size` bytes, aligned for any object. Throws std::bad_alloc.
  static void* allocate(std::size_t size);
  /// Releases a block from `allocate` (null is ignored).
  static void release(void* block) noexcept;

  /// A data block of `length` uninitialised bytes: from the pool up to maxBlockSize (its deleter
  /// is `releaseBuffer`), otherwise as DataBlock::allocate (the heap, or the LargeBlockCache).
  static DataBlock allocateData(std::size_t length);
  /// The release function of pooled data buffers.
  static void releaseBuffer(char* bytes) noexcept;
  /// Whether `buffer` is pooled data. Out of line, as LargeBlockCache::isLarge.
  static bool isPooled(const Buffer& buffer) noexcept;

  /// Slabs allocated now, in use or waiting for their last block (for tests and diagnostics).
  static std::size_t liveSlabs();
  /// False in a build where every block comes from the heap (AddressSanitizer).
  static constexpr bool carvesSlabs() {
#if defined(LT_SMALL_BLOCK_POOL_HEAP_ONLY)
    return false;
#else
    return true;
#endif
  }
};

}  // namespace foundation::vorant::carrier::framing
