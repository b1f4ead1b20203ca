#include "platform/carrier/framing/SmallBlockPool.hpp"

#include "platform/carrier/framing/PrefetchForWrite.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

namespace foundation::vorant::carrier::framing {

namespace {

constexpr std::size_t alignment = alignof(std::max_align_t);
constexpr std::size_t cacheLine = 64;

// The head of a slab, on a cache line of its own: releases from other threads touch it while
// the owning thread carves blocks behind it.
struct alignas(cacheLine) Slab {
  // See `bias` below.
  std::atomic<std::size_t> references;
};

// Each block is preceded by its slab's address (null for a heap block), padded to `alignment`.
constexpr std::size_t blockHeader = alignment;
static_assert(blockHeader >= sizeof(Slab*));
static_assert(sizeof(Slab) <= cacheLine);

// A current slab counts `bias` references, as if it had that many blocks out: no release can free
// it while its thread still carves from it. Each released block takes one reference; the thread
// takes the rest (bias less the blocks it handed out) when it leaves the slab, so the last of
// these frees it.
constexpr std::size_t bias = std::size_t{1} << 40;

// How far ahead of the next block the carving thread fetches the slab's lines (a few frames): the
// slab's blocks were last touched by the threads that released them.
constexpr std::size_t prefetchDistance = 2048;

std::atomic<std::size_t> slabCount{0};

constexpr std::size_t roundUp(std::size_t size) { return (size + alignment - 1) & ~(alignment - 1); }

void freeSlab(Slab* slab) noexcept {
  slab->~Slab();
  ::operator delete(static_cast<void*>(slab), std::align_val_t{cacheLine});
  slabCount.fetch_sub(1, std::memory_order_relaxed);
}

void dropReferences(Slab* slab, std::size_t count) noexcept {
  if (slab->references.fetch_sub(count, std::memory_order_acq_rel) == count) freeSlab(slab);
}

void* heapBlock(std::size_t size) {
  char* base = static_cast<char*>(::operator new(blockHeader + size));
  *reinterpret_cast<Slab**>(base) = nullptr;
  return base + blockHeader;
}

// The slab a thread carves from. Plain data, so that the hot path reaches it with one
// thread-pointer-relative load (initial-exec TLS) instead of a TLS wrapper and __tls_get_addr;
// its end of thread is a separate object (ThreadSlabExit) armed with the first slab.
struct ThreadSlab {
  Slab* slab;
  std::size_t used;       // bytes of the slab carved, its head included
  std::size_t handedOut;  // blocks carved
  bool armed;             // the thread's exit hook is registered
  bool gone;              // the thread is exiting: blocks come from the heap

  void leave() noexcept {
    if (slab == nullptr) return;
    dropReferences(slab, bias - handedOut);
    slab = nullptr;
  }

  void* carve(std::size_t need);
};

[[gnu::tls_model("initial-exec")]] thread_local ThreadSlab threadSlab{nullptr, 0, 0, false, false};

// Gives the thread's slab up when the thread ends.
struct ThreadSlabExit {
  ~ThreadSlabExit() {
    threadSlab.leave();
    threadSlab.gone = true;
  }
  void arm() noexcept { threadSlab.armed = true; }
};

thread_local ThreadSlabExit threadSlabExit;

inline void* ThreadSlab::carve(std::size_t need) {
  if (slab == nullptr || used + need > SmallBlockPool::slabSize) {
    if (!armed) threadSlabExit.arm();
    if (slab != nullptr && slab->references.load(std::memory_order_acquire) == bias - handedOut) {
      // Every block came back, and nobody else can reach the slab: start again at its front.
      slab->references.store(bias, std::memory_order_relaxed);
    } else {
      leave();
      void* memory = ::operator new(SmallBlockPool::slabSize, std::align_val_t{cacheLine});
      slab = new (memory) Slab{};
      slab->references.store(bias, std::memory_order_relaxed);
      slabCount.fetch_add(1, std::memory_order_relaxed);
    }
    used = sizeof(Slab);
    handedOut = 0;
    char* const front = reinterpret_cast<char*>(slab) + used;
    prefetchForWrite(front, front + prefetchDistance);
  }
  char* const start = reinterpret_cast<char*>(slab);
  char* base = start + used;
  used += need;
  ++handedOut;
  // The lines that the blocks after the next few will fill.
  prefetchForWrite(base + prefetchDistance, start + std::min(used + prefetchDistance, SmallBlockPool::slabSize));
  *reinterpret_cast<Slab**>(base) = slab;
  return base + blockHeader;
}

}  // namespace

void* SmallBlockPool::allocate(std::size_t size) {
  const std::size_t rounded = roundUp(size == 0 ? 1 : size);
#if defined(LT_SMALL_BLOCK_POOL_HEAP_ONLY)
  return heapBlock(rounded);
#else
  ThreadSlab& own = threadSlab;
  if (rounded > maxBlockSize || own.gone) return heapBlock(rounded);
  return own.carve(blockHeader + rounded);
#endif
}

void SmallBlockPool::release(void* block) noexcept {
  if (block == nullptr) return;
  char* base = static_cast<char*>(block) - blockHeader;
  Slab* slab = *reinterpret_cast<Slab**>(base);
  if (slab == nullptr) {
    ::operator delete(base);
    return;
  }
  dropReferences(slab, 1);
}

DataBlock SmallBlockPool::allocateData(std::size_t length) {
  if (length == 0 || length > maxBlockSize) return DataBlock::allocate(length);
  return DataBlock{Buffer(static_cast<char*>(allocate(length)), BufferDeleter{&releaseBuffer}), length};
}

void SmallBlockPool::releaseBuffer(char* bytes) noexcept { release(bytes); }

bool SmallBlockPool::isPooled(const Buffer& buffer) noexcept {
  return buffer && buffer.get_deleter().release == &releaseBuffer;
}

std::size_t SmallBlockPool::liveSlabs() { return slabCount.load(std::memory_order_relaxed); }

}  // namespace foundation::vorant::carrier::framing
